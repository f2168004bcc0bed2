#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "net/certs/ca_bundle.h"
#include "net/env_proxy.h"
#include "net/plain_dialer.h"

namespace hx::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Answers are gathered in pieces of about this size and joined once at the
// end, so a large answer never costs twice its size in memory.
constexpr size_t kBodyPiece = size_t{1} << 20;
// The library's receive buffer, per transfer handle.
constexpr long kReadBuffer = 64L << 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The parts of a URL a transport needs.
struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string uri;  // path and query, "/" when empty
};

Result<Target> ParseTarget(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return Fail("unsupported protocol scheme \"\"");
  Target t;
  t.scheme = ToLower(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail("unsupported protocol scheme " + gofmt::Quote(t.scheme));
  }
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? url.npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  t.uri = end == std::string::npos ? "/" : url.substr(end);
  if (auto hash = t.uri.find('#'); hash != std::string::npos) t.uri.resize(hash);
  if (t.uri.empty() || t.uri[0] == '?') t.uri.insert(0, "/");
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail("missing ']' in host");
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      t.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  if (t.host.empty()) return Fail("no Host in request URL");
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

// "Get", "Post": how failed requests name their method.
std::string Op(std::string_view method) {
  std::string op = ToLower(method);
  if (!op.empty()) op[0] = method[0];
  return op;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace {

// The sockets of one transport's connections, so that they can be shut down
// when the transport goes. Closed (by the library, through CloseSocket) only
// under the lock: a number shut down is never one that was reused meanwhile.
struct SocketBook {
  std::mutex mu;
  std::unordered_set<int> fds;
};

class Engine;

}  // namespace

struct Transport::Shared {
  TransportSettings settings;
  std::atomic<size_t> opened{0};
  std::shared_ptr<Dialer> direct;
  std::shared_ptr<SocketBook> book = std::make_shared<SocketBook>();
  std::shared_ptr<Engine> engine;

  ~Shared() {
    // The library finds these dead when it next looks at them and closes them.
    std::lock_guard lock(book->mu);
    for (int fd : book->fds) ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

// An answer's body, bounded by the request's limit. Small answers live in
// one string; large ones in pieces, joined when the transfer is over.
class BodySink {
 public:
  explicit BodySink(size_t limit) : limit_(limit) {}

  // The announced length: more than the limit fails at once; otherwise room
  // for it is made once.
  bool Expect(size_t length) {
    if (length > limit_) return false;
    if (pieces_.empty()) pieces_.emplace_back().reserve(length + kResponseBodySpare);
    return true;
  }
  bool Append(const char* data, size_t n) {
    if (n > limit_ - size_) return false;
    if (pieces_.empty() || (pieces_.back().size() >= kBodyPiece &&
                            pieces_.back().size() + n > pieces_.back().capacity())) {
      pieces_.emplace_back();
    }
    pieces_.back().append(data, n);
    size_ += n;
    return true;
  }
  void Clear() {
    pieces_.clear();
    size_ = 0;
  }
  std::string Take() {
    if (pieces_.empty()) return {};
    if (pieces_.size() == 1) return std::move(pieces_.front());
    std::string out;
    out.reserve(size_ + kResponseBodySpare);
    for (std::string& p : pieces_) {
      out += p;
      std::string().swap(p);  // give each piece back as soon as it is copied
    }
    return out;
  }

 private:
  const size_t limit_;
  size_t size_ = 0;
  std::vector<std::string> pieces_;
};


// Where one request's connections go.
struct Route {
  std::shared_ptr<Dialer> dialer;  // opens the TCP connections
  std::string dial_address;        // the destination, or the HTTP(S) proxy
  std::string proxy;               // an HTTP(S) proxy URL, or empty
};

// A transfer handle whose options were all set for one request, kept for
// the next request that is the same (a GET or HEAD without a body, to the
// same URL with the same headers, through the same transport and route):
// only the options that point at the transfer itself are set again.
struct PreparedHandle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // What the options were made from.
  std::weak_ptr<Transport::Shared> shared;
  std::string method;
  std::string url;
  Headers request_headers;
  std::string proxy;
  std::string dial_address;
};

// Why a transfer ended before libcurl finished it.
enum class Stop { kNone, kDeadline, kCancelled, kHeaderTimeout, kHandshakeTimeout };

// One request from its start to its answer. Lives on the loop thread, owned
// by the engine, from Begin to Finish.
struct Transfer {
  uint64_t id = 0;
  Engine* engine = nullptr;
  std::shared_ptr<Transport::Shared> shared;
  Clock* clock = nullptr;
  Request own;                   // the request, when the caller gave it away
  const Request* req = nullptr;  // `own`, or the blocked caller's
  Transport::Done done;
  Target target;
  Route route;
  bool tls = false;

  CURL* easy = nullptr;
  bool added = false;  // to the multi handle
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_blob roots{};
  // What the handle's options were made from, when they may be kept for the
  // next request that is the same (its handle and lists are the transfer's
  // until it ends).
  std::unique_ptr<PreparedHandle> prepared;

  // The deadline in loop time, and the timers of our limits.
  std::optional<MonoTime> deadline;
  loop::TimerId deadline_timer = loop::kNoTimer;
  loop::TimerId handshake_timer = loop::kNoTimer;
  loop::TimerId header_timer = loop::kNoTimer;
  std::unique_ptr<Waker> cancel_waker;  // on req->cancel

  // Dialling: libcurl asked for a socket that was not there yet, a dial of
  // ours runs on a thread of its own, and its connection waits here until
  // the transfer runs again and asks once more.
  bool waiting_for_dial = false;
  bool dialling = false;
  std::shared_ptr<OneShot> dial_cancel;  // raised when the transfer ends
  int dialled_fd = -1;
  std::optional<Error> dial_error;
  std::optional<MonoTime> dialled_at;  // when a new connection was handed over
  std::optional<MonoTime> sent_at;     // when the whole request was out

  Response response;
  BodySink body;
  size_t header_bytes = 0;
  bool headers_done = false;
  bool too_big = false;
  bool header_too_long = false;

  explicit Transfer(size_t limit) : body(limit) {}
};

// Chooses how the request's connections are opened.
Result<Route> ChooseRoute(const TransportSettings& settings, const std::shared_ptr<Dialer>& direct,
                          const Target& target) {
  Route route;
  route.dialer = direct;
  route.dial_address = JoinHostPort(target.host, target.port);
  switch (settings.proxy.kind) {
    case ProxyChoice::Kind::kNone:
      break;
    case ProxyChoice::Kind::kUrl:
      route.proxy = settings.proxy.url;
      break;
    case ProxyChoice::Kind::kEnvironment: {
      auto getenv = settings.proxy.getenv ? settings.proxy.getenv : ProcessGetenv;
      route.proxy = EnvProxyFor(target.scheme, target.host, target.port, getenv);
      break;
    }
    case ProxyChoice::Kind::kDialer:
      route.dialer = settings.proxy.dialer;
      break;
  }
  if (!route.proxy.empty()) {
    auto p = ParseTarget(route.proxy.find("://") == std::string::npos ? "http://" + route.proxy
                                                                      : route.proxy);
    if (!p) return Fail(p.error());
    route.dial_address = JoinHostPort(p->host, p->port);
  }
  return route;
}

// The trusted roots, when they are not the system's.
const std::string* Roots(const TransportSettings& settings) {
  if (settings.builtin_roots) return &LoadCaRootCerts();
  if (!settings.ca_pem.empty()) return &settings.ca_pem;
  return nullptr;
}

// Transfer handles kept for reuse; more are made when more run at once.
constexpr size_t kIdleHandles = 16;
// Handles kept with their options, most recently used last.
constexpr size_t kPreparedHandles = 4;

// Where a dial thread posts its result: cleared when the engine goes, after
// which the connection is closed instead.
struct DialMailbox {
  std::mutex mu;
  loop::Loop* loop = nullptr;
};

// All transfers of one loop: one multi handle, its connection cache, its
// sockets on the loop's epoll and its one timer on the loop's timers.
// Everything but the constructor, Submit, Stats and the destructor runs on
// the loop thread.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(loop::Loop& loop);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  loop::Loop& loop() { return loop_; }
  size_t handles_made() const { return made_.load(std::memory_order_relaxed); }

  // Any thread: starts the transfer on the loop.
  void Submit(std::unique_ptr<Transfer> t);

 private:
  friend curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr*);
  friend int CloseSocket(void*, curl_socket_t);
  friend int OnSocket(CURL*, curl_socket_t, int, void*, void*);
  friend int OnTimer(CURLM*, long, void*);

  void Begin(std::unique_ptr<Transfer> owned);
  void Finish(Transfer* t, Stop stop, CURLcode result);
  // libcurl's work for a socket (or its time-out), then what it finished.
  void Act(curl_socket_t s, int flags);
  void Reap();
  // Starts the header limit of the transfers whose request went out whole.
  void MarkSent();
  Transfer* Find(uint64_t id);
  void StartDial(Transfer* t);
  void Dialled(uint64_t id, int fd, std::optional<Error> error);
  void Readd(Transfer* t);
  // Puts the socket on the loop's epoll for `events`.
  void Watch(int s, uint32_t events);
  void Cleanup();
  CURL* TakeHandle();
  void GiveBack(CURL* easy);
  // A kept handle whose options are those of `t`'s request, taken out.
  std::unique_ptr<PreparedHandle> TakePrepared(const Transfer& t);
  // Keeps `t`'s handle and lists with their options.
  void KeepPrepared(Transfer& t);
  // Forgets the options of a kept handle; the handle goes back as a plain one.
  void Demote(std::unique_ptr<PreparedHandle> p);
  std::shared_ptr<Engine> Keep() { return shared_from_this(); }

  loop::Loop& loop_;
  CURLM* multi_;
  std::atomic<size_t> made_{0};
  std::shared_ptr<DialMailbox> mailbox_ = std::make_shared<DialMailbox>();

  // Loop thread only.
  loop::TimerId timer_ = loop::kNoTimer;
  std::vector<CURL*> idle_;
  std::vector<std::unique_ptr<PreparedHandle>> prepared_;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> live_;
  uint64_t next_id_ = 1;
  // The sockets on the loop's epoll and the events asked for. A socket
  // libcurl no longer asks about (a kept-alive connection between requests)
  // stays registered, parked, so that the next request on it costs no
  // epoll_ctl; should it report anything meanwhile it is taken off.
  struct WatchedSocket {
    uint32_t events = 0;
    bool parked = false;
  };
  std::unordered_map<int, WatchedSocket> watched_;
  // The connections handed to libcurl, and the transport each belongs to.
  std::unordered_map<int, std::shared_ptr<SocketBook>> owners_;
};

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t->dialled_fd < 0) {
    // Nothing dialled for this transfer yet: it waits for a dial of ours.
    t->waiting_for_dial = true;
    if (!t->dialling) t->engine->StartDial(t);
    return CURL_SOCKET_BAD;
  }
  const int fd = std::exchange(t->dialled_fd, -1);
  t->waiting_for_dial = false;
  t->shared->opened.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(t->shared->book->mu);
    t->shared->book->fds.insert(fd);
  }
  t->engine->owners_[fd] = t->shared->book;
  t->dialled_at = t->clock->Mono();
  const Duration handshake_limit = t->shared->settings.tls_handshake_timeout;
  if (t->tls && !(t->deadline && *t->deadline <= AddSaturating(loop::Loop::Now(), handshake_limit))) {
    // Between our dialer's connection and the request going out: the TLS
    // handshake (and a proxy's CONNECT), bounded on its own (unless the
    // request's deadline comes first).
    Engine* e = t->engine;
    const uint64_t id = t->id;
    t->handshake_timer = e->loop_.After(handshake_limit, [e, id] {
      Transfer* x = e->Find(id);
      if (!x) return;
      x->handshake_timer = loop::kNoTimer;
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (x->added && pretransfer == 0) {
        auto keep = e->Keep();
        e->Finish(x, Stop::kHandshakeTimeout, CURLE_OK);
      }
    });
  }
  return fd;
}

int CloseSocket(void* user, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(user);
  if (e->watched_.erase(fd)) e->loop_.Unwatch(fd);
  auto it = e->owners_.find(fd);
  if (it == e->owners_.end()) return ::close(fd);
  std::shared_ptr<SocketBook> book = std::move(it->second);
  e->owners_.erase(it);
  std::lock_guard lock(book->mu);
  book->fds.erase(fd);
  return ::close(fd);
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* e = static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    if (auto it = e->watched_.find(s); it != e->watched_.end()) it->second.parked = true;
    return 0;
  }
  uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  auto [it, added] = e->watched_.try_emplace(s);
  it->second.parked = false;
  if (!added && it->second.events == events) return 0;  // as registered already
  it->second.events = events;
  // Nothing may be thrown through libcurl: a refusal fails the transfer.
  try {
    e->Watch(s, events);
  } catch (const std::exception& x) {
    e->watched_.erase(s);
    log::Warnln("HTTP transport:", x.what());
    return -1;
  }
  return 0;
}

void Engine::Watch(int s, uint32_t events) {
  Engine* e = this;
  loop_.Watch(s, events, [e, s](uint32_t revents) {
    auto w = e->watched_.find(s);
    if (w == e->watched_.end() || w->second.parked) {
      // A kept-alive connection that spoke or closed between requests:
      // libcurl finds out when it next looks at it.
      e->watched_.erase(s);
      e->loop_.Unwatch(s);
      return;
    }
    int flags = 0;
    if (revents & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (revents & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (revents & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    auto keep = e->Keep();
    e->Act(s, flags);
  });
}

int OnTimer(CURLM*, long timeout_ms, void* user) {
  auto* e = static_cast<Engine*>(user);
  e->loop_.Cancel(e->timer_);
  e->timer_ = loop::kNoTimer;
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    // "At once": a post from the loop costs no system call, a timer would.
    e->loop_.Post([weak = e->weak_from_this()] {
      if (auto self = weak.lock()) self->Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  e->timer_ = e->loop_.After(milliseconds(timeout_ms), [e] {
    e->timer_ = loop::kNoTimer;
    auto keep = e->Keep();
    e->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one or a proxy's): start over.
    st->response = Response{};
    st->body.Clear();
    st->header_bytes = 0;
    st->headers_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      st->response.status_text = std::string(line.substr(sp + 1));
      st->response.status = std::atoi(st->response.status_text.c_str());
    }
  }
  st->header_bytes += bytes;
  if (st->header_bytes > kMaxResponseHeaderBytes) {
    st->header_too_long = true;
    return 0;
  }
  if (line.empty()) {
    st->headers_done = true;
  } else if (!line.starts_with("HTTP/")) {
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = TrimSpace(line.substr(colon + 1));
      if (EqualFold(name, "Content-Length")) {
        size_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // A HEAD answer announces a body that never comes: no room for it.
        if (ec == std::errc() && end == value.data() + value.size() &&
            st->req->method != "HEAD" && !st->body.Expect(length)) {
          st->too_big = true;
          return 0;
        }
      }
      st->response.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  return bytes;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Transfer*>(user);
  if (!st->body.Append(data, size * n)) {
    st->too_big = true;
    return 0;
  }
  return size * n;
}

bool Append(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (!next) return false;
  list = next;
  return true;
}

// Points the handle's options at this transfer; false when libcurl refused
// one.
bool Bind(Transfer& t) {
  CURL* easy = t.easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  return ok;
}

// Whether a handle set up for `t` may be kept for a request just the same:
// none of its options then points into the request.
bool Keepable(const Transfer& t) {
  const Request& req = *t.req;
  return req.body.empty() && (req.method == "GET" || req.method == "HEAD");
}

bool SameOptions(const PreparedHandle& p, const Transfer& t) {
  const Request& req = *t.req;
  return !p.shared.owner_before(t.shared) && !t.shared.owner_before(p.shared) && p.url == req.url &&
         p.method == req.method && p.request_headers == req.headers && p.proxy == t.route.proxy &&
         p.dial_address == t.route.dial_address;
}

// Sets every option of one transfer; false when libcurl refused one.
bool Prepare(Transfer& t, Engine* engine) {
  CURL* easy = t.easy;
  const Request& req = *t.req;
  const TransportSettings& settings = t.shared->settings;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  bool has_accept_encoding = false;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is how the library is told to send a header with no value.
    ok = ok && Append(t.headers, v.empty() ? k + ";" : k + ": " + v);
    if (EqualFold(k, "Accept-Encoding")) has_accept_encoding = true;
  }
  ok = ok && Append(t.headers, "Expect:");
  // Our dialer resolves names (or hands them to a SOCKS proxy unresolved):
  // the library is told any address so that it never looks a name up.
  const std::string& host_port = t.route.dial_address;
  if (auto split = SplitHostPort(host_port); split && !GetIP(split->first)) {
    ok = ok && Append(t.resolve, split->first + ":" + split->second + ":127.0.0.1");
    set(CURLOPT_RESOLVE, t.resolve);
  }
  ok = ok && Bind(t);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, t.headers);
  // The route is the transport's proxy rule alone, and our dialer already
  // connects where it says: the library must not apply a rule of its own.
  // A proxy text, empty included, keeps it from reading http_proxy,
  // HTTPS_PROXY, ALL_PROXY and the like; an empty exclusion list keeps it
  // from reading NO_PROXY.
  set(CURLOPT_PROXY, t.route.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(duration_cast<std::chrono::seconds>(settings.idle_timeout).count()));
  // The handshake limit is a timer of ours, counted from the moment the
  // connection is made; libcurl's own limit is pushed out of the way.
  set(CURLOPT_CONNECTTIMEOUT_MS, 0L);
  set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  set(CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(engine));
  set(CURLOPT_SOCKOPTFUNCTION, SockOpt);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  // Room for an ordinary answer in one read: the library's default of
  // 16 KiB takes a node's statistics in three reads and a readiness poll
  // after each but the last.
  set(CURLOPT_BUFFERSIZE, kReadBuffer);
  if (!has_accept_encoding) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // The same TLS rules for the server and for an HTTPS proxy.
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (settings.skip_verify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (const std::string* pem = Roots(settings)) {
    t.roots.data = const_cast<char*>(pem->data());
    t.roots.len = pem->size();
    t.roots.flags = CURL_BLOB_NOCOPY;
    set(CURLOPT_CAINFO_BLOB, &t.roots);
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &t.roots);
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  return ok;
}

Engine::Engine(loop::Loop& loop) : loop_(loop), multi_(curl_multi_init()) {
  mailbox_->loop = &loop;
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // The cache keeps up to kMaxIdleConnections connections (libcurl's
  // default would be four per transfer handle).
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections));
}

Engine::~Engine() {
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->loop = nullptr;
  }
  if (loop_.InLoop()) {
    Cleanup();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  loop_.Post([&] {
    Cleanup();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

void Engine::Cleanup() {
  // Transfers still under way belong to transports that are gone: their
  // callers get no answer.
  for (auto& [id, t] : live_) {
    if (t->added) curl_multi_remove_handle(multi_, t->easy);
    if (t->cancel_waker) t->req->cancel->RemoveWaker(t->cancel_waker.get());
    if (t->dial_cancel) t->dial_cancel->Raise();
    for (loop::TimerId timer : {t->deadline_timer, t->handshake_timer, t->header_timer})
      loop_.Cancel(timer);
    if (t->easy) curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    curl_slist_free_all(t->resolve);
    if (t->dialled_fd >= 0) ::close(t->dialled_fd);
  }
  live_.clear();
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  idle_.clear();
  for (const auto& p : prepared_) {
    curl_easy_cleanup(p->easy);
    curl_slist_free_all(p->headers);
    curl_slist_free_all(p->resolve);
  }
  prepared_.clear();
  for (const auto& [fd, w] : watched_) loop_.Unwatch(fd);
  watched_.clear();
  loop_.Cancel(timer_);
  timer_ = loop::kNoTimer;
}

CURL* Engine::TakeHandle() {
  // A kept handle is used for another request before one more is made.
  if (idle_.empty() && !prepared_.empty()) {
    Demote(std::move(prepared_.front()));
    prepared_.erase(prepared_.begin());
  }
  if (!idle_.empty()) {
    CURL* easy = idle_.back();
    idle_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy) made_.fetch_add(1, std::memory_order_relaxed);
  return easy;
}

void Engine::GiveBack(CURL* easy) {
  if (!easy) return;
  if (idle_.size() >= kIdleHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  idle_.push_back(easy);
}

std::unique_ptr<PreparedHandle> Engine::TakePrepared(const Transfer& t) {
  if (!Keepable(t)) return nullptr;
  for (auto it = prepared_.rbegin(); it != prepared_.rend(); ++it) {
    if (!SameOptions(**it, t)) continue;
    std::unique_ptr<PreparedHandle> p = std::move(*it);
    prepared_.erase(std::next(it).base());
    return p;
  }
  return nullptr;
}

void Engine::KeepPrepared(Transfer& t) {
  std::unique_ptr<PreparedHandle> p = std::move(t.prepared);
  p->easy = std::exchange(t.easy, nullptr);
  p->headers = std::exchange(t.headers, nullptr);
  p->resolve = std::exchange(t.resolve, nullptr);
  if (prepared_.size() >= kPreparedHandles) {
    Demote(std::move(prepared_.front()));
    prepared_.erase(prepared_.begin());
  }
  prepared_.push_back(std::move(p));
}

void Engine::Demote(std::unique_ptr<PreparedHandle> p) {
  GiveBack(p->easy);
  curl_slist_free_all(p->headers);
  curl_slist_free_all(p->resolve);
}

void Engine::Submit(std::unique_ptr<Transfer> t) {
  std::weak_ptr<Engine> weak = weak_from_this();
  // std::function wants a copyable callable: the transfer rides in a shared box.
  auto box = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
  loop_.Post([weak, box] {
    if (auto e = weak.lock()) e->Begin(std::move(*box));
  });
}

Transfer* Engine::Find(uint64_t id) {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second.get();
}

void Engine::Begin(std::unique_ptr<Transfer> owned) {
  Transfer* t = owned.get();
  t->id = next_id_++;
  t->engine = this;
  live_.emplace(t->id, std::move(owned));
  const Request& req = *t->req;
  // A request whose cancel came before it never starts: on a kept-alive
  // loopback connection its first step could otherwise finish it whole.
  if (req.cancel && req.cancel->Raised()) {
    Finish(t, Stop::kCancelled, CURLE_OK);
    return;
  }
  bool ready = false;
  if (!multi_) {
    // No library handle to run it on.
  } else if (std::unique_ptr<PreparedHandle> p = TakePrepared(*t)) {
    // The same request as before: its handle keeps its options, its
    // name-to-address entry is handed over again.
    t->easy = std::exchange(p->easy, nullptr);
    t->headers = std::exchange(p->headers, nullptr);
    t->resolve = std::exchange(p->resolve, nullptr);
    t->prepared = std::move(p);
    ready = Bind(*t) && (!t->resolve || curl_easy_setopt(t->easy, CURLOPT_RESOLVE, t->resolve) == CURLE_OK);
  } else if ((t->easy = TakeHandle()) && Prepare(*t, this)) {
    ready = true;
    if (Keepable(*t)) {
      t->prepared = std::make_unique<PreparedHandle>(PreparedHandle{
          .shared = t->shared,
          .method = req.method,
          .url = req.url,
          .request_headers = req.headers,
          .proxy = t->route.proxy,
          .dial_address = t->route.dial_address,
      });
    }
  }
  if (!ready) {
    t->prepared.reset();
    Finish(t, Stop::kNone, CURLE_FAILED_INIT);
    return;
  }
  const uint64_t id = t->id;
  if (req.timeout > Duration::zero()) {
    t->deadline = AddSaturating(loop::Loop::Now(), req.timeout);
    t->deadline_timer = loop_.At(*t->deadline, [this, id] {
      if (Transfer* x = Find(id)) {
        x->deadline_timer = loop::kNoTimer;
        auto keep = Keep();
        Finish(x, Stop::kDeadline, CURLE_OK);
      }
    });
  }
  if (req.cancel) {
    std::weak_ptr<Engine> weak = weak_from_this();
    loop::Loop* loop = &loop_;
    t->cancel_waker = std::make_unique<Waker>([weak, loop, id] {
      loop->Post([weak, id] {
        auto e = weak.lock();
        if (!e) return;
        if (Transfer* x = e->Find(id)) e->Finish(x, Stop::kCancelled, CURLE_OK);
      });
    });
    req.cancel->AddWaker(t->cancel_waker.get());
    if (req.cancel->Raised()) {
      Finish(t, Stop::kCancelled, CURLE_OK);
      return;
    }
  }
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    Finish(t, Stop::kNone, CURLE_FAILED_INIT);
    return;
  }
  t->added = true;
}

void Engine::Act(curl_socket_t s, int flags) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, s, flags, &running);
  Reap();
  MarkSent();
}

void Engine::Reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* p = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
    auto* t = static_cast<Transfer*>(p);
    const CURLcode result = msg->data.result;
    if (t->waiting_for_dial) {
      // Refused a socket while our dial runs: it starts over once dialled.
      curl_multi_remove_handle(multi_, t->easy);
      t->added = false;
      if (t->dialled_fd >= 0) {
        std::weak_ptr<Engine> weak = weak_from_this();
        const uint64_t id = t->id;
        loop_.Post([weak, id] {
          auto e = weak.lock();
          if (Transfer* x = e ? e->Find(id) : nullptr) e->Readd(x);
        });
      }
      continue;
    }
    Finish(t, Stop::kNone, result);
  }
}

void Engine::MarkSent() {
  for (auto& [id, t] : live_) {
    if (!t->added || t->headers_done || t->sent_at) continue;
    curl_off_t pretransfer = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (pretransfer <= 0 || static_cast<size_t>(uploaded) < t->req->body.size()) continue;
    t->sent_at = t->clock->Mono();
    const Duration limit = t->shared->settings.response_header_timeout;
    // A deadline that comes first makes the limit's timer needless.
    if (t->deadline && *t->deadline <= AddSaturating(loop::Loop::Now(), limit)) continue;
    const uint64_t tid = id;
    t->header_timer = loop_.After(limit, [this, tid] {
      Transfer* x = Find(tid);
      if (!x) return;
      x->header_timer = loop::kNoTimer;
      if (x->headers_done) return;
      auto keep = Keep();
      Finish(x, Stop::kHeaderTimeout, CURLE_OK);
    });
  }
}

void Engine::StartDial(Transfer* t) {
  t->dialling = true;
  if (!t->dial_cancel) t->dial_cancel = std::make_shared<OneShot>();
  DialContext ctx;
  // The dialer works in real steady time, as the loop's timers do. It is
  // given our own signal, raised when the transfer ends, only when the
  // caller may cancel: the dialer words its logs after what bounds it.
  ctx.deadline = t->deadline;
  std::shared_ptr<OneShot> cancel = t->req->cancel ? t->dial_cancel : nullptr;
  std::shared_ptr<Dialer> dialer = t->route.dialer;
  std::shared_ptr<DialMailbox> mailbox = mailbox_;
  std::weak_ptr<Engine> weak = weak_from_this();
  auto dial = [ctx, cancel, dialer, mailbox, weak, address = t->route.dial_address,
               id = t->id]() mutable {
    ctx.cancel = cancel.get();  // null when the caller cannot cancel
    auto conn = dialer->Dial("tcp", address, ctx);
    std::optional<Error> error;
    int fd = -1;
    if (conn) {
      fd = conn->Release();
    } else {
      error = conn.error();
    }
    std::lock_guard lock(mailbox->mu);
    if (!mailbox->loop) {
      if (fd >= 0) ::close(fd);
      return;
    }
    mailbox->loop->Post([weak, id, fd, error = std::move(error), cancel]() mutable {
      auto e = weak.lock();
      if (!e) {
        if (fd >= 0) ::close(fd);
        return;
      }
      e->Dialled(id, fd, std::move(error));
    });
  };
  try {
    std::thread(std::move(dial)).detach();
  } catch (const std::exception& x) {
    // No thread to dial on: the transfer fails as a dial would.
    t->dialling = false;
    t->waiting_for_dial = false;
    t->dial_error = Error("dial tcp " + t->route.dial_address + ": " + x.what(), "*net.OpError");
  }
}

void Engine::Dialled(uint64_t id, int fd, std::optional<Error> error) {
  Transfer* t = Find(id);
  if (!t) {
    if (fd >= 0) ::close(fd);
    return;
  }
  t->dialling = false;
  if (fd < 0) {
    t->dial_error = std::move(error);
    // A dial that our deadline or the caller ended is their doing.
    Stop stop = Stop::kNone;
    if (t->deadline && loop::Loop::Now() >= *t->deadline) stop = Stop::kDeadline;
    if (t->req->cancel && t->req->cancel->Raised()) stop = Stop::kCancelled;
    Finish(t, stop, CURLE_COULDNT_CONNECT);
    return;
  }
  t->dialled_fd = fd;
  if (!t->added) Readd(t);
}

void Engine::Readd(Transfer* t) {
  if (t->added) return;
  t->waiting_for_dial = false;
  t->errbuf[0] = '\0';
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
    Finish(t, Stop::kNone, CURLE_FAILED_INIT);
    return;
  }
  t->added = true;
}

Error DeadlineError(bool reading_body) {
  return Error(reading_body ? "context deadline exceeded (Client.Timeout or context cancellation "
                              "while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                              "headers)",
               "context.deadlineExceededError");
}

Error CurlError(CURLcode result, const char* errbuf) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Error("tls: failed to verify certificate: " + text,
                   "*tls.CertificateVerificationError");
    case CURLE_SSL_CONNECT_ERROR:
      return Error("tls: handshake failure: " + text, "*net.OpError");
    case CURLE_OPERATION_TIMEDOUT:
      return Error("net/http: TLS handshake timeout", "*http.tlsHandshakeTimeoutError");
    default:
      return Error(text, "*curl.Error", static_cast<int64_t>(result));
  }
}

// The failed request's error: `Get "<url>": <cause>`.
Error RequestError(const Request& req, Error cause) {
  std::string msg =
      Op(req.method) + " " + gofmt::Quote(RedactUrlPassword(req.url)) + ": " + cause.message();
  return Error::Wrap(std::move(msg), std::move(cause), "*url.Error");
}

void Engine::Finish(Transfer* t, Stop stop, CURLcode result) {
  const Request& req = *t->req;
  // Takes the transfer out of the multi handle: from here on nothing of it
  // runs. Cancellation is timed around this.
  auto take_out = [&] {
    if (t->added) curl_multi_remove_handle(multi_, t->easy);
    t->added = false;
  };
  Result<Response> out = Fail("not finished");
  auto fail = [&](Error cause) { out = Fail(RequestError(req, std::move(cause))); };
  if (stop == Stop::kCancelled && req.cancel_means_stopping) {
    take_out();
    log::Debugf("Request with uri {} given up: stopping", gofmt::Quote(t->target.uri));
    fail(Error("context canceled"));
  } else if (stop == Stop::kDeadline || stop == Stop::kCancelled) {
    const std::string& uri = t->target.uri;
    log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
    const MonoTime t0 = t->clock->Mono();
    take_out();
    log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
               gofmt::Duration(t->clock->Mono() - t0));
    fail(stop == Stop::kCancelled ? Error("context canceled") : DeadlineError(t->headers_done));
  } else {
    take_out();
    if (stop == Stop::kHeaderTimeout) {
      fail(Error("net/http: timeout awaiting response headers", "*http.httpError"));
    } else if (stop == Stop::kHandshakeTimeout) {
      fail(Error("net/http: TLS handshake timeout", "*http.tlsHandshakeTimeoutError"));
    } else if (result == CURLE_FAILED_INIT) {
      fail(Error("net/http: could not set up the HTTP client library"));
    } else if (t->dial_error) {
      fail(*t->dial_error);
    } else if (t->header_too_long) {
      fail(Error("response header too long", "*http.httpError"));
    } else if (t->too_big) {
      fail(Error(fmt::format("response body larger than {} bytes", req.max_body)));
    } else if (result == CURLE_OUT_OF_MEMORY && !t->headers_done) {
      // libcurl's own limit on one header line.
      fail(Error("response header too long", "*http.httpError"));
    } else if (result != CURLE_OK) {
      fail(CurlError(result, t->errbuf));
    } else {
      t->response.body = t->body.Take();
      out = std::move(t->response);
    }
  }
  // Whatever is left of the transfer goes now; its handle is kept for the next.
  for (loop::TimerId timer : {t->deadline_timer, t->handshake_timer, t->header_timer})
    loop_.Cancel(timer);
  if (t->cancel_waker) req.cancel->RemoveWaker(t->cancel_waker.get());
  if (t->dial_cancel) t->dial_cancel->Raise();
  if (t->dialled_fd >= 0) ::close(t->dialled_fd);
  // A handle that served its request to the end keeps its options for the
  // same request again; any other is reset before it is used again.
  if (t->prepared && t->easy && out) {
    KeepPrepared(*t);
  } else {
    GiveBack(t->easy);
    curl_slist_free_all(t->headers);
    curl_slist_free_all(t->resolve);
  }
  Transport::Done done = std::move(t->done);
  std::unique_ptr<Transfer> owned = std::move(live_.at(t->id));
  live_.erase(t->id);
  owned.reset();  // may end the transport's shared state, never this engine (callers keep it)
  done(std::move(out));
}

// The process loop's engine, never destroyed (transfers may run until exit).
std::shared_ptr<Engine> EngineFor(loop::Loop* loop) {
  if (loop) return std::make_shared<Engine>(*loop);
  static std::shared_ptr<Engine>* const process =
      new std::shared_ptr<Engine>(std::make_shared<Engine>(loop::ProcessLoop()));
  return *process;
}

}  // namespace

Transport::Transport(TransportSettings settings, Clock& clock)
    : clock_(clock), shared_(std::make_shared<Shared>()) {
  GlobalInit();
  shared_->settings = std::move(settings);
  shared_->direct = std::make_shared<PlainDialer>(shared_->settings.connect_timeout);
  shared_->engine = EngineFor(shared_->settings.loop);
}

Transport::~Transport() = default;

const TransportSettings& Transport::settings() const { return shared_->settings; }

size_t Transport::connections_opened() const {
  return shared_->opened.load(std::memory_order_relaxed);
}

size_t Transport::transfer_handles_made() const { return shared_->engine->handles_made(); }

std::shared_ptr<Transport> Transport::WithVerification(bool skip_verify) const {
  TransportSettings s = shared_->settings;
  s.skip_verify = skip_verify;
  return std::make_shared<Transport>(std::move(s), clock_);
}

namespace {

// Everything of a request that is known before it reaches the loop; an
// error ends it there and then.
Result<std::unique_ptr<Transfer>> NewTransfer(const std::shared_ptr<Transport::Shared>& shared,
                                              Clock& clock, const Request& req) {
  if (req.timeout < Duration::zero()) {
    return Fail(RequestError(
        req, Error("net/http: negative request time-out " + gofmt::Duration(req.timeout))));
  }
  auto target = ParseTarget(req.url);
  if (!target) return Fail(RequestError(req, target.error()));
  auto route = ChooseRoute(shared->settings, shared->direct, *target);
  if (!route) return Fail(RequestError(req, route.error()));
  auto t = std::make_unique<Transfer>(req.max_body);
  t->shared = shared;
  t->clock = &clock;
  t->target = std::move(*target);
  t->route = std::move(*route);
  t->tls = ToLower(req.url).starts_with("https:") || ToLower(t->route.proxy).starts_with("https:");
  return t;
}

}  // namespace

void Transport::Start(Request request, Done done) {
  auto t = NewTransfer(shared_, clock_, request);
  if (!t) {
    shared_->engine->loop().Post(
        [done = std::move(done), error = t.error()]() mutable { done(Fail(std::move(error))); });
    return;
  }
  (*t)->own = std::move(request);
  (*t)->req = &(*t)->own;
  (*t)->done = std::move(done);
  shared_->engine->Submit(std::move(*t));
}

Result<Response> Transport::RoundTrip(const Request& req) {
  if (shared_->engine->loop().InLoop()) {
    // It would wait for the very loop that has to run it.
    Error e = RequestError(req, Error("net/http: a blocking request on the event loop's own "
                                      "thread would wait for itself"));
    log::Warnln("Programming error:", e.message());
    return Fail(std::move(e));
  }
  auto t = NewTransfer(shared_, clock_, req);
  if (!t) return Fail(t.error());
  // The caller waits here until the answer: the transfer reads its request.
  (*t)->req = &req;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> answer;
  (*t)->done = [&](Result<Response> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    cv.notify_one();
  };
  shared_->engine->Submit(std::move(*t));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace hx::net

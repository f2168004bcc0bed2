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
#include <optional>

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

// How often a transfer looks at its caller's cancellation signal.
constexpr Duration kCancelPoll = milliseconds(20);
// Answers are gathered in pieces of about this size and joined once at the
// end, so a large answer never costs twice its size in memory.
constexpr size_t kBodyPiece = size_t{1} << 20;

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

struct Transport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::atomic<size_t> opened{0};
  std::shared_ptr<Dialer> direct;
};

namespace {

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Transport::Shared*>(user)->locks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Transport::Shared*>(user)->locks[data].unlock();
}

// An answer's body, bounded by the request's limit. Small answers live in
// one string; large ones in pieces, joined when the transfer is over.
class BodySink {
 public:
  explicit BodySink(size_t limit) : limit_(limit) {}

  // The announced length: more than the limit fails at once; otherwise room
  // for it is made once.
  bool Expect(size_t length) {
    if (length > limit_) return false;
    if (pieces_.empty()) pieces_.emplace_back().reserve(length);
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
    out.reserve(size_);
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
  Dialer* dialer = nullptr;  // opens the TCP connections
  std::string dial_address;  // the destination, or the HTTP(S) proxy
  std::string proxy;         // an HTTP(S) proxy URL, or empty
};

}  // namespace

// What one request's callbacks share. Written by the callbacks, which run on
// the requesting thread inside libcurl.
struct RequestState {
  const Request* request = nullptr;
  Transport::Shared* shared = nullptr;
  Clock* clock = nullptr;
  Route route;
  DialContext dial_context;
  std::optional<Error> dial_error;
  std::optional<MonoTime> dialled_at;  // when our dialer handed over a new connection
  Response response;
  BodySink body;
  size_t header_bytes = 0;
  bool status_seen = false;
  bool headers_done = false;
  bool too_big = false;
  bool header_too_long = false;

  explicit RequestState(size_t limit) : body(limit) {}
};

namespace {

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* st = static_cast<RequestState*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto conn = st->route.dialer->Dial("tcp", st->route.dial_address, st->dial_context);
  if (!conn) {
    st->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  st->shared->opened.fetch_add(1, std::memory_order_relaxed);
  st->dialled_at = st->clock->Mono();
  return conn->Release();
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<RequestState*>(user);
  const size_t bytes = size * n;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one or a proxy's): start over.
    st->response = Response{};
    st->body.Clear();
    st->header_bytes = 0;
    st->status_seen = true;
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
            st->request->method != "HEAD" && !st->body.Expect(length)) {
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
  auto* st = static_cast<RequestState*>(user);
  if (!st->body.Append(data, size * n)) {
    st->too_big = true;
    return 0;
  }
  return size * n;
}

// One request's libcurl handles and lists, released together.
class Handles {
 public:
  Handles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Handles() {
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool ok() const { return easy_ && multi_ && ok_; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

  template <class T>
  void Set(CURLoption option, T value) {
    if (ok_ && easy_ && curl_easy_setopt(easy_, option, value) != CURLE_OK) ok_ = false;
  }
  void AddHeader(const std::string& line) { ok_ = ok_ && Append(headers_, line); }
  void AddResolve(const std::string& line) { ok_ = ok_ && Append(resolve_, line); }
  curl_slist* headers() const { return headers_; }
  curl_slist* resolve() const { return resolve_; }

  bool Start() {
    if (!ok()) return false;
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    return added_;
  }
  // Takes the transfer out of the multi handle: from here on nothing of it
  // runs. Cancellation is timed around this.
  void Stop() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }

 private:
  static bool Append(curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }

  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  bool ok_ = true;
  bool added_ = false;
};

// Why a transfer ended before libcurl finished it.
enum class Stop { kNone, kDeadline, kCancelled, kHeaderTimeout, kHandshakeTimeout };

struct Outcome {
  Stop stop = Stop::kNone;
  CURLcode result = CURLE_OK;  // when libcurl finished
};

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

}  // namespace

Transport::Transport(TransportSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock), shared_(std::make_unique<Shared>()) {
  GlobalInit();
  shared_->share = curl_share_init();
  if (shared_->share) {
    bool ok =
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, ShareLock) == CURLSHE_OK &&
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock) == CURLSHE_OK &&
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get()) == CURLSHE_OK &&
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) ==
            CURLSHE_OK;
    // Without a working share every request fails (see RoundTrip).
    if (!ok) {
      curl_share_cleanup(shared_->share);
      shared_->share = nullptr;
    }
  }
  shared_->direct = std::make_shared<PlainDialer>(settings_.connect_timeout);
}

Transport::~Transport() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

size_t Transport::connections_opened() const {
  return shared_->opened.load(std::memory_order_relaxed);
}

std::shared_ptr<Transport> Transport::WithVerification(bool skip_verify) const {
  TransportSettings s = settings_;
  s.skip_verify = skip_verify;
  return std::make_shared<Transport>(std::move(s), clock_);
}

namespace {

// Chooses how the request's connections are opened.
Result<Route> ChooseRoute(const TransportSettings& settings, Dialer* direct, const Target& target) {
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
      route.dialer = settings.proxy.dialer.get();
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

}  // namespace

namespace {

// Sets every option of one transfer; false when libcurl refused one.
bool Prepare(Handles& h, const Request& req, const TransportSettings& settings, CURLSH* share,
             RequestState& st, char* errbuf, curl_blob* roots) {
  bool has_accept_encoding = false;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is how the library is told to send a header with no value.
    h.AddHeader(v.empty() ? k + ";" : k + ": " + v);
    if (EqualFold(k, "Accept-Encoding")) has_accept_encoding = true;
  }
  h.AddHeader("Expect:");
  // Our dialer resolves names (or hands them to a SOCKS proxy unresolved):
  // the library is told any address so that it never looks a name up.
  const std::string& host_port = st.route.dial_address;
  if (auto split = SplitHostPort(host_port); split && !GetIP(split->first)) {
    h.AddResolve(split->first + ":" + split->second + ":127.0.0.1");
    h.Set(CURLOPT_RESOLVE, h.resolve());
  }
  h.Set(CURLOPT_ERRORBUFFER, errbuf);
  h.Set(CURLOPT_SHARE, share);
  h.Set(CURLOPT_URL, req.url.c_str());
  h.Set(CURLOPT_NOSIGNAL, 1L);
  h.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  h.Set(CURLOPT_FOLLOWLOCATION, 0L);
  h.Set(CURLOPT_HTTPHEADER, h.headers());
  // The route is the transport's proxy rule alone, and our dialer already
  // connects where it says: the library must not apply a rule of its own.
  // A proxy text, empty included, keeps it from reading http_proxy,
  // HTTPS_PROXY, ALL_PROXY and the like; an empty exclusion list keeps it
  // from reading NO_PROXY.
  h.Set(CURLOPT_PROXY, st.route.proxy.c_str());
  h.Set(CURLOPT_NOPROXY, "");
  h.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  h.Set(CURLOPT_MAXAGE_CONN,
        static_cast<long>(duration_cast<std::chrono::seconds>(settings.idle_timeout).count()));
  // The handshake limit is kept by the transfer loop, counted from the moment
  // the connection is made; libcurl's own limit is pushed out of the way.
  h.Set(CURLOPT_CONNECTTIMEOUT_MS, 0L);
  h.Set(CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  h.Set(CURLOPT_OPENSOCKETDATA, &st);
  h.Set(CURLOPT_SOCKOPTFUNCTION, SockOpt);
  h.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  h.Set(CURLOPT_HEADERDATA, &st);
  h.Set(CURLOPT_WRITEFUNCTION, OnBody);
  h.Set(CURLOPT_WRITEDATA, &st);
  if (!has_accept_encoding) h.Set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.method == "HEAD") {
    h.Set(CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    h.Set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    h.Set(CURLOPT_POSTFIELDS, req.body.data());
    h.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // The same TLS rules for the server and for an HTTPS proxy.
  h.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  h.Set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (settings.skip_verify) {
    h.Set(CURLOPT_SSL_VERIFYPEER, 0L);
    h.Set(CURLOPT_SSL_VERIFYHOST, 0L);
    h.Set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    h.Set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (const std::string* pem = Roots(settings)) {
    roots->data = const_cast<char*>(pem->data());
    roots->len = pem->size();
    roots->flags = CURL_BLOB_NOCOPY;
    h.Set(CURLOPT_CAINFO_BLOB, roots);
    h.Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    h.Set(CURLOPT_PROXY_CAINFO_BLOB, roots);
    h.Set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  // The pool keeps up to kMaxIdleConnections of the transport's connections
  // (libcurl's default would be four per transfer handle).
  if (curl_multi_setopt(h.multi(), CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections)) !=
      CURLM_OK) {
    return false;
  }
  return h.ok();
}

// Runs the transfer until libcurl finishes it or one of our limits ends it:
// the request's deadline, the caller's cancellation, the handshake and the
// response-header time-outs.
Outcome Perform(Clock& clock, const TransportSettings& settings, Handles& h, const Request& req,
                RequestState& st) {
  const MonoTime start = clock.Mono();
  const std::optional<MonoTime> deadline = req.timeout > Duration::zero()
                                               ? std::optional(AddSaturating(start, req.timeout))
                                               : std::nullopt;
  // The dialer works in real steady time: hand it what is left of ours.
  if (deadline) {
    st.dial_context.deadline = AddSaturating(std::chrono::steady_clock::now(), *deadline - start);
  }
  st.dial_context.cancel = req.cancel;
  const bool tls =
      ToLower(req.url).starts_with("https:") || ToLower(st.route.proxy).starts_with("https:");
  std::optional<MonoTime> sent_at;
  Outcome out;
  // A request whose cancel came before it never starts: on a kept-alive
  // loopback connection its first step could otherwise finish it whole.
  if (req.cancel && req.cancel->Raised()) {
    out.stop = Stop::kCancelled;
    return out;
  }
  for (;;) {
    int running = 0;
    curl_multi_perform(h.multi(), &running);
    const MonoTime now = clock.Mono();
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi(), &left)) {
        if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
      }
      // A dial that our deadline or the caller ended is their doing.
      if (st.dial_error && deadline && now >= *deadline) out.stop = Stop::kDeadline;
      if (st.dial_error && req.cancel && req.cancel->Raised()) out.stop = Stop::kCancelled;
      return out;
    }
    if (deadline && now >= *deadline) {
      out.stop = Stop::kDeadline;
      return out;
    }
    if (req.cancel && req.cancel->Raised()) {
      out.stop = Stop::kCancelled;
      return out;
    }
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h.easy(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Between our dialer's connection and the request going out: the TLS
    // handshake (and a proxy's CONNECT), bounded on its own.
    std::optional<MonoTime> handshake_end;
    if (tls && st.dialled_at && pretransfer == 0) {
      handshake_end = AddSaturating(*st.dialled_at, settings.tls_handshake_timeout);
      if (now >= *handshake_end) {
        out.stop = Stop::kHandshakeTimeout;
        return out;
      }
    }
    std::optional<MonoTime> header_end;
    if (!st.headers_done) {
      curl_off_t uploaded = 0;
      curl_easy_getinfo(h.easy(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (pretransfer > 0 && static_cast<size_t>(uploaded) >= req.body.size()) {
        if (!sent_at) sent_at = now;
        header_end = AddSaturating(*sent_at, settings.response_header_timeout);
        if (now >= *header_end) {
          out.stop = Stop::kHeaderTimeout;
          return out;
        }
      }
    }
    // Sleep until libcurl has work, or the next of our limits comes.
    long curl_ms = -1;
    curl_multi_timeout(h.multi(), &curl_ms);
    MonoTime wake = curl_ms >= 0 ? now + milliseconds(curl_ms) : now + std::chrono::seconds(1);
    for (const auto& t : {deadline, handshake_end, header_end}) {
      if (t && *t < wake) wake = *t;
    }
    if (req.cancel) wake = std::min(wake, now + kCancelPoll);
    curl_multi_poll(h.multi(), nullptr, 0, CeilMillisClamped(wake - now), nullptr);
  }
}

}  // namespace

Result<Response> Transport::RoundTrip(const Request& req) {
  const std::string op = Op(req.method);
  auto fail = [&](Error cause) {
    std::string msg = op + " " + gofmt::Quote(RedactUrlPassword(req.url)) + ": " + cause.message();
    return Fail(Error::Wrap(std::move(msg), std::move(cause), "*url.Error"));
  };
  if (req.timeout < Duration::zero()) {
    return fail(Error("net/http: negative request time-out " + gofmt::Duration(req.timeout)));
  }
  auto target = ParseTarget(req.url);
  if (!target) return fail(target.error());
  auto route = ChooseRoute(settings_, shared_->direct.get(), *target);
  if (!route) return fail(route.error());

  RequestState st(req.max_body);
  st.request = &req;
  st.shared = shared_.get();
  st.clock = &clock_;
  st.route = std::move(*route);
  Handles h;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_blob roots{};
  if (!shared_->share || !Prepare(h, req, settings_, shared_->share, st, errbuf, &roots) ||
      !h.Start()) {
    return fail(Error("net/http: could not set up the HTTP client library"));
  }

  const Outcome out = Perform(clock_, settings_, h, req, st);
  if (out.stop == Stop::kCancelled && req.cancel_means_stopping) {
    h.Stop();
    log::Debugf("Request with uri {} given up: stopping", gofmt::Quote(target->uri));
    return fail(Error("context canceled"));
  }
  if (out.stop == Stop::kDeadline || out.stop == Stop::kCancelled) {
    const std::string& uri = target->uri;
    log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
    const MonoTime t0 = clock_.Mono();
    h.Stop();
    log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
               gofmt::Duration(clock_.Mono() - t0));
    if (out.stop == Stop::kCancelled) return fail(Error("context canceled"));
    return fail(DeadlineError(st.headers_done));
  }
  h.Stop();
  switch (out.stop) {
    case Stop::kHeaderTimeout:
      return fail(Error("net/http: timeout awaiting response headers", "*http.httpError"));
    case Stop::kHandshakeTimeout:
      return fail(Error("net/http: TLS handshake timeout", "*http.tlsHandshakeTimeoutError"));
    default:
      break;
  }
  if (st.dial_error) return fail(*st.dial_error);
  if (st.header_too_long) return fail(Error("response header too long", "*http.httpError"));
  if (st.too_big)
    return fail(Error(fmt::format("response body larger than {} bytes", req.max_body)));
  if (out.result == CURLE_OUT_OF_MEMORY && !st.headers_done) {
    // libcurl's own limit on one header line.
    return fail(Error("response header too long", "*http.httpError"));
  }
  if (out.result != CURLE_OK) return fail(CurlError(out.result, errbuf));
  st.response.body = st.body.Take();
  return std::move(st.response);
}

}  // namespace hx::net

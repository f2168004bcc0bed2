#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "gofmt/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "net/certs/ca_bundle.h"
#include "net/env_proxy.h"
#include "net/plain_dialer.h"
#include "net/proxy/proxy.h"

namespace hx::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The parts of a URL a transport needs.
struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string uri;   // path and query, "/" when empty
};

Result<Target> ParseTarget(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return Fail("unsupported protocol scheme \"\"");
  Target t;
  t.scheme = url.substr(0, sep);
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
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
    if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = authority.substr(close + 2);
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

}  // namespace

std::string Redacted(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.npos : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

namespace {

// "Get", "Post": how failed requests name their method.
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
  return op;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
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

}  // namespace

// What one request's callbacks share.
struct RequestState {
  const Request* request = nullptr;
  Transport::Shared* shared = nullptr;
  Dialer* dialer = nullptr;  // opens this request's connections
  std::string dial_address;  // where they go (the destination or the HTTP proxy)
  std::optional<Error> dial_error;
  Response response;
  bool status_seen = false;
  bool too_big = false;
};

namespace {

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* st = static_cast<RequestState*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto conn = st->dialer->Dial("tcp", st->dial_address);
  if (!conn) {
    st->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  st->shared->opened.fetch_add(1, std::memory_order_relaxed);
  return conn->Release();
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<RequestState*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one): start over.
    st->response = Response{};
    st->status_seen = true;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      st->response.status_text = std::string(line.substr(sp + 1));
      st->response.status = std::atoi(st->response.status_text.c_str());
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    st->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<RequestState*>(user);
  if (st->response.body.size() + size * n > st->request->max_body) {
    st->too_big = true;
    return 0;
  }
  st->response.body.append(data, size * n);
  return size * n;
}

}  // namespace

Transport::Transport(TransportSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock), shared_(std::make_unique<Shared>()) {
  GlobalInit();
  shared_->share = curl_share_init();
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  shared_->direct = std::make_shared<PlainDialer>(settings_.connect_timeout);
}

Transport::~Transport() { curl_share_cleanup(shared_->share); }

size_t Transport::connections_opened() const {
  return shared_->opened.load(std::memory_order_relaxed);
}

std::shared_ptr<Transport> Transport::WithVerification(bool skip_verify) const {
  TransportSettings s = settings_;
  s.skip_verify = skip_verify;
  return std::make_shared<Transport>(std::move(s), clock_);
}

Result<Response> Transport::RoundTrip(const Request& req) {
  const std::string op = Op(req.method);
  auto fail = [&](Error cause) {
    std::string msg = op + " " + gofmt::Quote(Redacted(req.url)) + ": " + cause.message();
    return Fail(Error::Wrap(std::move(msg), std::move(cause), "*url.Error"));
  };
  auto target = ParseTarget(req.url);
  if (!target) return fail(target.error());

  RequestState st;
  st.request = &req;
  st.shared = shared_.get();
  st.dialer = shared_->direct.get();
  st.dial_address = JoinHostPort(target->host, target->port);
  std::string proxy;  // an HTTP(S) proxy URL, or none
  switch (settings_.proxy.kind) {
    case ProxyChoice::Kind::kNone:
      break;
    case ProxyChoice::Kind::kUrl:
      proxy = settings_.proxy.url;
      break;
    case ProxyChoice::Kind::kEnvironment: {
      auto getenv = settings_.proxy.getenv ? settings_.proxy.getenv : ProcessGetenv;
      proxy = EnvProxyFor(target->scheme, target->host, target->port, getenv);
      break;
    }
    case ProxyChoice::Kind::kDialer:
      st.dialer = settings_.proxy.dialer.get();
      break;
  }
  std::string connect_host = target->host, connect_port = target->port;
  if (!proxy.empty()) {
    auto p = ParseTarget(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!p) return fail(p.error());
    connect_host = p->host;
    connect_port = p->port;
    st.dial_address = JoinHostPort(p->host, p->port);
  }

  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  bool has_accept_encoding = false;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
    if (IEquals(k, "Accept-Encoding")) has_accept_encoding = true;
  }
  headers = curl_slist_append(headers, "Expect:");
  // Our dialer resolves names (or hands them to a SOCKS proxy unresolved):
  // the library is told any address so that it never looks the name up.
  if (!GetIP(connect_host)) {
    resolve = curl_slist_append(resolve, (connect_host + ":" + connect_port + ":127.0.0.1").c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(duration_cast<std::chrono::seconds>(settings_.idle_timeout).count()));
  // The dialer has made the TCP connection: what is left of connecting is
  // the TLS handshake (and a proxy's CONNECT).
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(duration_cast<milliseconds>(settings_.tls_handshake_timeout).count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  if (!has_accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (settings_.skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob roots{};
  const std::string* pem = settings_.builtin_roots ? &LoadCaRootCerts()
                           : !settings_.ca_pem.empty() ? &settings_.ca_pem
                                                       : nullptr;
  if (pem) {
    roots.data = const_cast<char*>(pem->data());
    roots.len = pem->size();
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }

  // Run the transfer in short slices so that the caller's cancellation, the
  // overall time-out and the response-header time-out are seen promptly.
  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, e);
  const MonoTime start = clock_.Mono();
  std::optional<MonoTime> sent_at;
  std::optional<Error> stopped;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    if (!running) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    const MonoTime now = clock_.Mono();
    const bool overdue = req.timeout > Duration(0) && now - start >= req.timeout;
    if (overdue || (req.cancel && req.cancel->Raised())) {
      cancelled = true;
      stopped = overdue ? Error("context deadline exceeded (Client.Timeout exceeded while awaiting "
                                "headers)",
                                "context.deadlineExceededError")
                        : Error("context canceled", "*errors.errorString");
      if (overdue && st.status_seen) {
        stopped = Error("context deadline exceeded (Client.Timeout or context cancellation while "
                        "reading body)",
                        "context.deadlineExceededError");
      }
      break;
    }
    if (!st.status_seen) {
      curl_off_t pretransfer = 0, uploaded = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (pretransfer > 0 && static_cast<size_t>(uploaded) >= req.body.size()) {
        if (!sent_at) sent_at = now;
        if (now - *sent_at >= settings_.response_header_timeout) {
          stopped = Error("net/http: timeout awaiting response headers", "*http.httpError");
          break;
        }
      }
    }
    curl_multi_poll(m, nullptr, 0, 10, nullptr);
  }
  if (cancelled) {
    const std::string uri = target->uri;
    log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
    const MonoTime t0 = clock_.Mono();
    curl_multi_remove_handle(m, e);
    log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
               gofmt::Duration(clock_.Mono() - t0));
  } else {
    curl_multi_remove_handle(m, e);
  }
  curl_multi_cleanup(m);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  if (stopped) return fail(*stopped);
  if (st.dial_error) return fail(*st.dial_error);
  if (st.too_big) {
    return fail(Error(fmt::format("response body larger than {} bytes", req.max_body)));
  }
  if (result != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    switch (result) {
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return fail(Error("tls: failed to verify certificate: " + text,
                          "*tls.CertificateVerificationError"));
      case CURLE_SSL_CONNECT_ERROR:
        return fail(Error("tls: handshake failure: " + text, "*net.OpError"));
      case CURLE_OPERATION_TIMEDOUT:
        return fail(Error("net/http: TLS handshake timeout", "*http.tlsHandshakeTimeoutError"));
      default:
        return fail(Error(text, "*curl.Error", static_cast<int64_t>(result)));
    }
  }
  return std::move(st.response);
}

}  // namespace hx::net

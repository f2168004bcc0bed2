/*
 * Turns a method, route, query and JSON body into one HTTP request, and the answer into a Reply
 * holding a response, an error or both. Within makeRequest the body is compressed and the URL
 * built and parsed before the transport runs; outcome and statistics are noted next, and only then
 * are status and body judged. The base URI and the client list are process-wide, each behind its
 * own mutex, while the cancel signal is kept per thread by nested CancelScope objects. Clients
 * enter the list on construction and leave it on destruction, which lets the free GetStats sum
 * over those alive.
 */
#include "api/client.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/failure_run.h"
#include "net/url.h"

namespace hx::api {
namespace {

// Not owned, and null outside a scope. Being per thread, it has no effect on requests made by
// other threads, even through the same client.
thread_local OneShot* t_cancel = nullptr;
thread_local bool t_cancel_quiet = false;

Mutex g_base_mu;
std::string& Base() {
  // Allocated once and not freed, so it stays usable while static objects are being destroyed at
  // exit.
  static auto* base = new std::string();  // guarded by g_base_mu
  return *base;
}

// Every client alive, for the process-wide statistics. Taken before a
// client's own statistics lock, never after.
Mutex g_clients_mu;
std::vector<Client*>& Clients() {
  static auto* clients = new std::vector<Client*>();  // guarded by g_clients_mu
  return *clients;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void SetBaseURI(std::string uri) {
  MutexLock lock(g_base_mu);
  Base() = std::move(uri);
}

std::string BaseURI() {
  MutexLock lock(g_base_mu);
  return Base();
}

// The key is the first path segment: "/hosts/12" gives "hosts". A route without a leading slash,
// or with an empty first segment such as "//x", falls back to "_".
std::string RouteKey(std::string_view route) {
  if (route.size() > 1 && route[0] == '/') {
    std::string_view rest = route.substr(1);
    std::string_view key = rest.substr(0, rest.find('/'));
    if (!key.empty()) return std::string(key);
  }
  return "_";
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot initialise the compressor");
  }
  // deflateBound gives the worst-case size for the settings just initialised, so a single deflate
  // call with Z_FINISH can complete the stream. The buffer is cut to the real length afterwards.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The pair "a
      // b" and "x/y" gives "a+b=x%2Fy".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

// BaseURI is passed as a function and called for each request, so a later SetBaseURI also reaches
// existing clients. Only this constructor sets answers_again_; with the other it stays null and
// NoteOutcome does nothing.
Client::Client(std::string token, Clock& clock)
    : Client(std::move(token), Flavour{BaseURI, kApiVersion, kUserAgent,
                                       "api-client does not follow HTTP redirects", true, true}) {
  answers_again_ = "service API answers again";
  clock_ = &clock;
}

Client::Client(std::string token, Flavour flavour)
    : flavour_(std::move(flavour)),
      headers_{{"Accept", "application/json"},
               {"Cache-Control", "no-cache, no-store"},
               {"Pragma", "no-cache"},
               {"Authorization", "Bearer " + token},
               {"User-Agent", flavour_.user_agent}} {
  MutexLock lock(g_clients_mu);
  Clients().push_back(this);
}

Client::~Client() {
  // GetStats holds this mutex for its whole walk, so a client cannot go away while its numbers are
  // being read.
  MutexLock lock(g_clients_mu);
  auto& list = Clients();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

CancelScope::CancelScope(OneShot* cancel, Cancel kind)
    : previous_(t_cancel), previous_quiet_(t_cancel_quiet) {
  t_cancel = cancel;
  t_cancel_quiet = kind == Cancel::kQuiet;
}
CancelScope::~CancelScope() {
  t_cancel = previous_;
  t_cancel_quiet = previous_quiet_;
}

Reply Client::makeRequest(std::string_view method_in, std::string_view route,
                          const std::map<std::string, std::string>& query,
                          const std::optional<std::string>& body, const Destination* dest) {
  const std::string method = Upper(method_in);
  // Returns before compression, statistics and outcome, so a dry-run write leaves no trace in any
  // of them.
  if (read_only_.load(std::memory_order_relaxed) && method != "GET" && method != "HEAD") {
    return Reply{ApiResponse{200, "200 OK", "HTTP/1.1", {}}, std::nullopt};
  }
  net::Request req;
  req.method = method;
  if (body) {
    auto gz = Gzip(*body);
    if (!gz) return Reply{std::nullopt, gz.error()};
    req.body = std::move(*gz);
  }
  // The compressed size: this is what the statistics and the status error text report.
  const uint64_t sent = req.body.size();
  std::string q = EncodeQuery(query);
  req.url = fmt::format("{}/{}{}{}", flavour_.base_uri(), flavour_.version, route,
                        q.empty() ? "" : "?" + q);
  // A URL that does not parse makes no request: nothing is sent or counted.
  if (auto parsed = net::ParseURL(req.url); !parsed) {
    const Error& why = parsed.error().cause() ? *parsed.error().cause() : parsed.error();
    return Reply{std::nullopt,
                 Error::Wrap(fmt::format("parse {}: {}", gofmt::Quote(RedactUrlPassword(req.url)),
                                         why.message()),
                             why, "*url.Error")};
  }
  for (const auto& [k, v] : headers_) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  if (body) req.headers.emplace_back("Content-Encoding", "gzip");
  req.timeout = kTimeout;
  req.cancel = t_cancel;
  req.cancel_means_stopping = t_cancel_quiet;

  auto answer = net::DefaultTransport()->RoundTrip(req);
  // A request its caller gave up says nothing about the API.
  if (answer || !(req.cancel && req.cancel->Raised())) NoteOutcome(answer && answer->status < 500);
  Reply reply;
  if (flavour_.counted) {
    MutexLock lock(stats_mu_);
    ++request_count_;
    // Counted even when no answer came. Requests without a body add no route entry.
    if (sent > 0) bytes_sent_[RouteKey(route)] += sent;
  }
  if (!answer) {
    reply.error = answer.error();
    return reply;
  }
  net::Response& r = *answer;
  reply.response = ApiResponse{r.status, r.status_text, "HTTP/1.1", r.headers};
  // A redirect status without a Location header falls through to the plain status error below.
  if (IsRedirect(r.status) && !r.Header("Location").empty()) {
    std::string op(method);
    // Turns "GET" into "Get" for the error text.
    for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
    reply.error =
        Error(op + " " + gofmt::Quote(RedactUrlPassword(req.url)) + ": " + flavour_.redirect_error,
              "*url.Error");
    return reply;
  } else if (r.status > 299) {
    // No return here: an error answer's body is still decoded into dest, but a decoding failure
    // does not replace the status error.
    reply.error =
        flavour_.count_bytes_in_status
            ? Error(fmt::format("HTTP Status Code: {} [sending {} bytes]", r.status_text, sent))
            : Error("HTTP Status Code: " + r.status_text);
  }
  const std::string length = r.Header("Content-Length");
  bool consumed = false;
  if (dest && length != "0" && method != "HEAD") {
    consumed = true;
    const bool blank = r.body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank) {
      // A blank body is an error only if a positive length was announced: "\r\n" with
      // Content-Length 2 gives "EOF", while without that header it passes.
      if (!reply.error && !length.empty() && std::atoll(length.c_str()) > 0) {
        reply.error = Error("EOF");
      }
    } else if (auto decoded = (*dest)(r.body); !decoded && !reply.error) {
      reply.error = decoded.error();
    }
  }
  const log::Logger* logger = log_.load(std::memory_order_acquire);
  // Reached with a body that no destination read, on an otherwise successful call.
  if (!reply.error && !consumed && logger && !r.body.empty()) {
    std::string excerpt = r.body.substr(0, 50);
    for (char& c : excerpt) {
      if (c < 32 || c > 126) c = '.';
    }
    logger->Warnf("{} {} unexpected payload[{}] {}", method, route, r.body.size(),
                  gofmt::Quote(excerpt));
  }
  return reply;
}

void Client::NoteOutcome(bool answered) {
  if (answers_again_ == nullptr) return;
  // A stale read here is harmless to the count, as failed_ is checked again under the lock.
  if (answered && !failing_.load(std::memory_order_acquire)) return;
  uint64_t failed = 0;
  WallTime since;
  {
    MutexLock lock(outage_mu_);
    if (!answered) {
      // Only the first failure of a run sets the time; later ones just raise the count.
      if (failed_++ == 0) failing_since_ = clock_->Now();
      failing_.store(true, std::memory_order_release);
      return;
    }
    if (failed_ == 0) return;  // another request ended the run first
    failed = failed_;
    since = failing_since_;
    failed_ = 0;
    failing_.store(false, std::memory_order_release);
  }
  // Logged from copies after the lock is released, so other requests do not wait on the log.
  log::Printf("{}", log::RecoveryText(answers_again_, failed, "request", since));
}

Stats Client::GetStats() {
  MutexLock lock(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_per_route = bytes_sent_;
  for (const auto& [k, v] : bytes_sent_) s.bytes += v;
  return s;
}

Stats GetStats() {
  MutexLock lock(g_clients_mu);
  Stats total;
  for (Client* c : Clients()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    // Equal routes merge across clients: 10 and 5 bytes under "hosts" give 15.
    for (const auto& [k, v] : s.bytes_per_route) total.bytes_per_route[k] += v;
  }
  return total;
}

}  // namespace hx::api

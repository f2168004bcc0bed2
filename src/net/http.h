// The process's HTTP transport: one shared, connection-pooling HTTP/1.1
// client for every request the agent makes once its options are read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "net/dialer.h"

namespace hx::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overall time-out of the request, connecting and answer included; zero:
  // none; negative: refused.
  Duration timeout{0};
  // Raised by the caller to give up on the request; may be null.
  OneShot* cancel = nullptr;
  // `cancel` is raised only when the caller is stopping: a request it ends
  // was given up as a matter of course, logged at DEBUG level instead of
  // the cancellation warnings (a deadline still warns).
  bool cancel_means_stopping = false;
  // Answers larger than this fail (the rest is not read).
  size_t max_body = size_t{64} << 20;
};

struct Response {
  int status = 0;
  std::string status_text;  // "200 OK"
  Headers headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// Where a transport's connections go.
struct ProxyChoice {
  enum class Kind {
    kNone,         // direct
    kUrl,          // one HTTP(S) proxy for every request
    kEnvironment,  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY per request
    kDialer,       // every connection through `dialer` (SOCKS)
  };
  Kind kind = Kind::kNone;
  std::string url;                 // kUrl
  std::shared_ptr<Dialer> dialer;  // kDialer
  // Reads an environment variable; kEnvironment only (default: the process's).
  std::function<std::string(std::string_view)> getenv;
};

struct TransportSettings {
  Duration connect_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(15);
  Duration response_header_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(180);
  ProxyChoice proxy;
  // Accept any server certificate and host name.
  bool skip_verify = false;
  // Trust only the built-in root bundle instead of the system's.
  bool builtin_roots = false;
  // Extra roots in PEM form (tests), used in place of the system's.
  std::string ca_pem;
  // The loop that runs the transfers; null: the process's loop. A transport
  // on a loop of its own has its own connection cache there, and must be
  // destroyed while that loop runs (or on it).
  loop::Loop* loop = nullptr;
};

// Safe for concurrent use. Every transfer runs on one event loop, all of
// them on that loop's one HTTP client library handle, whose connection cache
// keeps at most kMaxIdleConnections connections, each for `idle_timeout`.
// New connections are opened by our dialers on threads of their own, so the
// loop never waits for a name lookup, a connect or a proxy's exchange.
// Redirects are never followed (the answer is returned). TLS 1.2 is the
// least version spoken, to servers and to an HTTPS proxy alike; verification
// settings and trusted roots apply to both. Every phase of a request
// (lookup, connect, a proxy's exchange, handshake, headers, body) ends at the
// earlier of its own limit, the request's time-out and the caller's
// cancellation. When a transport is destroyed its idle connections are shut
// down: a transport made in its place opens new ones.
class Transport {
 public:
  explicit Transport(TransportSettings settings, Clock& clock = RealClock());
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  using Done = std::function<void(Result<Response>)>;

  // Any thread: sends the request and calls `done` on the loop with the
  // whole answer or the error. `done` must not block. The request's
  // `cancel`, when set, must outlive the call of `done`.
  void Start(Request request, Done done);

  // Sends the request and waits for the whole answer. Errors read as Go's
  // client errors do: `Get "http://host/x": dial tcp ...: connection
  // refused`, with the failure underneath as the cause. Called on the
  // transport's loop thread it would wait for itself: it fails at once.
  Result<Response> RoundTrip(const Request& request);

  const TransportSettings& settings() const;

  // A copy with the same settings and verification as asked, and
  // connections of its own; this transport is never changed.
  std::shared_ptr<Transport> WithVerification(bool skip_verify) const;

  // Number of TCP connections this transport has opened (tests of reuse).
  size_t connections_opened() const;
  // Transfer handles the transport's loop has made so far, for all its
  // transports (they are kept for reuse).
  size_t transfer_handles_made() const;

  // The transport's connections, settings and loop; defined with the transport.
  struct Shared;

 private:
  Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

// Sets up the process transport from the "proxy-uri", "override-os-certs"
// and "skip-certs" options: "" direct, "auto" from the environment, an
// http(s) URL, a socks(5) URL. Errors: the URL's, "unknown scheme <s>", the
// SOCKS dialer's.
Result<> NetSetup(std::string_view proxy, bool override_os_certs, bool skip_certs);

// The process transport (library defaults before NetSetup).
std::shared_ptr<Transport> DefaultTransport();

// A transport for a caller that needs its own verification setting: a copy of
// `t` (or of the process transport when null) that skips verification
// exactly when asked. The source is never changed.
std::shared_ptr<Transport> GetRoundTripper(std::shared_ptr<Transport> t, bool skip_verify);

// A transport's pool keeps at most this many connections open (idle ones
// beyond it are closed, oldest first).
inline constexpr size_t kMaxIdleConnections = 64;
// An answer whose status line and headers together exceed this fails with
// "response header too long" (one header line is also limited to 100 KB).
// It stays below the HTTP library's own limit of 300 KB, so the error says
// what happened whichever limit is reached.
inline constexpr size_t kMaxResponseHeaderBytes = size_t{256} << 10;

// An answer that announced its length gets at least this much spare capacity
// past its body's end (for parsers that read whole blocks in place).
inline constexpr size_t kResponseBodySpare = 64;

// Requests through the process default client have this overall time-out.
inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(60);

}  // namespace hx::net

// The service API's request engine: one client per process, shared by every
// task; each call of the API goes through makeRequest.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "log/log.h"
#include "net/http.h"

namespace hx::api {

inline constexpr char kApiVersion[] = "v2";
inline constexpr char kClientVersion[] = "v0.2.4";
inline constexpr char kUserAgent[] = "halvex-es-api-client/v0.2.4";
inline constexpr Duration kTimeout = std::chrono::seconds(60);

// Everything before the version segment of every request URL.
void SetBaseURI(std::string uri);
std::string BaseURI();

// The HTTP answer of a call; its body has been read and closed.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Proto = "HTTP/1.1";
  net::Headers Header;
};

// What a call gives: the answer (also with an error status) and the error.
struct Reply {
  std::optional<ApiResponse> response;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Reads a JSON answer into the caller's record.
using Destination = std::function<Result<>(std::string_view json)>;

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_per_route;
};

// What sets an engine apart: the API client or the security gateway's.
struct Flavour {
  std::function<std::string()> base_uri;
  std::string version;
  std::string user_agent;
  std::string redirect_error;  // "api-client does not follow HTTP redirects"
  bool count_bytes_in_status = true;
  bool counted = true;
};

class Client {
 public:
  // A client with the token; listed for the process-wide statistics while it
  // lives. `clock` dates the outages it reports.
  explicit Client(std::string token, Clock& clock = RealClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The settings below may change while other threads make requests; a
  // request already under way may still go by the setting it started with.

  // Dry run: writes are answered "200 OK" here and never sent.
  void SetReadOnly(bool read_only) { read_only_.store(read_only, std::memory_order_relaxed); }
  // Where unexpected answers are reported; null: nowhere. The logger must
  // outlive every request that may have read it, not only this call.
  void SetLogger(const log::Logger* logger) { log_.store(logger, std::memory_order_release); }

  // The one request operation. `route` begins with "/" and may hold a
  // query; `query` is encoded in the order of its names; `body` is JSON text
  // (sent gzip-compressed) or absent; `dest` reads a JSON answer.
  //
  // A request that gets no answer (not counting one its caller gave up) or
  // a 5xx answer is a failed one; the first answer below 500 after failed
  // requests logs one INFO line: "service API answers again after 3 failed
  // requests since <when the first of them failed>".
  Reply makeRequest(std::string_view method, std::string_view route,
                    const std::map<std::string, std::string>& query,
                    const std::optional<std::string>& body, const Destination* dest);

  Stats GetStats();

 protected:
  Client(std::string token, Flavour flavour);

 private:
  friend Stats GetStats();

  // Counts a failed request, or ends a run of them (see makeRequest).
  void NoteOutcome(bool answered);

  const Flavour flavour_;
  // Holds the token, so it never leaves the client.
  const std::map<std::string, std::string> headers_;
  std::atomic<bool> read_only_{false};
  std::atomic<const log::Logger*> log_{nullptr};
  Mutex stats_mu_;
  uint64_t request_count_ GUARDED_BY(stats_mu_) = 0;
  std::map<std::string, uint64_t> bytes_sent_ GUARDED_BY(stats_mu_);

  // The run of failed requests. `failing_` lets an answered request, the
  // usual case, pass with one atomic load.
  const char* answers_again_ = nullptr;  // the recovery line's start; null: no line
  Clock* clock_ = &RealClock();
  std::atomic<bool> failing_{false};
  Mutex outage_mu_;
  uint64_t failed_ GUARDED_BY(outage_mu_) = 0;
  WallTime failing_since_ GUARDED_BY(outage_mu_);
};

// While one lives, the requests its thread makes through any client are
// given up when `cancel` is raised ("context canceled"), so that a task
// blocked in an API call can be stopped. Scopes nest; the innermost counts.
// A quiet scope's cancel means the agent is stopping: a call it gives up is
// no failure, and the transport notes it at DEBUG instead of warning.
class CancelScope {
 public:
  enum class Cancel { kWarned, kQuiet };
  explicit CancelScope(OneShot* cancel, Cancel kind = Cancel::kWarned);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  OneShot* previous_;
  bool previous_quiet_;
};

// The statistics summed over every client of the process.
Stats GetStats();

// The key a route's bytes are counted under: "hosts" for "/hosts/12/...",
// "_" for "/" and "".
std::string RouteKey(std::string_view route);

// The body compressed with gzip at the default level.
Result<std::string> Gzip(std::string_view data);

// The query parameters encoded in the order of their names ("a=1&b=x+y").
std::string EncodeQuery(const std::map<std::string, std::string>& query);

}  // namespace hx::api

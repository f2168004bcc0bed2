#include "agent/config_fetch.h"

#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <string_view>

#include "gofmt/gofmt.h"
#include "log/log.h"

namespace hx::agent {
namespace {

bool MendableErrno(int64_t err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The transfer library's codes for a connection that failed, was cut, or
// timed out.
bool MendableTransfer(int64_t code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

bool MendableError(const Error& e) {
  const std::string& kind = e.kind();
  if (e.code() && (kind == "*os.SyscallError" || kind == "syscall.Errno")) return MendableErrno(*e.code());
  if (e.code() && kind == "*curl.Error") return MendableTransfer(*e.code());
  // Time-outs: the request's own deadline, the dial's, the handshake's, the
  // wait for the answer's headers.
  if (kind == "context.deadlineExceededError" || kind == "*poll.DeadlineExceededError" ||
      kind == "*http.tlsHandshakeTimeoutError") {
    return true;
  }
  if (kind == "*http.httpError" && e.message().find("timeout") != std::string::npos) return true;
  // A handshake cut short (reset or closed): a terminator in front of the
  // service with nothing behind it yet, say. A certificate that does not
  // verify has a kind of its own and is not retried.
  if (kind == "*net.OpError" && e.message().starts_with("tls: handshake failure:")) return true;
  // A lookup that timed out or that the resolver says may work later (the
  // name server not reachable yet at boot).
  if (kind == "*net.DNSError" && (e.message().ends_with(": i/o timeout") ||
                                  e.message().ends_with(": temporary failure in name resolution"))) {
    return true;
  }
  return false;
}

}  // namespace

bool Mendable(const api::Reply& reply) {
  if (reply.ok()) return false;
  if (reply.response) {
    const int status = reply.response->StatusCode;
    return status >= 500 || status == 429;
  }
  for (const Error* e = &*reply.error; e != nullptr; e = e->cause()) {
    if (MendableError(*e)) return true;
  }
  return false;
}

FetchResult FetchConfig(const ConfigFetch& fetch, Clock& clock, backoff::Random& random, OneShot& stop,
                        const FetchPolicy& policy) {
  FetchResult out;
  const MonoTime deadline = AddSaturating(clock.Mono(), policy.limit);
  for (;;) {
    if (stop.Raised()) {
      out.outcome = FetchResult::Outcome::kStopped;
      return out;
    }
    std::pair<api::StringMap, api::Reply> got;
    {
      // A stop gives the attempt up; that is no failure of the service.
      api::CancelScope scope(&stop, api::CancelScope::Cancel::kQuiet);
      got = fetch();
    }
    const int k = out.attempts++;
    out.reply = std::move(got.second);
    if (stop.Raised()) {
      out.outcome = FetchResult::Outcome::kStopped;
      return out;
    }
    if (out.reply.ok()) {
      out.outcome = FetchResult::Outcome::kFetched;
      out.values = std::move(got.first);
      return out;
    }
    if (!Mendable(out.reply)) return out;
    const Duration wait = backoff::FullJitter(random, k, policy.base, policy.cap);
    const MonoTime next = AddSaturating(clock.Mono(), wait);
    if (next > deadline) return out;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(clock.Now() + wait);
    log::Warnf("failed to get config from the API: {}; next attempt in {}, at {}",
               out.reply.error->message(), gofmt::Duration(ms), gofmt::Time(at, true));
    if (stop.WaitUntil(clock, next)) {
      out.outcome = FetchResult::Outcome::kStopped;
      return out;
    }
  }
}

}  // namespace hx::agent

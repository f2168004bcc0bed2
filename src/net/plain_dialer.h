// Direct TCP connections with a connect time-out and TCP keep-alive.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "core/one_shot.h"
#include "net/dialer.h"

namespace hx::net {

// The connect time-out of every connection the agent opens.
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(30);

// The keep-alive period of a connection opened with `connect_timeout`: three
// quarters of it (22.5 s for 30 s); 15 s when the time-out is zero.
std::chrono::nanoseconds KeepAlivePeriod(std::chrono::nanoseconds connect_timeout);

// Opens one TCP connection to `address` ("host:port") on `network` ("tcp",
// "tcp4" or "tcp6"). The host is resolved by the system resolver and its
// addresses are tried in order within `connect_timeout` (zero: no limit),
// each getting a fair share of what is left. The context (optional) bounds
// lookup and connect further: its deadline and its cancellation end them. The connection is
// blocking, with TCP keep-alive on at KeepAlivePeriod(connect_timeout) in whole seconds (at least
// 1). `rw_timeout` is only reported: the connection is returned as dialled.
//
// Errors are of kind "*net.OpError" ("dial tcp 127.0.0.1:1: connect:
// connection refused", "dial tcp: lookup nosuch.invalid: no such host") and
// carry what failed as cause: "*os.SyscallError" (code: the errno) for a
// refused or failed connect, "*net.DNSError" for name resolution,
// "*poll.DeadlineExceededError" for the time-out. A failure is logged at
// debug level as "Dial(<context given>, <network>, <address>, <connect
// timeout>, <rw timeout>) failed: <error>".
Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                  std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds rw_timeout);

// The process's plain dialer: Dial with its connect time-out and no
// read/write time-out, bounded further by the caller's context.
class PlainDialer final : public Dialer {
 public:
  explicit PlainDialer(std::chrono::nanoseconds connect_timeout = kConnectTimeout)
      : connect_timeout_(connect_timeout) {}
  using Dialer::Dial;
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext& ctx) override;
  std::chrono::nanoseconds connect_timeout() const { return connect_timeout_; }

 private:
  const std::chrono::nanoseconds connect_timeout_;
};

}  // namespace hx::net

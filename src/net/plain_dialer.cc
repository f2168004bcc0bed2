/*
 * Opens a TCP connection by resolving the host and then trying its addresses one after another
 * under a single deadline. Dial hands over to DialTCP, which checks the network and splits the
 * address, calls LookupHost and runs ConnectOne for one address at a time. ConnectOne starts a
 * non-blocking connect and leaves the waiting to WaitConnected. Failures travel back as Error
 * values wrapped by OpError, and the outer Dial logs the final one.
 */
#include "net/plain_dialer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "gofmt/gofmt.h"
#include "log/log.h"
#include "net/address.h"
#include "net/resolver.h"

namespace hx::net {

namespace {

using std::chrono::nanoseconds;

// How often a pending connect looks at its cancellation signal.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// No address gets less than this of the time left, unless less is left.
constexpr auto kSaneMinimum = std::chrono::seconds(2);

Error OpError(std::string_view network, std::string_view addr, Error cause) {
  // The text is built before `cause` is moved from, because it quotes the cause's message.
  std::string message = addr.empty()
                            ? fmt::format("dial {}: {}", network, cause.message())
                            : fmt::format("dial {} {}: {}", network, addr, cause.message());
  return Error::Wrap(std::move(message), std::move(cause), "*net.OpError");
}

Error SyscallError(std::string_view call, int err) {
  // The bare errno text becomes the cause of the call's own error, and both levels carry the
  // number as their code.
  return Error(fmt::format("{}: {}", call, ErrnoText(err)), "*os.SyscallError", err,
               std::make_shared<const Error>(ErrnoText(err), "syscall.Errno", err));
}

Error Canceled() { return Error("operation was canceled"); }
Error Timeout() { return Error("i/o timeout", "*poll.DeadlineExceededError"); }

MonoTime Now() { return std::chrono::steady_clock::now(); }

// Waits for the non-blocking connect of `fd` to finish by `deadline`.
Result<> WaitConnected(int fd, MonoTime deadline, OneShot* cancel) {
  // Cancellation and deadline are checked again on every pass, so an interrupted or expired poll
  // only has to loop.
  for (;;) {
    if (cancel && cancel->Raised()) return Fail(Canceled());
    const nanoseconds left = deadline - Now();
    if (left <= nanoseconds::zero()) return Fail(Timeout());
    int wait_ms = CeilMillisClamped(left);
    // poll watches the socket alone and would not wake when the signal is raised, so with a signal
    // it sleeps 20 ms at most, even with 30 s left.
    if (cancel) wait_ms = std::min(wait_ms, static_cast<int>(kCancelPoll.count()));
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("poll", errno));
    }
    if (n == 0) continue;
    // A wake-up only says that the connect has ended; SO_ERROR tells how, with 0 meaning
    // connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(SyscallError("connect", err));
    return {};
  }
}

void SetKeepAlive(int fd, nanoseconds period) {
  int on = 1;
  // The cast drops the fraction: 22.5 s becomes 22. A period of 0.75 s becomes 0 and is raised to
  // 1.
  int secs = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(period).count(), 1, 32767));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<Conn> ConnectOne(const addrinfo* ai, MonoTime deadline, OneShot* cancel,
                        nanoseconds keep_alive) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  Conn conn(fd);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // An interrupted connect carries on in the kernel, so EINTR is waited out like EINPROGRESS
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return Fail(SyscallError("connect", errno));
    if (auto r = WaitConnected(fd, deadline, cancel); !r) return Fail(r.error());
  }
  // Non-blocking mode was needed only to put a limit on the connect; the other flags are kept.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SetKeepAlive(fd, keep_alive);
  return conn;
}

Result<Conn> DialTCP(const DialContext& ctx, std::string_view network, std::string_view address,
                     nanoseconds connect_timeout) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return Fail(OpError(
        network, "", Error(fmt::format("unknown network {}", network), "net.UnknownNetworkError")));
  }
  auto split = SplitHostPort(address);
  if (!split) return Fail(OpError(network, "", split.error()));
  const auto& [host, port] = *split;

  // One deadline over lookup and connect: the connect time-out's or the
  // caller's, whichever comes first.
  DialContext bounded = ctx;
  // A zero or negative time-out adds no limit, which leaves the caller's deadline, if there is
  // one.
  if (connect_timeout > nanoseconds::zero()) {
    bounded.deadline = ctx.Earlier(AddSaturating(Now(), connect_timeout));
  }
  // Checked before the lookup, so a signal that is already raised costs no name query. The error
  // quotes the address as the caller wrote it.
  if (ctx.Cancelled()) return Fail(OpError(network, address, Canceled()));

  auto list = LookupHost(host, port, family, bounded);
  if (!list) return Fail(OpError(network, "", list.error()));
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) addrs.push_back(ai);

  // Taken from the configured time-out, not from the time left, so a slow lookup does not shorten
  // the period.
  const nanoseconds keep_alive = KeepAlivePeriod(connect_timeout);
  // Without a deadline the largest time point stands in, so WaitConnected and the check after each
  // attempt need no special case.
  const MonoTime deadline = bounded.deadline.value_or(MonoTime::max());
  std::optional<Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* ai = addrs[i];
    MonoTime attempt_deadline = deadline;
    if (bounded.deadline) {
      const MonoTime now = Now();
      auto left = deadline - now;
      // Time an address leaves unused goes to those after it: with 30 s left and three addresses
      // the first gets 10 s, and if it fails at once the second gets about 15 s.
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      // With 3 s left for three addresses the share of 1 s is raised to 2 s; with 1.5 s left the
      // address gets all of it.
      if (share < kSaneMinimum) share = left < kSaneMinimum ? left : kSaneMinimum;
      attempt_deadline = now + share;
    }
    auto conn = ConnectOne(ai, attempt_deadline, ctx.cancel, keep_alive);
    if (conn) return conn;
    Error err = OpError(network, SockaddrString(ai->ai_addr), conn.error());
    // The first address's error is the one returned, even if later addresses fail in another way.
    if (!first) first = std::move(err);
    if (ctx.Cancelled()) break;
    if (Now() >= deadline) break;
  }
  // Reached only when the lookup gave an empty list, since any failed attempt sets `first`.
  if (!first) {
    first =
        OpError(network, "",
                Error(fmt::format("lookup {}: no suitable address found", host), "*net.DNSError"));
  }
  return Fail(std::move(*first));
}

}  // namespace

nanoseconds KeepAlivePeriod(nanoseconds connect_timeout) {
  if (connect_timeout <= nanoseconds::zero()) return std::chrono::seconds(15);
  return connect_timeout * 3 / 4;
}

Result<Conn> Dial(const DialContext* ctx, std::string_view network, std::string_view address,
                  nanoseconds connect_timeout, nanoseconds rw_timeout) {
  auto conn = DialTCP(ctx ? *ctx : DialContext{}, network, address, connect_timeout);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", ctx != nullptr, network, address,
                gofmt::Duration(connect_timeout), gofmt::Duration(rw_timeout),
                conn.error().message());
  }
  return conn;
}

Result<Conn> PlainDialer::Dial(std::string_view network, std::string_view address,
                               const DialContext& ctx) {
  // A context with neither deadline nor signal is passed as null. It dials the same way, but the
  // log line then starts with "false".
  const bool bounded = ctx.deadline || ctx.cancel;
  return net::Dial(bounded ? &ctx : nullptr, network, address, connect_timeout_,
                   nanoseconds::zero());
}

}  // namespace hx::net

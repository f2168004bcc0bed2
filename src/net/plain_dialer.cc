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

namespace hx::net {

namespace {

using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// How often a pending connect looks at its cancellation signal.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// No address gets less than this of the time left, unless less is left.
constexpr auto kSaneMinimum = std::chrono::seconds(2);

Error OpError(std::string_view network, std::string_view addr, Error cause) {
  std::string message = addr.empty()
                            ? fmt::format("dial {}: {}", network, cause.message())
                            : fmt::format("dial {} {}: {}", network, addr, cause.message());
  return Error::Wrap(std::move(message), std::move(cause), "*net.OpError");
}

Error SyscallError(std::string_view call, int err) {
  return Error(fmt::format("{}: {}", call, ErrnoText(err)), "*os.SyscallError", err,
               std::make_shared<const Error>(ErrnoText(err), "syscall.Errno", err));
}

Error Canceled() { return Error("operation was canceled"); }
Error Timeout() { return Error("i/o timeout", "*poll.DeadlineExceededError"); }

Error DNSError(std::string_view name, std::string_view err) {
  return Error(fmt::format("lookup {}: {}", name, err), "*net.DNSError");
}

// Waits for the non-blocking connect of `fd` to finish.
Result<> WaitConnected(int fd, std::optional<SteadyTime> deadline, OneShot* cancel) {
  for (;;) {
    if (cancel && cancel->Raised()) return Fail(Canceled());
    int wait_ms = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= nanoseconds::zero()) return Fail(Timeout());
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (cancel) {
      int slice = static_cast<int>(kCancelPoll.count());
      wait_ms = wait_ms < 0 ? slice : std::min(wait_ms, slice);
    }
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("poll", errno));
    }
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(SyscallError("connect", err));
    return {};
  }
}

void SetKeepAlive(int fd, nanoseconds period) {
  int on = 1;
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

Result<Conn> ConnectOne(const addrinfo* ai, std::optional<SteadyTime> deadline, OneShot* cancel,
                        nanoseconds keep_alive) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  Conn conn(fd);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Fail(SyscallError("connect", errno));
    if (auto r = WaitConnected(fd, deadline, cancel); !r) return Fail(r.error());
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  SetKeepAlive(fd, keep_alive);
  return conn;
}

Result<Conn> DialTCP(OneShot* cancel, std::string_view network, std::string_view address,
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

  std::optional<SteadyTime> deadline;
  if (connect_timeout > nanoseconds::zero()) {
    deadline = std::chrono::steady_clock::now() + connect_timeout;
  }
  if (cancel && cancel->Raised()) return Fail(OpError(network, address, Canceled()));

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SERVICE) {
      return Fail(
          OpError(network, "", DNSError(fmt::format("{}/{}", network, port), "unknown port")));
    }
    std::string text;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY) {
      text = "no such host";
    } else if (rc == EAI_SYSTEM) {
      text = ErrnoText(errno);
    } else {
      text = gai_strerror(rc);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    }
    return Fail(OpError(network, "", DNSError(host, text)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) addrs.push_back(ai);

  const nanoseconds keep_alive = KeepAlivePeriod(connect_timeout);
  std::optional<Error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* ai = addrs[i];
    std::optional<SteadyTime> attempt_deadline = deadline;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      if (share < kSaneMinimum) share = left < kSaneMinimum ? left : kSaneMinimum;
      attempt_deadline = std::chrono::steady_clock::now() + share;
    }
    auto conn = ConnectOne(ai, attempt_deadline, cancel, keep_alive);
    if (conn) return conn;
    Error err = OpError(network, SockaddrString(ai->ai_addr), conn.error());
    if (!first) first = std::move(err);
    if (cancel && cancel->Raised()) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
  }
  if (!first) first = OpError(network, "", DNSError(host, "no suitable address found"));
  return Fail(std::move(*first));
}

}  // namespace

nanoseconds KeepAlivePeriod(nanoseconds connect_timeout) {
  if (connect_timeout <= nanoseconds::zero()) return std::chrono::seconds(15);
  return connect_timeout * 3 / 4;
}

Result<Conn> Dial(OneShot* cancel, std::string_view network, std::string_view address,
                  nanoseconds connect_timeout, nanoseconds rw_timeout) {
  auto conn = DialTCP(cancel, network, address, connect_timeout);
  if (!conn) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", cancel != nullptr, network, address,
                gofmt::Duration(connect_timeout), gofmt::Duration(rw_timeout),
                conn.error().message());
  }
  return conn;
}

Result<Conn> PlainDialer::Dial(std::string_view network, std::string_view address) {
  return net::Dial(nullptr, network, address, connect_timeout_, nanoseconds::zero());
}

}  // namespace hx::net

/*
 * Opens a TCP tunnel through a SOCKS5 proxy. Dial gets a connection to the proxy from the forward
 * dialer, and Handshake then runs the greeting, the optional username/password step and the
 * connect request on its descriptor, in that fixed order. Once Handshake succeeds, the same
 * connection is handed to the caller as the tunnel. Reads and writes go through ReadFull and
 * WriteAll, which wait in WaitReady, so a single deadline and a single cancellation signal bound
 * the whole exchange.
 */
#include "net/proxy/socks5.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "net/address.h"

namespace hx::net::proxy {

namespace {

// How often a wait on the proxy looks at the caller's cancellation.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

// Indexed by the code in the connect reply. Code 0 is success and is never looked up; its empty
// entry keeps the others in place, so that code 5 gives "connection refused".
constexpr std::array<std::string_view, 9> kReplyTexts = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// The text of a failed read or write on a connection, as the proxy's
// messages quote it: "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout".
std::string OpText(std::string_view op, int fd, std::string_view err) {
  return fmt::format("{} tcp {}->{}: {}", op, LocalAddrString(fd), RemoteAddrString(fd), err);
}

// The end of the exchange: its deadline and the caller's cancellation.
struct Limits {
  // An absolute time, so a proxy that trickles out single bytes cannot stretch the exchange.
  MonoTime deadline;
  // May be null; the wait then runs towards the deadline without being cut into slices.
  OneShot* cancel;
};

// Waits until `fd` is ready for `events`, the deadline passes or the caller
// cancels; the error text on failure.
Result<> WaitReady(int fd, short events, const Limits& lim, std::string_view op) {
  for (;;) {
    // Looked at before the deadline, so when both have struck the error says canceled.
    if (lim.cancel && lim.cancel->Raised()) return Fail(OpText(op, fd, "operation was canceled"));
    auto left = lim.deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return Fail(OpText(op, fd, "i/o timeout"));
    int wait_ms = CeilMillisClamped(left);
    // poll cannot see the cancellation, so the wait is cut up: with 5 s left, a cancel is noticed
    // after about 20 ms instead of 5 s.
    if (lim.cancel) wait_ms = std::min(wait_ms, static_cast<int>(kCancelPoll.count()));
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait_ms);
    // An interrupted poll and a slice that ran out (n == 0) both go round again, where the time
    // left is worked out afresh.
    if (n < 0 && errno != EINTR) return Fail(OpText(op, fd, ErrnoText(errno)));
    // Also reached on a hang-up or socket error; the caller's recv or send then reports what
    // happened.
    if (n > 0) return {};
  }
}

// Reads exactly `out.size()` bytes: "EOF" when nothing came before the end of
// the stream, "unexpected EOF" when part of it did.
Result<> ReadFull(int fd, std::span<uint8_t> out, const Limits& deadline) {
  size_t got = 0;
  // An empty span succeeds without waiting, which is what a bound domain name of length 0 needs.
  while (got < out.size()) {
    if (auto r = WaitReady(fd, POLLIN, deadline, "read"); !r) return r;
    // Must not block even if the readiness has gone again, since only WaitReady knows the
    // deadline.
    ssize_t n = recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(OpText("read", fd, ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

// Sends all of `data`, going on after a short write from where it stopped.
Result<> WriteAll(int fd, std::span<const uint8_t> data, const Limits& deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto r = WaitReady(fd, POLLOUT, deadline, "write"); !r) return r;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
    // would end the process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(OpText("write", fd, ErrnoText(errno)));
    }
    sent += static_cast<size_t>(n);
  }
  return {};
}

void Append(std::vector<uint8_t>& buf, std::string_view s) {
  buf.insert(buf.end(), s.begin(), s.end());
}

}  // namespace

// A null `auth` is stored as an empty user, so credentials with an empty user name count as none.
Socks5::Socks5(std::string addr, const Auth* auth, std::shared_ptr<Dialer> forward,
               std::chrono::nanoseconds io_timeout)
    : user_(auth ? auth->User : ""),
      password_(auth ? auth->Password : ""),
      addr_(std::move(addr)),
      forward_(std::move(forward)),
      io_timeout_(io_timeout) {}

Result<Conn> Socks5::Dial(std::string_view network, std::string_view address,
                          const DialContext& ctx) {
  // Refused before anything is dialled.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  // The requested network is only checked, not passed on: the proxy is reached over "tcp" even for
  // "tcp6". An error of the forward dialer is returned unchanged.
  auto conn = forward_->Dial(network_, addr_, ctx);
  if (!conn) return conn;
  // On failure `conn` goes out of scope and closes the connection to the proxy.
  if (auto r = Handshake(conn->fd(), address, ctx); !r) return Fail(r.error());
  return conn;
}

Result<> Socks5::Handshake(int fd, std::string_view address, const DialContext& ctx) {
  // The clock starts here, so the time spent reaching the proxy does not count against
  // io_timeout_.
  const Limits deadline{ctx.Earlier(AddSaturating(std::chrono::steady_clock::now(), io_timeout_)),
                        ctx.cancel};
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  // Read as a signed decimal number, so "-1" is out of range rather than malformed.
  int64_t port = 0;
  {
    std::string_view p = port_text;
    // from_chars accepts a minus but no plus, so "+80" has its plus dropped and reads as 80.
    if (p.starts_with('+')) p.remove_prefix(1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole text must be used up: "80x" stops at the x and fails. A number too big for 64 bits
    // sets `ec` and gets the same message.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
      return Fail("proxy: failed to parse port number: " + port_text);
    }
  }
  if (port < 1 || port > 65535) return Fail("proxy: port number out of range: " + port_text);

  std::vector<uint8_t> buf = {5};
  // Each length travels as one byte, so longer credentials are not offered at all. An empty
  // password is fine, an empty user is not.
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf.insert(buf.end(), {2, 0, 2});
  } else {
    buf.insert(buf.end(), {1, 0});
  }
  if (auto r = WriteAll(fd, buf, deadline); !r) {
    return Fail(fmt::format("proxy: failed to write greeting to SOCKS5 proxy at {}: {}", addr_,
                            r.error().message()));
  }
  std::array<uint8_t, 4> reply{};
  if (auto r = ReadFull(fd, std::span(reply).first(2), deadline); !r) {
    return Fail(fmt::format("proxy: failed to read greeting from SOCKS5 proxy at {}: {}", addr_,
                            r.error().message()));
  }
  if (reply[0] != 5) {
    return Fail(
        fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, reply[0]));
  }
  // 0xff means the proxy accepts none of the offered methods.
  if (reply[1] == 0xff) {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
  }
  // `buf` still holds the greeting: 5,2,0,2 with the password method, 5,1,0 without. This has to
  // be worked out before `buf` is reused below.
  const bool offered_password = buf.size() == 4;
  // Without this check an unoffered method 2 could lead to sending a 256-byte user, whose length
  // byte would wrap to 0.
  if (reply[1] != 0 && !(reply[1] == 2 && offered_password)) {
    return Fail(fmt::format(
        "proxy: SOCKS5 proxy at {} chose authentication method {}, which was not offered", addr_,
        reply[1]));
  }
  if (reply[1] == 2) {
    // This step has its own version number, 1. User "u" with an empty password becomes 01 01 75
    // 00.
    buf = {1, static_cast<uint8_t>(user_.size())};
    Append(buf, user_);
    buf.push_back(static_cast<uint8_t>(password_.size()));
    Append(buf, password_);
    if (auto r = WriteAll(fd, buf, deadline); !r) {
      return Fail(
          fmt::format("proxy: failed to write authentication request to SOCKS5 proxy at {}: {}",
                      addr_, r.error().message()));
    }
    if (auto r = ReadFull(fd, std::span(reply).first(2), deadline); !r) {
      return Fail(
          fmt::format("proxy: failed to read authentication reply from SOCKS5 proxy at {}: {}",
                      addr_, r.error().message()));
    }
    if (reply[1] != 0) {
      return Fail(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
    }
  }

  // Version 5, command 1 (connect) and a reserved zero; the address type, address and port follow.
  buf = {5, 1, 0};
  if (auto ip = IP::Parse(host)) {
    buf.push_back(ip->is_v4() ? 1 : 4);
    buf.insert(buf.end(), ip->bytes().begin(), ip->bytes().end());
  } else {
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host);
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    Append(buf, host);
  }
  // The port goes high byte first: 443 is sent as 01 bb.
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto r = WriteAll(fd, buf, deadline); !r) {
    return Fail(fmt::format("proxy: failed to write connect request to SOCKS5 proxy at {}: {}",
                            addr_, r.error().message()));
  }
  // Only the fixed part: version, reply code, reserved byte and address type. How much follows
  // depends on the type.
  if (auto r = ReadFull(fd, reply, deadline); !r) {
    return Fail(fmt::format("proxy: failed to read connect reply from SOCKS5 proxy at {}: {}",
                            addr_, r.error().message()));
  }
  if (reply[1] != 0) {
    std::string_view text = reply[1] < kReplyTexts.size() ? kReplyTexts[reply[1]] : "unknown error";
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, text));
  }

  size_t bytes = 0;
  switch (reply[3]) {
    case 1:
      bytes = 4;
      break;
    case 4:
      bytes = 16;
      break;
    case 3: {
      std::array<uint8_t, 1> len{};
      if (auto r = ReadFull(fd, len, deadline); !r) {
        return Fail(fmt::format("proxy: failed to read domain length from SOCKS5 proxy at {}: {}",
                                addr_, r.error().message()));
      }
      bytes = len[0];
      break;
    }
    default:
      return Fail(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                              reply[3], addr_));
  }
  // The bound address and port are read only to be dropped. Left in the socket, they would reach
  // the caller as the first bytes of the tunnel.
  std::vector<uint8_t> bound(bytes);
  if (auto r = ReadFull(fd, bound, deadline); !r) {
    return Fail(fmt::format("proxy: failed to read address from SOCKS5 proxy at {}: {}", addr_,
                            r.error().message()));
  }
  std::array<uint8_t, 2> bound_port{};
  if (auto r = ReadFull(fd, bound_port, deadline); !r) {
    return Fail(fmt::format("proxy: failed to read port from SOCKS5 proxy at {}: {}", addr_,
                            r.error().message()));
  }
  return {};
}

}  // namespace hx::net::proxy

#include "aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/strings.h"

namespace hx::aggregator {
namespace {

std::atomic<uint64_t> send_calls{0};

// The most datagrams one sendmmsg takes.
constexpr size_t kMaxBatch = 1024;

// Splits "host:port" or "[v6]:port" the way addresses are written. An
// address given as a URL shows no password in the errors.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("address " + RedactUrlPassword(address) + ": " + std::string(why),
                      "*net.AddrError"));
  };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::string AddrText(const sockaddr_storage& sa) {
  // The "?" remains if the conversion fails. The buffer is sized for IPv6 text, which is longer
  // than IPv4.
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A UDP socket connected to the destination resolved at creation, sending
// every Write as one datagram. Being connected, it learns of the ICMP "port
// unreachable" answers to earlier datagrams: the next send fails with
// "connection refused", so an aggregator that does not listen is seen.
class UdpClient final : public Client {
 public:
  UdpClient(int fd, std::string local, std::string dst)
      : fd_(fd), addr_text_(std::move(local) + "->" + std::move(dst)) {}
  ~UdpClient() override { (void)Close(); }

  Result<> Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0)
      return Fail(Error("close udp " + addr_text_ + ": " + ErrnoText(errno), "*net.OpError"));
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  // A refusal is news of an earlier datagram; this one was not sent. It is
  // sent again once, so that the refusal costs no datagram of its own (an
  // aggregator that has just come back gets it), and the Write still fails
  // with the refusal, which is what the caller needs to hear.
  Result<size_t> Write(std::string_view bytes) override {
    if (fd_ < 0)
      return Fail(
          Error("write udp " + addr_text_ + ": use of closed network connection", "*net.OpError"));
    int err = Send(bytes);
    if (err == 0) return bytes.size();
    if (err == ECONNREFUSED) (void)Send(bytes);
    return Fail(WriteError(err));
  }

  // All of them in one sendmmsg while none fails. A failure stops a batch at
  // the failed datagram: the call is made again from there (a refusal, news
  // of an earlier datagram, sends the refused one once more) or from the one
  // after it.
  size_t WriteEach(std::span<const std::string_view> datagrams, WriteFailure* first,
                   std::vector<size_t>* failed) override {
    if (fd_ < 0) return Client::WriteEach(datagrams, first, failed);
    const size_t n = datagrams.size();
    if (iov_.size() < n) {
      iov_.resize(n);
      msgs_.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
      iov_[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    size_t failures = 0;
    bool resent = false;  // datagram i was refused once already
    for (size_t i = 0; i < n;) {
      const unsigned batch = static_cast<unsigned>(std::min(n - i, kMaxBatch));
      send_calls.fetch_add(1, std::memory_order_relaxed);
      const int sent = ::sendmmsg(fd_, &msgs_[i], batch, MSG_NOSIGNAL);
      if (sent > 0) {
        i += static_cast<size_t>(sent);
        resent = false;
        continue;
      }
      const int err = sent < 0 ? errno : EAGAIN;
      if (err == EINTR) continue;
      if (!resent) {
        if (failures++ == 0 && first) *first = {i, 0, WriteError(err)};
        if (failed) failed->push_back(i);
        if (err == ECONNREFUSED) {
          resent = true;
          continue;
        }
      }
      ++i;
      resent = false;
    }
    return failures;
  }

 private:
  Error WriteError(int err) const {
    return Error("write udp " + addr_text_ + ": write: " + ErrnoText(err), "*net.OpError");
  }

  // 0 when the datagram went, else the errno.
  int Send(std::string_view bytes) {
    for (;;) {
      send_calls.fetch_add(1, std::memory_order_relaxed);
      if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int fd_;
  const std::string addr_text_;  // "127.0.0.1:40312->127.0.0.1:8034"
  // Reused by every WriteEach.
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

Result<std::unique_ptr<Client>> NewUdpClient(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SERVICE                   ? "unknown port"
                                                            : gai_strerror(rc);
    if (rc == EAI_SERVICE) {
      return Fail(Error("address " + RedactUrlPassword(address) + ": " + why, "*net.AddrError"));
    }
    return Fail(Error("lookup " + RedactUrlPassword(host.empty() ? address : host) + ": " + why,
                      "*net.DNSError"));
  }
  // Prefer an IPv4 address for plain "udp", as the resolver's first choice
  // may be either family.
  const addrinfo* pick = res;
  if (hints.ai_family == AF_UNSPEC) {
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
  }
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t dst_len = pick->ai_addrlen;
  int family = pick->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail(Error("listen " + std::string(network) + ": " + ErrnoText(errno), "*net.OpError"));
  }
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error("listen " + std::string(network) + ": " + ErrnoText(err), "*net.OpError"));
  }
  // Connected to what was resolved now: a client resolves its address once,
  // so a fresh resolution always comes with a fresh, freshly connected socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), dst_len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(
        Error("dial " + std::string(network) + " " + AddrText(dst) + ": connect: " + ErrnoText(err),
              "*net.OpError"));
  }
  local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) local = {};
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(fd, AddrText(local), AddrText(dst)));
}

}  // namespace

size_t Client::WriteEach(std::span<const std::string_view> datagrams, WriteFailure* first,
                         std::vector<size_t>* failed) {
  size_t failures = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    Result<size_t> written = Write(datagrams[i]);
    if (written && *written >= datagrams[i].size()) continue;
    if (failed) failed->push_back(i);
    if (failures++ == 0 && first) {
      *first = {i, written ? *written : 0,
                written ? std::nullopt : std::optional<Error>(std::move(written.error()))};
    }
  }
  return failures;
}

uint64_t SendSystemCalls() { return send_calls.load(std::memory_order_relaxed); }

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "unix") return Fail(Error(kSocketTypeNotSupported, "*errors.errorString"));
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return NewUdpClient(network, address);
  }
  // An unknown name throws instead of returning an error, so callers must pass one of the names
  // handled above.
  throw Panic("unsupported network type: " + std::string(network));
}

}  // namespace hx::aggregator

// Connected loopback TCP sockets for the fuzz targets: the far end holds what
// a server would have sent, then says it has nothing more, so a reader gets
// those bytes and an end of stream instead of waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace hx::fuzz {

class TcpPair {
 public:
  // `near` is connected to a far end that has written `reply`; false when the
  // reply did not fit in the sockets' buffers.
  bool Open(std::string_view reply) {
    static const int listener = Listen();
    near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (near_ < 0) std::abort();
    const int big = 1 << 20;
    ::setsockopt(near_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Closed with a reset instead of waiting in TIME_WAIT: at thousands of
    // pairs a second the waiting ends would use up the local ports.
    const linger reset{1, 0};
    ::setsockopt(near_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
    // libFuzzer's timer signal may interrupt the calls; an interrupted
    // connect goes on by itself, and a repeated call tells when it is done.
    while (::connect(near_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EISCONN) {
      if (errno != EINTR && errno != EALREADY) {
        std::perror("tcp pair: connect");
        std::abort();
      }
    }
    do {
      far_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (far_ < 0 && errno == EINTR);
    if (far_ < 0) std::abort();
    ::setsockopt(far_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(far_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(far_, reply.data() + sent, reply.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(far_, SHUT_WR);
    return true;
  }
  // Hands the near end over (to a dialer's caller).
  int TakeNear() {
    const int fd = near_;
    near_ = -1;
    return fd;
  }
  ~TcpPair() {
    if (near_ >= 0) ::close(near_);
    if (far_ >= 0) ::close(far_);
  }

 private:
  static int Listen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0) {
      std::abort();
    }
    return fd;
  }

  int near_ = -1;
  int far_ = -1;
};

}  // namespace hx::fuzz

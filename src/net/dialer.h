// Opening connections, directly or through a proxy.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "core/error.h"

namespace hx::net {

// A connected socket; closed when the owner lets go of it.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Something that opens connections: `network` is "tcp", "tcp4" or "tcp6",
// `address` is "host:port". Safe for use by many threads at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<Conn> Dial(std::string_view network, std::string_view address) = 0;
};

}  // namespace hx::net

// Opening connections, directly or through a proxy.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/one_shot.h"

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

// What bounds one attempt to open a connection, on top of the dialer's own
// limits: every phase (name lookup, connect, a proxy's exchange) ends by
// `deadline` (steady-clock time) and as soon as `cancel` is raised.
struct DialContext {
  std::optional<MonoTime> deadline;
  OneShot* cancel = nullptr;

  bool Cancelled() const { return cancel != nullptr && cancel->Raised(); }
  // The earlier of `deadline` and `t`.
  MonoTime Earlier(MonoTime t) const { return deadline && *deadline < t ? *deadline : t; }
};

// Something that opens connections: `network` is "tcp", "tcp4" or "tcp6",
// `address` is "host:port". Safe for use by many threads at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<Conn> Dial(std::string_view network, std::string_view address,
                            const DialContext& ctx) = 0;
  Result<Conn> Dial(std::string_view network, std::string_view address) {
    return Dial(network, address, DialContext{});
  }
};

}  // namespace hx::net

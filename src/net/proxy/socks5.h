// The SOCKS5 client dialer: the CONNECT command with either no authentication
// or username/password.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/dialer.h"
#include "net/plain_dialer.h"
#include "net/proxy/proxy.h"

namespace hx::net::proxy {

class Socks5 final : public Dialer {
 public:
  // `addr` is the proxy's "host:port"; `auth` is optional. Every read and
  // write of the exchange with the proxy must finish within `io_timeout` of
  // its start, so a silent proxy cannot hold the caller.
  Socks5(std::string addr, const Auth* auth, std::shared_ptr<Dialer> forward,
         std::chrono::nanoseconds io_timeout = kConnectTimeout);

  // A connection to `address` tunnelled through the proxy. Any failure after
  // the proxy was reached closes the connection to it. The destination name
  // is passed to the proxy unresolved. The context's deadline and
  // cancellation bound the exchange too.
  using Dialer::Dial;
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext& ctx) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  Result<> Handshake(int fd, std::string_view address, const DialContext& ctx);

  const std::string user_;
  const std::string password_;
  const std::string network_ = "tcp";
  const std::string addr_;
  const std::shared_ptr<Dialer> forward_;
  const std::chrono::nanoseconds io_timeout_;
};

}  // namespace hx::net::proxy

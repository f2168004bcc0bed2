// A dialer that sends some destinations past the proxy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "net/dialer.h"

namespace hx::net::proxy {

// Built on one thread, then used by any number at once.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Comma-separated exclusions, blanks around each ignored: "10.0.0.0/8"
  // (a network; malformed ones are skipped), "192.168.1.5" (an address),
  // "*.corp.example" (the zone and everything under it), "localhost" (that
  // host only).
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
  void AddIP(const IP& ip) { bypass_ips_.push_back(ip); }
  // "corp.example" or ".corp.example", with or without a trailing ".".
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  // Dials "host:port" with the dialer chosen for the host.
  using Dialer::Dial;
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext& ctx) override;
  // `bypass` for an excluded host, `def` otherwise.
  const std::shared_ptr<Dialer>& DialerFor(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // with a leading ".", no trailing "."
  std::vector<std::string> bypass_hosts_;  // no trailing "."
};

}  // namespace hx::net::proxy

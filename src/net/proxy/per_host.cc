/*
 * Picks one of two dialers for each destination by matching its host against exclusion lists.
 * AddFromString sorts the pieces of a text into networks, addresses, zones and hosts; Dial splits
 * the address, asks DialerFor and passes the address on unchanged. The lists have no lock, so they
 * must be complete before dialling starts on several threads.
 */
#include "net/proxy/per_host.h"

#include <algorithm>

namespace hx::net::proxy {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

}  // namespace

void PerHost::AddFromString(std::string_view text) {
  while (true) {
    size_t comma = text.find(',');
    // Without a comma the count is npos, so substr takes the rest as the last piece.
    std::string_view piece = TrimBlanks(text.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find('/') != std::string_view::npos) {
        if (auto net = IPNet::ParseCIDR(piece)) AddNetwork(*net);
      } else if (auto ip = IP::Parse(piece)) {
        AddIP(*ip);
      } else if (piece.starts_with("*.")) {
        // Dropping only the "*" keeps the dot: "*.corp.example" is stored as ".corp.example".
        AddZone(piece.substr(1));
      } else {
        AddHost(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string stored;
  if (!zone.starts_with('.')) stored.push_back('.');
  stored.append(zone);
  bypass_zones_.push_back(std::move(stored));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

const std::shared_ptr<Dialer>& PerHost::DialerFor(std::string_view host) const {
  // A literal address is compared with networks and addresses only, never with names.
  if (auto ip = IP::Parse(host)) {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypass_zones_) {
    // The stored dot makes ".corp.example" match "a.corp.example" but not "xcorp.example"; without
    // it the zone matches "corp.example" itself.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  if (std::find(bypass_hosts_.begin(), bypass_hosts_.end(), host) != bypass_hosts_.end()) {
    return bypass_;
  }
  return def_;
}

Result<Conn> PerHost::Dial(std::string_view network, std::string_view address,
                           const DialContext& ctx) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error());
  return DialerFor(split->first)->Dial(network, address, ctx);
}

}  // namespace hx::net::proxy

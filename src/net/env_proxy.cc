#include "net/env_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/strings.h"
#include "net/address.h"

namespace hx::net {
namespace {

std::string Any(const Getenv& getenv, std::string_view upper, std::string_view lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

// Whether one NO_PROXY entry covers the destination.
bool Covers(std::string entry, const std::string& host, std::string_view port) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) {
    auto net = IPNet::ParseCIDR(entry);
    auto ip = GetIP(host);
    return net && ip && net->Contains(*ip);
  }
  std::string entry_port;
  if (!GetIP(entry)) {
    // "host:port" or "[v6]:port"
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    } else if (entry.starts_with('[')) {
      if (auto close = entry.find("]:"); close != std::string::npos) {
        entry_port = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    }
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (auto eip = GetIP(entry)) {
    auto ip = GetIP(host);
    return ip && *ip == *eip;
  }
  std::string_view domain = entry;
  if (domain.starts_with("*.")) domain.remove_prefix(1);
  // "example.com" covers itself and its subdomains, ".example.com" only these.
  if (domain.starts_with('.')) return host.ends_with(domain);
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string ProcessGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string EnvProxyFor(std::string_view scheme, std::string_view host_in, std::string_view port,
                        const Getenv& getenv) {
  std::string proxy = scheme == "https" ? Any(getenv, "HTTPS_PROXY", "https_proxy")
                                        : Any(getenv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  const std::string host = ToLower(host_in);
  if (host == "localhost") return "";
  if (auto ip = GetIP(host)) {
    auto b = ip->bytes();
    bool loopback = ip->is_v4() ? b[0] == 127 : ip->To16() == IP::Parse("::1")->To16();
    if (loopback) return "";
  }
  std::string no_proxy = Any(getenv, "NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = ToLower(TrimSpace(std::string_view(no_proxy).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (Covers(entry, host, port)) return "";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace hx::net

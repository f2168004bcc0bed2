/*
 * Supplies the dialer that outgoing connections use: the shared direct one, a SOCKS5 dialer made
 * from a URL, or whatever the environment variables call for. FromEnvironment parses each variable
 * in turn, has FromURL build the proxy dialer, and wraps it in a PerHost when exclusions are set.
 * The direct dialer is shared state guarded by a mutex.
 */
#include "net/proxy/proxy.h"

#include <cstdlib>
#include <mutex>

#include "net/address.h"
#include "net/plain_dialer.h"
#include "net/proxy/per_host.h"
#include "net/proxy/socks5.h"

namespace hx::net::proxy {

namespace {

std::mutex direct_mu;

// Returns a reference to the shared slot, so callers must hold direct_mu while they use it.
std::shared_ptr<Dialer>& DirectSlot() {
  static std::shared_ptr<Dialer> direct = std::make_shared<PlainDialer>();
  return direct;
}

// True when the text splits into a host and a (possibly empty) port.
bool ValidHostPort(std::string_view host) { return SplitHostPort(host).has_value(); }

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard lock(direct_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> dialer) {
  std::lock_guard lock(direct_mu);
  DirectSlot() = std::move(dialer);
}

Result<std::shared_ptr<Dialer>> FromURL(URL* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return Fail("proxy: invalid URL");
  }
  std::optional<Auth> auth;
  if (url->user) {
    auth = Auth{url->user->username, url->user->password_set ? url->user->password : ""};
  }
  // "proxy.example" has no port and becomes "proxy.example:1080". A bare "::1" still does not
  // split as "::1:1080" and is refused.
  if (!ValidHostPort(url->host)) {
    url->host += ":1080";
    if (!ValidHostPort(url->host)) return Fail("proxy: invalid Host " + url->host);
  }
  if (std::string port = url->Port(); !port.empty()) {
    auto n = ParsePort(port);
    if (!n || *n < 1) return Fail("proxy: invalid port in " + url->host);
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    return std::make_shared<Socks5>(url->host, auth ? &*auth : nullptr, std::move(forward));
  }
  return Fail("proxy: unknown scheme: " + url->scheme);
}

std::string OsEnv(std::string_view name) {
  // A string_view need not end in a null character, which getenv requires, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::shared_ptr<Dialer> FromEnvironment(const EnvGetter& env, std::shared_ptr<Dialer> direct) {
  if (!direct) direct = Direct();
  for (std::string_view name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseURL(value);
    // An unusable value is passed over without an error, and the next variable is tried.
    if (!url) continue;
    auto socks = FromURL(&*url, direct);
    if (!socks) continue;
    std::string no_proxy = env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = env("no_proxy");
    if (no_proxy.empty()) return *socks;
    // Excluded hosts use the same `direct` dialer that carries connections to the proxy.
    auto per_host = std::make_shared<PerHost>(*socks, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return direct;
}

}  // namespace hx::net::proxy

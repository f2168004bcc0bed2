// Proxy dialers: SOCKS5, per-host bypass, and proxies named by URL or by the
// environment. Every dialer built here reaches its proxy through a forward
// dialer, normally the process's direct dialer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/dialer.h"
#include "net/url.h"

namespace hx::net::proxy {

struct Auth {
  std::string User;
  std::string Password;
};

// The process-wide dialer that connects without a proxy. Until SetDirect is
// called it is a plain dialer with the standard connect time-out. Safe from
// any thread; a dialer handed out stays valid while its holders keep it.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> dialer);

// A SOCKS5 dialer for a "socks" or "socks5" URL, reaching the proxy through
// `forward`. A URL without a port gets ":1080" (written back into `url`).
// Errors: "proxy: invalid URL" (no URL, empty host or scheme), "proxy:
// invalid Host <host>", "proxy: invalid port in <host>", "proxy: unknown
// scheme: <scheme>".
Result<std::shared_ptr<Dialer>> FromURL(URL* url, std::shared_ptr<Dialer> forward);

// Reads an environment variable; "" when unset.
using EnvGetter = std::function<std::string(std::string_view name)>;
// The process environment.
std::string OsEnv(std::string_view name);

// The first usable SOCKS proxy of SOCKS_SERVER, ALL_PROXY and all_proxy (a
// value without "://" is read as "socks://" + value), with the exclusions of
// NO_PROXY (else no_proxy) when that holds text; `direct` itself when no
// variable is usable. `direct` defaults to Direct().
std::shared_ptr<Dialer> FromEnvironment(const EnvGetter& env = OsEnv,
                                        std::shared_ptr<Dialer> direct = nullptr);

}  // namespace hx::net::proxy

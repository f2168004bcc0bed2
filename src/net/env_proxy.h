// The standard per-request proxy rule of the environment: HTTP_PROXY for
// http, HTTPS_PROXY for https, NO_PROXY for the exceptions (each also in
// lower case, the upper-case one first).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace hx::net {

using Getenv = std::function<std::string(std::string_view)>;

// The process's environment.
std::string ProcessGetenv(std::string_view name);

// The proxy URL for a request to `host`:`port` over `scheme`, or empty for a
// direct connection. Loopback destinations are never proxied. NO_PROXY: "*"
// matches everything; otherwise comma-separated entries, each an IP address,
// a CIDR network or a domain ("example.com" matches it and its subdomains,
// ".example.com" only the subdomains), optionally with ":port".
std::string EnvProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                        const Getenv& getenv);

}  // namespace hx::net

// Name lookups that give up on time: the system resolver has no time-out of
// its own, so each lookup runs on a thread of its own that the caller stops
// waiting for at its deadline or cancellation.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "net/dialer.h"

namespace hx::net {

// The addresses of one lookup, freed with it.
using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo(3) or a stand-in with its contract (tests).
using LookupFunc = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** res);

// Lookups abandoned by their callers that may still be running; past this
// many, a new lookup fails at once instead of starting another thread.
inline constexpr int kMaxLookupsInFlight = 32;

// Resolves `host` (empty: the local host) and `port` for stream sockets of
// `family`. IP literals are read without a thread. Errors are "*net.DNSError":
// "lookup <host>: no such host", "lookup <host>: i/o timeout" at the deadline,
// "lookup <host>: operation was canceled", or the resolver's own text.
Result<AddrInfoList> LookupHost(const std::string& host, const std::string& port, int family,
                                const DialContext& ctx, LookupFunc lookup = &getaddrinfo);

}  // namespace hx::net

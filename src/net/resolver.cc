/*
 * Looks up a host and port without letting a slow name service hold the caller. Literal addresses
 * are answered on the spot; names go to a detached thread, while the caller waits for the result,
 * the deadline or a cancellation. A caller that gives up leaves the thread running, and in_flight
 * limits how many such threads the process can have.
 */
#include "net/resolver.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/wait.h"

namespace hx::net {

namespace {

std::atomic<int> in_flight{0};

Error DNSError(std::string_view name, std::string_view err) {
  return Error(fmt::format("lookup {}: {}", name, err), "*net.DNSError");
}

// One lookup, shared by the caller and the lookup thread; whoever lets go
// last frees it and what it found.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  LookupFunc func = nullptr;
  int rc = 0;
  int err = 0;
  addrinfo* res = nullptr;
  OneShot done;  // raised once rc, err and res are written

  ~Lookup() {
    if (res) freeaddrinfo(res);
  }
};

Result<AddrInfoList> Finish(Lookup& l) {
  // Takes the list out of the Lookup, whose destructor would otherwise free it a second time.
  if (l.rc == 0) return AddrInfoList(std::exchange(l.res, nullptr), &freeaddrinfo);
  if (l.rc == EAI_SERVICE) return Fail(DNSError(fmt::format("tcp/{}", l.port), "unknown port"));
  std::string text;
  if (l.rc == EAI_NONAME || l.rc == EAI_NODATA || l.rc == EAI_FAMILY) {
    text = "no such host";
  } else if (l.rc == EAI_SYSTEM) {
    text = ErrnoText(l.err);
  } else {
    text = gai_strerror(l.rc);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  }
  return Fail(DNSError(l.host, text));
}

}  // namespace

Result<AddrInfoList> LookupHost(const std::string& host, const std::string& port, int family,
                                const DialContext& ctx, LookupFunc lookup) {
  auto l = std::make_shared<Lookup>();
  l->host = host;
  l->port = port.empty() ? "0" : port;
  l->hints.ai_family = family;
  l->hints.ai_socktype = SOCK_STREAM;
  l->func = lookup;
  auto run = [](Lookup& l) {
    l.rc = l.func(l.host.empty() ? nullptr : l.host.c_str(), l.port.c_str(), &l.hints, &l.res);
    // errno belongs to the thread that made the call, so it is saved here for Finish.
    l.err = errno;
  };

  // Literal addresses never reach a name service.
  addrinfo numeric = l->hints;
  numeric.ai_flags = AI_NUMERICHOST;
  // With AI_NUMERICHOST a name fails at once instead of being looked up. An empty host skips this
  // try and is run with a null host below.
  if (host.empty() || lookup(host.c_str(), l->port.c_str(), &numeric, &l->res) == 0) {
    if (!l->res) run(*l);
    return Finish(*l);
  }

  if (ctx.Cancelled()) return Fail(DNSError(host, "operation was canceled"));
  if (in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    in_flight.fetch_sub(1);
    return Fail(DNSError(host, "too many lookups in flight"));
  }
  try {
    std::thread([l, run] {
      run(*l);
      // Lowered before the signal, so a caller that has its result no longer finds this lookup
      // counted.
      in_flight.fetch_sub(1);
      l->done.Raise();
    }).detach();
  } catch (const std::system_error& e) {
    in_flight.fetch_sub(1);
    return Fail(DNSError(host, e.what()));
  }
  OneShot never;  // stands in for an absent cancellation signal
  int which = WaitAny(RealClock(), {&l->done, ctx.cancel ? ctx.cancel : &never}, ctx.deadline);
  // A result that arrives just as the wait ends still wins over the timeout or cancellation.
  if (which == 0 || l->done.Raised()) return Finish(*l);
  if (which == kTimedOut) return Fail(DNSError(host, "i/o timeout"));
  return Fail(DNSError(host, "operation was canceled"));
}

}  // namespace hx::net

/*
 * Keeps one Transport for the whole process behind a mutex and hands it to callers that bring none
 * of their own. NetSetup turns the proxy text and certificate flags into settings and swaps in a
 * new Transport; before that, the first request for the default creates one with default settings.
 * GetRoundTripper asks the given or default Transport for the wanted verification mode.
 */
#include <mutex>

#include "net/certs/ca_bundle.h"
#include "net/http.h"
#include "net/plain_dialer.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace hx::net {
namespace {

std::mutex g_mu;
std::shared_ptr<Transport> g_default;  // guarded by g_mu

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(g_mu);
  if (!g_default) g_default = std::make_shared<Transport>(TransportSettings{});
  return g_default;
}

Result<> NetSetup(std::string_view proxy_text, bool override_os_certs, bool skip_certs) {
  TransportSettings s;
  s.skip_verify = skip_certs;
  auto plain = std::make_shared<PlainDialer>(s.connect_timeout);
  proxy::SetDirect(plain);
  if (proxy_text == "auto") {
    auto d = proxy::FromEnvironment(proxy::OsEnv, plain);
    // Pointer comparison: getting back the same dialer that went in means no other was picked.
    if (d == plain) {
      s.proxy.kind = ProxyChoice::Kind::kEnvironment;
    } else {
      s.proxy.kind = ProxyChoice::Kind::kDialer;
      s.proxy.dialer = d;
    }
  } else if (!proxy_text.empty()) {
    auto url = ParseURL(proxy_text);
    if (!url) return Fail(url.error());
    if (url->scheme == "http" || url->scheme == "https") {
      s.proxy.kind = ProxyChoice::Kind::kUrl;
      s.proxy.url = std::string(proxy_text);
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto d = proxy::FromURL(&*url, plain);
      if (!d) return Fail(d.error());
      s.proxy.kind = ProxyChoice::Kind::kDialer;
      s.proxy.dialer = *d;
    } else {
      return Fail("unknown scheme " + url->scheme);
    }
  }
  if (override_os_certs) {
    (void)LoadCaRootCerts();
    s.builtin_roots = true;
  }
  // Built before the lock, so the mutex covers only the swap. Failures above return earlier and
  // leave g_default as it was; holders of the old Transport keep it alive through their
  // shared_ptr.
  auto t = std::make_shared<Transport>(std::move(s));
  std::lock_guard lock(g_mu);
  g_default = std::move(t);
  return {};
}

std::shared_ptr<Transport> GetRoundTripper(std::shared_ptr<Transport> t, bool skip_verify) {
  if (!t) t = DefaultTransport();
  return t->WithVerification(skip_verify);
}

}  // namespace hx::net

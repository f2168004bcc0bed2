// URLs and proxy rules. The first byte picks the reader, the rest is its
// input (lines where it takes several texts):
//   0  the proxy URL parser: a URL that parses is written back to a text
//      that parses to the same scheme, user, host and query (when its host,
//      path and fragment hold nothing the writer leaves unescaped);
//   1  the parameter store's endpoint splitter: http(s) only, a path that
//      begins with "/", a Host header without blanks;
//   2  the environment's per-request proxy rule (HTTP_PROXY, HTTPS_PROXY,
//      NO_PROXY, host, port): no proxy or the one the variable names, never
//      one for a loopback host or under NO_PROXY=*;
//   3  the SOCKS bypass list: every plain host or address listed is bypassed;
//   4  SOCKS proxy URLs: a SOCKS5 dialer to the URL's host, with ":1080"
//      added to the URL when it had no port separator;
//   5  the search node's base URL ("https" or else http, host, port): it parses back to
//      the same host and port.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/url.h"
#include "core/strings.h"
#include "es/client.h"
#include "net/address.h"
#include "net/env_proxy.h"
#include "net/proxy/per_host.h"
#include "net/proxy/proxy.h"
#include "net/proxy/socks5.h"
#include "net/url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> Lines(std::string_view text, size_t n) {
  std::vector<std::string> out;
  for (std::string_view l : hx::Split(text, '\n')) out.emplace_back(l);
  out.resize(n);
  return out;
}

bool Has(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Printable ASCII, no blank.
bool Printable(std::string_view s) {
  for (char c : s) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

void Url(std::string_view raw) {
  auto u = hx::net::ParseURL(raw);
  if (!u) {
    Check(u.error().kind() == "*url.Error");
    return;
  }
  for (char c : u->scheme) Check(!(c >= 'A' && c <= 'Z'));
  Check(u->host.find(u->Hostname()) != std::string::npos);
  Check(u->Port().size() <= u->host.size());
  // The writer escapes only the user information: a path, fragment or
  // (percent-decoded) host holding delimiters is written back as it is.
  if (!u->opaque.empty() || !Printable(u->path) || Has(u->path, "%?#") ||
      !Printable(u->fragment) || Has(u->fragment, "%#") || !Printable(u->host) ||
      Has(u->host, "%/?#@")) {
    return;
  }
  if (u->host.empty() && u->path.starts_with("//")) return;
  const std::string written = u->String();
  auto v = hx::net::ParseURL(written);
  Check(v.has_value());
  Check(v->scheme == u->scheme && v->host == u->host && v->raw_query == u->raw_query);
  Check(v->user.has_value() == u->user.has_value());
  if (u->user) {
    Check(v->user->username == u->user->username && v->user->password == u->user->password &&
          v->user->password_set == u->user->password_set);
  }
}

void Endpoint(std::string_view raw) {
  auto p = hx::aws::SplitUrl(std::string(raw));
  if (!p) {
    Check(!p.error().message().empty());
    return;
  }
  Check(p->scheme == "http" || p->scheme == "https");
  Check(p->path.starts_with("/"));
  Check(!p->host_header.empty() && !Has(p->host_header, " \t\r\n/"));
  Check(p->path.size() + p->query.size() + p->host_header.size() <= raw.size() + 1);
}

void EnvProxy(std::string_view text) {
  auto l = Lines(text, 5);
  auto getenv = [&](std::string_view name) -> std::string {
    if (name == "HTTP_PROXY") return l[0];
    if (name == "HTTPS_PROXY") return l[1];
    if (name == "NO_PROXY") return l[2];
    return "";
  };
  for (std::string_view scheme : {"http", "https"}) {
    const std::string p = hx::net::EnvProxyFor(scheme, l[3], l[4], getenv);
    if (p.empty()) continue;
    // A proxy written without a scheme is an http one.
    const std::string& given = scheme == "http" ? l[0] : l[1];
    Check(p == given || p == "http://" + given);
    Check(l[2] != "*");
    Check(l[3] != "localhost");
    // The node client's loopback test reads an address up to a NUL byte (its
    // hosts never hold one): it is an oracle for hosts without.
    if (l[3].find('\0') == std::string::npos) Check(!hx::es::IsLoopback(l[3]));
  }
}

void Bypass(std::string_view text) {
  auto def = hx::net::proxy::Direct();
  hx::net::proxy::PerHost ph(def, nullptr);
  ph.AddFromString(text);
  for (std::string_view piece : hx::Split(text, ',')) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const size_t b = piece.find_first_not_of(kBlanks);
    piece = b == std::string_view::npos ? std::string_view()
                                        : piece.substr(b, piece.find_last_not_of(kBlanks) - b + 1);
    if (piece.empty() || Has(piece, "/") || piece.starts_with("*.") || piece.ends_with('.') ||
        Has(piece, " \t\r\n\v\f")) {
      (void)ph.DialerFor(piece);
      continue;
    }
    Check(ph.DialerFor(piece) == nullptr);
  }
}

void Socks(std::string_view raw) {
  auto u = hx::net::ParseURL(raw);
  if (!u) return;
  auto d = hx::net::proxy::FromURL(&*u, hx::net::proxy::Direct());
  if (!d) {
    Check(d.error().message().starts_with("proxy: "));
    return;
  }
  // The dialer goes to the URL's host, which has a port separator now (an
  // empty port after it is kept, as written).
  auto* socks = dynamic_cast<hx::net::proxy::Socks5*>(d->get());
  Check(socks != nullptr && socks->addr() == u->host);
  Check(u->host.find(':') != std::string::npos);
}

void Node(std::string_view text) {
  auto l = Lines(text, 3);
  // The scheme is the driver's choice ("sslEnabled"), not outside input.
  const std::string scheme = l[0] == "https" ? "https" : "http";
  auto url = hx::es::BaseUrl(scheme, l[1], l[2]);
  if (!url) return;
  Check(url->starts_with(scheme + "://"));
  auto u = hx::net::ParseURL(*url);
  Check(u.has_value());
  Check(u->Port() == l[2]);
  std::string_view host = l[1];
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  Check(u->Hostname() == host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: Url(text); break;
    case 1: Endpoint(text); break;
    case 2: EnvProxy(text); break;
    case 3: Bypass(text); break;
    case 4: Socks(text); break;
    case 5: Node(text); break;
  }
  return 0;
}

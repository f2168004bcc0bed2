/*
 * Splits a URL into its parts with a single pass of cuts and puts it back together on request.
 * Parse removes the fragment, then the scheme, then the query, and passes what lies between "//"
 * and the next slash to ParseAuthority, which separates user information from host. Delimiters are
 * looked for in the still encoded text and decoding comes last, so an escaped delimiter can't move
 * a boundary. ParseURL wraps whatever error comes out with the quoted input.
 */
#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/strings.h"
#include "gofmt/gofmt.h"

namespace hx::net {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; Unescape relies on the negative value to spot a
// bad escape.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a bad escape gives its first three bytes as the error.
// In a host only bytes beyond ASCII may be escaped (and "%25", the percent
// sign of an IPv6 zone): an escaped delimiter there would hide a port or a
// path that the host's checks never saw.
Result<std::string> Unescape(std::string_view s, bool host = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first, so the two digits are read only when they exist. In a host the
    // first digit tells ASCII apart: "%3a" starts with 3, below 8, and is refused, while "%C3"
    // starts with 12 and is decoded.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0 ||
        (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")) {
      std::string_view bad = s.substr(i, 3);
      return Fail(fmt::format("invalid URL escape {}", gofmt::Quote(bad)));
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Percent-encodes what may not appear in user information as it is.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  // The byte is taken as unsigned so that one beyond ASCII formats as two digits: 0xC3 gives
  // "%C3", where a signed char could give a negative number.
  for (unsigned char c : s) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
        std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

// Runs on the encoded text, so "%" must pass here and Unescape judges the escape later. "@" passes
// because the authority is split at its last "@", which can leave earlier ones in the user name.
bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), IsDigit);
}

// Checks the port while the text is still encoded, then decodes the host and port together. A
// bracketed address may hold colons of its own, so there the port is looked for only after the
// last "]".
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(fmt::format("invalid port {} after host", gofmt::Quote(colon_port)));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(fmt::format("invalid port {} after host", gofmt::Quote(colon_port)));
    }
  }
  return Unescape(host, /*host=*/true);
}

Result<> ParseAuthority(std::string_view authority, URL& u) {
  // The last "@" is the separator: "a@b@h:3" gives the user "a@b" and the host "h:3". The host is
  // parsed first, so its error wins over one in the user information.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo user;
  // The first colon ends the name, so "u:p:q" has the password "p:q". Without a colon, substr up
  // to npos takes the whole text as the name.
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon));
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1));
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
    // Set even for an empty password: "u:@h" and "u@h" differ in this flag alone, and String()
    // needs it to write the colon back.
    user.password_set = true;
  }
  u.user = std::move(user);
  return {};
}

Result<URL> Parse(std::string_view raw) {
  URL u;
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("net/url: invalid control character in URL");
  }
  // The fragment goes first, so a "?", "/" or ":" inside it is not mistaken for a delimiter of the
  // URL itself.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1));
    if (!frag) return Fail(frag.error());
    u.fragment = std::move(*frag);
    raw = raw.substr(0, hash);
  }
  if (raw.empty()) return u;

  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // Opaque text is stored as it stands, without decoding, and the host and path remain empty.
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // With no slash, find gives npos, the largest size_t, so a colon anywhere in the text counts
    // as being in the first segment.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto r = ParseAuthority(authority.substr(0, slash), u); !r) return Fail(r.error());
  }
  auto path = Unescape(rest);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  // For "[::1]:9050" the bracket is at index 4, so three characters from index 1 give "::1".
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  // The first colon may belong to an IPv6 address, so "]:" is tried before it is trusted. A
  // bracketed host without "]:" has no port.
  size_t colon = h.find(':');
  if (colon == std::string_view::npos) return "";
  if (size_t i = h.find("]:"); i != std::string_view::npos) return std::string(h.substr(i + 2));
  if (h.find(']') != std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      out += "//";
      if (user) {
        out += EscapeUserinfo(user->username);
        if (user->password_set) out += ":" + EscapeUserinfo(user->password);
        out += "@";
      }
      out += host;
    }
    // A relative reference whose first segment holds a colon would read
    // back as a scheme: a "./" in front keeps it a path.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) {
    // The message repeats the input in quotes and then the cause, while the kind becomes
    // "*url.Error" whichever step failed.
    return Fail(Error::Wrap(fmt::format("parse {}: {}", gofmt::Quote(raw), u.error().message()),
                            u.error(), "*url.Error"));
  }
  return u;
}

}  // namespace hx::net

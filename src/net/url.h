// A URL parser for proxy descriptions: scheme, user information, host and
// port, with path, query and fragment kept as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hx::net {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms, e.g. "localhost:1080"
  std::optional<Userinfo> user;
  std::string host;  // "host", "host:port" or "[v6]:port"
  std::string path;  // percent-decoded
  std::string raw_query;
  std::string fragment;  // percent-decoded

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host, or "".
  std::string Port() const;
  // The URL written back, user information percent-encoded.
  std::string String() const;
};

// Reads a URL or a reference to one. Errors are of kind "*url.Error", e.g.
// `parse "socks5://h:x": invalid port ":x" after host`, `parse ":1080":
// missing protocol scheme`, `parse "1.2.3.4:1080": first path segment in URL
// cannot contain colon`.
Result<URL> ParseURL(std::string_view raw);

}  // namespace hx::net

// Splitting the store's endpoint URL into what requests and signatures need.
#pragma once

#include <string>

#include "core/error.h"

namespace hx::aws {

// The parts of an absolute http(s) URL that requests and signatures need.
struct UrlParts {
  std::string scheme;
  // Host as the Host header carries it: with the port when one is written
  // and it is not the scheme's default; an IPv6 address in brackets.
  std::string host_header;
  // The path, "/" when the URL has none.
  std::string path;
  // The query without "?", as written.
  std::string query;
};

Result<UrlParts> SplitUrl(const std::string& url);

}  // namespace hx::aws

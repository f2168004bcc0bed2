// The few HTTP exchanges the parameter-store client makes: one request, one
// whole answer, over libcurl with its defaults (proxies from the usual
// environment variables, the system's certificates).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace hx::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, as given. A "Host" entry replaces the one the library
  // would make from the URL.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the whole exchange, connecting included.
  std::chrono::milliseconds timeout{10000};
  // Bounds connecting alone; zero leaves the library's default.
  std::chrono::milliseconds connect_timeout{0};
  // Connects directly, ignoring proxy settings (link-local services).
  bool direct = false;
  // A CA bundle to trust instead of the system's; empty for the system's.
  std::string ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Any answer, whatever its status, is a response; failing to get one (no
// connection, time-out, TLS failure) is an error naming the method and URL.
Result<HttpResponse> Send(const HttpRequest& request);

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

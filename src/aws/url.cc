/*
 * Splits an http(s) URL with libcurl's URL parser. SplitUrl owns the parser handle and has Part
 * copy one component at a time out of it. A URL that does not parse, has another scheme or lacks a
 * host ends in a Fail that quotes it.
 */
#include "aws/url.h"

#include <curl/curl.h>

#include <memory>

namespace hx::aws {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// One part of a parsed URL, or "" when it has none.
std::string Part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  // Frees curl's buffer once the return value has been copied from it.
  std::unique_ptr<char, TextDeleter> text(raw);
  return text.get();
}

}  // namespace

Result<UrlParts> SplitUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid URL \"" + url + "\"");
  }
  UrlParts p;
  p.scheme = Part(u.get(), CURLUPART_SCHEME);
  if (p.scheme != "http" && p.scheme != "https") {
    return Fail("invalid URL \"" + url + "\": the scheme must be http or https");
  }
  p.host_header = Part(u.get(), CURLUPART_HOST);
  if (p.host_header.empty()) return Fail("invalid URL \"" + url + "\": no host");
  std::string port = Part(u.get(), CURLUPART_PORT);
  // Port 443 under https is dropped, giving "h" for host h; under http the same port stays, giving
  // "h:443".
  if (!port.empty() && !(p.scheme == "http" && port == "80") &&
      !(p.scheme == "https" && port == "443")) {
    p.host_header += ":" + port;
  }
  p.path = Part(u.get(), CURLUPART_PATH);
  // push_back rather than = "/": g++ 12 warns wrongly (-Wrestrict) about the latter here.
  if (p.path.empty()) p.path.push_back('/');
  p.query = Part(u.get(), CURLUPART_QUERY);
  return p;
}

}  // namespace hx::aws

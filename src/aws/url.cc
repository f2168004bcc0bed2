#include "aws/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace hx::aws {
namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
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
  if (!port.empty() && !(p.scheme == "http" && port == "80") &&
      !(p.scheme == "https" && port == "443")) {
    p.host_header += ":" + port;
  }
  p.path = Part(u.get(), CURLUPART_PATH);
  if (p.path.empty()) p.path = "/";
  p.query = Part(u.get(), CURLUPART_QUERY);
  return p;
}

Result<HttpResponse> Send(const HttpRequest& request) {
  InitOnce();
  const std::string what = request.method + " " + request.url;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Fail(what + ": cannot create a transfer");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how the library sends a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return Fail(what + ": out of memory");
    }
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!add_header("Expect:")) return Fail(what + ": out of memory");

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Fail(what + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace hx::aws

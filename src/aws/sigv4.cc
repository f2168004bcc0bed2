/*
 * Signs an HTTP request by adding a date, an optional session token and an Authorization header.
 * SignV4 brings the method, path, query, headers and body hash into one canonical text, hashes
 * that into a string to sign, and signs it with a key from DeriveSigningKey. The receiver rebuilds
 * the same text from what it gets, so each helper here must follow the format byte for byte. The
 * order in SignV4 matters: headers added before the canonical text is built are signed, and
 * Authorization comes after it.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <vector>

#include "core/strings.h"

namespace hx::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Gives the raw digest bytes, which may include zeros, so the result carries its length and can
// serve as the next key in the chain.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Trims the value and folds runs of spaces and tabs into one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A space is only noted here and written when another character follows, so leading and
      // trailing ones vanish: " a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Encodes "/" as well, so a path has to be split into segments first. The hex digits are upper
// case here, unlike those of Hex. A "%" is encoded again: "%20" becomes "%2520".
std::string UriEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// The path with empty and "." segments dropped and ".." applied, each segment
// encoded once more (the services other than storage expect the path as sent
// to be encoded again).
std::string CanonicalPath(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::string_view seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the path never climbs above the root.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += UriEncode(segments[i]);
  }
  // A final slash is kept unless no segment is left: "/a/./b/../c/" gives "/a/c/" and "//./" gives
  // "/".
  if (!segments.empty() && path.ends_with('/')) out += '/';
  return out;
}

// The query's pairs sorted by name, then value; they are taken as already
// encoded.
std::string CanonicalQuery(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view p : Split(query, '&')) {
    if (p.empty()) continue;
    size_t eq = p.find('=');
    // For a name without "=", eq is npos and substr takes the whole piece; it is written out with
    // an empty value, so "a" becomes "a=".
    pairs.emplace_back(p.substr(0, eq),
                       eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

// Gives UTC in the compact form the header needs, such as "20150830T123600Z".
std::string AmzDate(WallTime when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::string DeriveSigningKey(std::string_view secret_key, std::string_view date,
                             std::string_view region, std::string_view service) {
  std::string key = Hmac("AWS4" + std::string(secret_key), date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  return Hmac(key, "aws4_request");
}

Result<std::string> SignV4(net::Request& request, const Credentials& credentials,
                           std::string_view region, std::string_view service, WallTime when) {
  auto url = SplitUrl(request.url);
  if (!url) return std::unexpected(url.error());
  const std::string amz_date = AmzDate(when);
  // The day is cut from the same text, "20150830" in that example, so the scope and the signing
  // key cannot disagree with X-Amz-Date.
  const std::string date = amz_date.substr(0, 8);
  // Headers are appended, not replaced, so a request should be signed once: a second call would
  // join two dates into one value and sign the old Authorization as well.
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.SessionToken.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }

  // Headers by lower-case name; repeated names join their values with ",".
  std::map<std::string, std::string> headers;
  // The map keeps the names sorted, an order the format requires in both the header block and the
  // SignedHeaders list.
  for (const auto& [name, value] : request.headers) {
    std::string& joined = headers[ToLower(name)];
    if (!joined.empty()) joined += ',';
    joined += CanonicalValue(value);
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers.append(name).append(":").append(value).append("\n");
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  // Each canonical header already ends in a newline, so the extra one here makes the blank line
  // that must stand before the list of signed names.
  const std::string canonical_request = request.method + "\n" + CanonicalPath(url->path) + "\n" +
                                        CanonicalQuery(url->query) + "\n" + canonical_headers +
                                        "\n" + signed_headers + "\n" + Sha256Hex(request.body);
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string string_to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope +
                                     "\n" + Sha256Hex(canonical_request);
  const std::string signature = Hex(
      Hmac(DeriveSigningKey(credentials.SecretAccessKey, date, region, service), string_to_sign));

  // Names the scope and the signed headers so that the receiver can derive the same key and pick
  // the same headers.
  request.headers.emplace_back("Authorization", std::string(kAlgorithm) +
                                                    " Credential=" + credentials.AccessKeyId + "/" +
                                                    scope + ", SignedHeaders=" + signed_headers +
                                                    ", Signature=" + signature);
  return signature;
}

}  // namespace hx::aws

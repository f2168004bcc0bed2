/*
 * Asks a cloud host's metadata service for the region and the role's credentials over plain GET
 * requests that carry a session token. Region and RoleCredentials both go through Get, which
 * fetches a token by PUT when none is held, keeps it for later calls and replaces it once if it is
 * refused. Since the token is shared state without a lock, calls on one object must not overlap.
 * Failures come back as errors that start with "instance metadata".
 */
#include "aws/imds.h"

#include <simdjson.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/strings.h"

namespace hx::aws {
namespace {

// The service answers at once when it is there at all; a host without one
// must not hold up start-up for long.
constexpr auto kTimeout = std::chrono::seconds(1);
// Its answers (a token, a region, role names, one role's credentials) are a
// few KiB at most.
constexpr size_t kMaxAnswer = 64 << 10;
// Sent as the token's lifetime in seconds: 21600 is six hours. It is text because it goes straight
// into a header.
constexpr const char* kTokenTtl = "21600";
// Fetched as it stands, this path lists role names; with a name appended it gives that role's
// credentials. The final slash is needed for both uses.
constexpr const char* kCredentialsPath = "/latest/meta-data/iam/security-credentials/";

net::TransportSettings DirectSettings() {
  net::TransportSettings s;
  s.proxy.kind = net::ProxyChoice::Kind::kNone;
  s.connect_timeout = kTimeout;
  s.tls_handshake_timeout = kTimeout;
  s.response_header_timeout = kTimeout;
  return s;
}

net::Request MetadataRequest(std::string method, std::string url) {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kTimeout;
  r.max_body = kMaxAnswer;
  return r;
}

Error Unreachable(const Error& transport) {
  return Error::Wrap("instance metadata: " + transport.message(), transport);
}

// The token goes back verbatim in a header: it must not break the header
// apart.
bool UsableToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "2024-01-02T21:30:00Z" as a time.
std::optional<WallTime> ParseUtc(std::string_view s) {
  std::tm tm{};
  int consumed = 0;
  std::string text(s);
  // The result 6 counts only the numbers, so it does not show whether the "Z" matched or whether
  // text follows. %n does: it stores 20 for "2024-01-02T21:30:00Z", the full length, but
  // `consumed` stays 0 without the "Z" and falls short of the length when more text follows.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != static_cast<int>(text.size())) {
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Trailing slashes are dropped because the request paths begin with one.
Imds::Imds(std::string endpoint)
    : endpoint_(std::move(endpoint)), transport_(DirectSettings()) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

Result<std::shared_ptr<Imds>> Imds::FromEnvironment(const Environment& env) {
  // Only "true", in upper or lower case, turns the service off; a value such as "1" leaves it on.
  if (EqualFold(env.Get("AWS_EC2_METADATA_DISABLED"), "true")) {
    return Fail("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  }
  std::string endpoint = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) {
    endpoint = EqualFold(env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "ipv6")
                   ? "http://[fd00:ec2::254]"
                   : "http://169.254.169.254";
  }
  return std::make_shared<Imds>(std::move(endpoint));
}

Result<std::string> Imds::FetchToken() {
  net::Request r = MetadataRequest("PUT", endpoint_ + "/latest/api/token");
  r.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", kTokenTtl);
  auto resp = transport_.RoundTrip(r);
  if (!resp) return Fail(Unreachable(resp.error()));
  // An unusable token is reported without its text.
  if (resp->status != 200 || !UsableToken(resp->body)) {
    return Fail("instance metadata: " + r.method + " " + r.url + ": HTTP " +
                std::to_string(resp->status) + (resp->status == 200 ? ", unusable token" : ""));
  }
  return std::move(resp->body);
}

Result<std::string> Imds::Get(const std::string& path) {
  // A token that has run out is refused with 401: fetch a new one, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A token from an earlier call is used again, so reading the region and then the credentials
    // normally costs one PUT.
    if (token_.empty()) {
      auto token = FetchToken();
      if (!token) return token;
      token_ = *token;
    }
    net::Request r = MetadataRequest("GET", endpoint_ + path);
    r.headers.emplace_back("X-aws-ec2-metadata-token", token_);
    auto resp = transport_.RoundTrip(r);
    if (!resp) return Fail(Unreachable(resp.error()));
    // Clearing the token makes the second pass fetch a new one. A 401 on that pass is not retried
    // but falls through to the status check below and fails.
    if (resp->status == 401 && attempt == 0) {
      token_.clear();
      continue;
    }
    if (resp->status != 200) {
      return Fail("instance metadata: GET " + r.url + ": HTTP " + std::to_string(resp->status));
    }
    return std::move(resp->body);
  }
  return Fail("instance metadata: GET " + endpoint_ + path + ": token refused");
}

Result<std::string> Imds::Region() {
  auto region = Get("/latest/meta-data/placement/region");
  if (!region) return region;
  while (!region->empty() && std::isspace(static_cast<unsigned char>(region->back()))) {
    region->pop_back();
  }
  if (region->empty()) return Fail("instance metadata: empty region");
  return region;
}

Result<Credentials> Imds::RoleCredentials() {
  auto roles = Get(kCredentialsPath);
  if (!roles) return std::unexpected(roles.error());
  // With a single role and no newline, find gives npos and substr takes the whole answer.
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.back()))) role.pop_back();
  if (role.empty()) return Fail("instance metadata: the host has no role");

  auto body = Get(kCredentialsPath + role);
  if (!body) return std::unexpected(body.error());
  // The answer holds secrets: errors name fields, never the text.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(*body)).get(doc) != simdjson::SUCCESS) {
    return Fail("instance metadata: credentials of role \"" + role + "\" are not JSON");
  }
  std::string_view code;
  // An answer without a "Code" field counts as a success; the key checks below still apply.
  if (doc["Code"].get(code) != simdjson::SUCCESS) code = "Success";
  if (code != "Success") {
    return Fail("instance metadata: credentials of role \"" + role + "\": " + std::string(code));
  }
  std::string_view id, secret, token, expiration;
  if (doc["AccessKeyId"].get(id) != simdjson::SUCCESS ||
      doc["SecretAccessKey"].get(secret) != simdjson::SUCCESS || id.empty() || secret.empty()) {
    return Fail("instance metadata: credentials of role \"" + role + "\" lack a key");
  }
  // The views point into memory the parser owns, so the values are copied into strings before it
  // goes out of scope.
  Credentials c{std::string(id), std::string(secret), "", std::nullopt};
  if (doc["Token"].get(token) == simdjson::SUCCESS) c.SessionToken = token;
  if (doc["Expiration"].get(expiration) == simdjson::SUCCESS) {
    c.Expires = ParseUtc(expiration);
    // Without this check an unreadable date would leave Expires empty, which is how credentials
    // that do not expire look. A missing field is accepted and does leave it empty.
    if (!c.Expires) {
      return Fail("instance metadata: credentials of role \"" + role +
                  "\" have an unreadable expiration \"" + std::string(expiration) + "\"");
    }
  }
  return c;
}

}  // namespace hx::aws

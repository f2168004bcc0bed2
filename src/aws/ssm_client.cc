/*
 * Reads the parameters directly under a path, page by page, and returns them only if every page
 * arrives in order. GetParametersByPath holds the mutex for the whole read and goes through Call
 * for each page. Call renews credentials close to expiry, signs the request, sends it, and returns
 * either the body or an error with secrets struck out. Since the lock spans all of this, the
 * credentials used for signing are still the ones in settings_ when Redact looks for them.
 */
#include "aws/ssm_client.h"

#include <simdjson.h>

#include <unordered_set>

#include "aws/sigv4.h"
#include "aws/url.h"
#include "core/strings.h"

namespace hx::aws {
namespace {

constexpr const char* kService = "ssm";
// Temporary credentials are renewed this long before they run out, so that a
// request is never signed with ones about to expire on the way.
constexpr auto kRenewAhead = std::chrono::minutes(5);
// Bounds one request, connecting included.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// The store's own message in an error is cut to this many bytes.
constexpr size_t kMaxStoreMessage = 1024;

net::TransportSettings TransportFor(const Settings& s) {
  net::TransportSettings t;
  t.connect_timeout = kRequestTimeout;
  t.tls_handshake_timeout = kRequestTimeout;
  t.response_header_timeout = kRequestTimeout;
  t.proxy.kind = net::ProxyChoice::Kind::kEnvironment;
  t.proxy.getenv = s.getenv;
  t.ca_pem = s.ca_pem;
  return t;
}

// Counts bytes, and the dots come on top of the limit: with a max of 200, a text of 201 bytes
// comes back as 203.
std::string Clip(std::string text, size_t max) {
  if (text.size() > max) {
    text.resize(max);
    text += "...";
  }
  return text;
}

std::string GetParametersByPathBody(const std::string& path, const std::string* next_token) {
  std::string out = "{\"Path\":";
  AppendJsonString(out, path);
  out += ",\"Recursive\":false,\"WithDecryption\":true";
  // Null for the first page, which leaves the field out of the request altogether.
  if (next_token) {
    out += ",\"NextToken\":";
    AppendJsonString(out, *next_token);
  }
  out += '}';
  return out;
}

void ReplaceAll(std::string& text, const std::string& secret) {
  // An empty secret, as when the credentials carry no session token, matches at every position:
  // the loop would insert marks without end.
  if (secret.empty()) return;
  static const std::string kMark = "<redacted>";
  // The search resumes behind the mark just written. A secret such as "act" also occurs inside
  // "<redacted>" and would otherwise be replaced there again and again.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so TransportFor reads `settings`
// before settings_ moves from it. Declaring settings_ ahead of transport_ would break that.
SsmClient::SsmClient(Settings settings, Clock& clock)
    : clock_(clock), transport_(TransportFor(settings), clock), settings_(std::move(settings)) {}

// Credentials without an expiry or without a refresh function are used as they are. For ones
// expiring at 12:00, nothing happens before 11:55; from then on each call tries a renewal, and a
// failed one matters only from 12:00.
Result<void> SsmClient::FreshCredentials() {
  Credentials& c = settings_.credentials;
  if (!c.Expires || !settings_.refresh || clock_.Now() + kRenewAhead < *c.Expires) return {};
  // This may take a while, so after a failure the clock is read again. `c` is assigned only on
  // success and still holds the old credentials then.
  auto renewed = settings_.refresh();
  if (renewed) {
    c = *renewed;
    return {};
  }
  // Not yet expired: the old ones still serve.
  if (clock_.Now() < *c.Expires) return {};
  return Fail(
      Error::Wrap("renewing expired credentials: " + renewed.error().message(), renewed.error()));
}

std::string SsmClient::Redact(std::string text, const std::string& signature) const {
  ReplaceAll(text, settings_.credentials.SecretAccessKey);
  ReplaceAll(text, settings_.credentials.SessionToken);
  ReplaceAll(text, signature);
  return text;
}

// Recurses to the deepest cause and rebuilds the chain on the way back, because a secret may be
// repeated at several levels. Kind and code are carried over so that callers can still match on
// them.
Error SsmClient::Redact(const Error& error, const std::string& signature) const {
  std::shared_ptr<const Error> cause;
  if (error.cause()) cause = std::make_shared<const Error>(Redact(*error.cause(), signature));
  return Error(Redact(error.message(), signature), error.kind(), error.code(), std::move(cause));
}

Result<std::string> SsmClient::Call(const std::string& operation, const std::string& body) {
  const std::string what = "parameter store " + operation;
  // Must come before signing, which reads settings_.credentials.
  if (auto fresh = FreshCredentials(); !fresh) {
    return Fail(Error::Wrap(what + ": " + fresh.error().message(), fresh.error()));
  }
  auto url = SplitUrl(settings_.endpoint);
  if (!url) return Fail(what + ": " + url.error().message());

  net::Request req;
  req.method = "POST";
  req.url = settings_.endpoint;
  req.body = body;
  req.timeout = kRequestTimeout;
  req.max_body = kMaxAnswerBytes;
  req.headers = {{"Host", url->host_header},
                 {"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AmazonSSM." + operation}};
  // Signature Version 4 covers the body and the signed headers, so changing those after this point
  // would make the store refuse the request. The signature is kept to be struck out of errors.
  auto signature = SignV4(req, settings_.credentials, settings_.region, kService, clock_.Now());
  if (!signature) return Fail(what + ": " + signature.error().message());

  auto resp = transport_.RoundTrip(req);
  if (!resp) {
    Error cause = Redact(resp.error(), *signature);
    return Fail(Error::Wrap(what + ": " + cause.message(), cause, cause.kind()));
  }
  if (resp->status >= 200 && resp->status < 300) return std::move(resp->body);

  // The store's error: {"__type": "[namespace#]Name", "message": "..."}.
  std::string type, message;
  size_t message_max = kMaxStoreMessage;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(simdjson::padded_string(resp->body)).get(doc) == simdjson::SUCCESS) {
    std::string_view v;
    // "ns#AccessDeniedException" gives "AccessDeniedException". Without a '#', rfind returns npos,
    // and npos + 1 wraps to 0, which keeps the whole text.
    if (doc["__type"].get(v) == simdjson::SUCCESS) type = v.substr(v.rfind('#') + 1);
    if (doc["message"].get(v) == simdjson::SUCCESS || doc["Message"].get(v) == simdjson::SUCCESS) {
      message = v;
    }
  } else {
    // Not JSON, so perhaps a page from something in between: the raw body is shown, but cut much
    // shorter.
    message = std::move(resp->body);
    message_max = 200;
  }
  const std::string status = "HTTP " + std::to_string(resp->status);
  // Secrets are taken out before anything is cut, so that no part of one is
  // left behind.
  type = Clip(Redact(std::move(type), *signature), kMaxStoreMessage);
  message = Clip(Redact(std::move(message), *signature), message_max);
  std::string text = what + ": " + (type.empty() ? status : type + " (" + status + ")");
  if (!message.empty()) text += ": " + message;
  // With no type to report, the status text, such as "HTTP 502", also serves as the error's kind.
  return Fail(Error(std::move(text), type.empty() ? status : type, resp->status));
}

Result<std::vector<Parameter>> SsmClient::GetParametersByPath(const std::string& path) {
  MutexLock lock(mu_);
  const std::string what = "parameter store GetParametersByPath";
  std::vector<Parameter> out;
  // Every page token the store has given in this read: a store that hands
  // one back again would page forever.
  std::unordered_set<std::string> seen;
  std::optional<std::string> next;
  size_t held = 0;
  simdjson::dom::parser parser;
  for (int page = 1;; ++page) {
    auto body = Call("GetParametersByPath", GetParametersByPathBody(path, next ? &*next : nullptr));
    if (!body) return std::unexpected(body.error());

    auto bad = [&](const char* why) {
      return Fail(what + ": unreadable answer: " + std::string(why));
    };
    auto too_much = [&] {
      return Fail(what + ": the parameters under \"" + path + "\" take more than " +
                  std::to_string(kMaxHeldBytes) + " bytes (names, values and page tokens)");
    };
    simdjson::dom::element doc;
    // The DOM parser keeps strings in its own buffer, so the padded copy may go at once. The next
    // parse reuses that buffer, which is why names, values and tokens are copied out before the
    // loop goes round.
    if (parser.parse(simdjson::padded_string(*body)).get(doc) != simdjson::SUCCESS ||
        !doc.is_object()) {
      return bad("not a JSON object");
    }
    simdjson::dom::element params;
    // A missing or null list counts as an empty page, and paging goes on if there is a token.
    if (doc["Parameters"].get(params) == simdjson::SUCCESS && !params.is_null()) {
      simdjson::dom::array list;
      if (params.get(list) != simdjson::SUCCESS) return bad("Parameters is not a list");
      for (simdjson::dom::element p : list) {
        std::string_view name, value;
        if (p["Name"].get(name) != simdjson::SUCCESS ||
            p["Value"].get(value) != simdjson::SUCCESS) {
          return bad("a parameter without a text Name and Value");
        }
        held += name.size() + value.size();
        // Checked before the copy, so `out` never grows past the bound.
        if (held > kMaxHeldBytes) return too_much();
        out.push_back({std::string(name), std::string(value)});
      }
    }
    std::string_view token;
    simdjson::dom::element token_elem;
    if (doc["NextToken"].get(token_elem) != simdjson::SUCCESS || token_elem.is_null()) break;
    if (token_elem.get(token) != simdjson::SUCCESS) return bad("NextToken is not a text");
    if (token.empty()) break;
    // Reached only when the store offers another page: page 1000 without a token succeeds, with
    // one it fails.
    if (page == kMaxPages) {
      return Fail(what + ": more than " + std::to_string(kMaxPages) + " pages under \"" + path +
                  "\"");
    }
    held += token.size();
    if (held > kMaxHeldBytes) return too_much();
    // With tokens A, B, A the read stops at page 3, before A is sent a second time.
    if (!seen.emplace(token).second) {
      return Fail(what + ": the store gave page " + std::to_string(page) +
                  " a NextToken it had given before (it would page forever)");
    }
    next = std::string(token);
  }
  return out;
}

Result<std::unique_ptr<ParameterStore>> NewParameterStore(const Environment& env, Clock& clock) {
  auto settings = DiscoverSettings(env);
  if (!settings) return std::unexpected(settings.error());
  return std::make_unique<SsmClient>(std::move(*settings), clock);
}

Result<std::unique_ptr<ParameterStore>> NewParameterStore() {
  return NewParameterStore(Environment::FromProcess());
}

}  // namespace hx::aws

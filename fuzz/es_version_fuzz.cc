// The search node's answer to the version probe (GET "/"), served by a
// stand-in node. The first byte picks the status; the rest is the body. The
// probe must give the text at "version"."number" exactly when the answer is
// a success holding a non-empty one, and an error otherwise, never more text
// than the body holds.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "es/client.h"
#include "http_stub.h"
#include "net/http.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> Expected(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view number;
  if (parser.parse(simdjson::padded_string(body)).get(doc) != simdjson::SUCCESS) return std::nullopt;
  if (doc["version"]["number"].get(number) != simdjson::SUCCESS || number.empty()) return std::nullopt;
  return std::string(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static hx::fuzz::HttpStub* node = new hx::fuzz::HttpStub;
  static std::shared_ptr<hx::es::NodeClient> client = [] {
    hx::net::TransportSettings s;
    s.proxy.kind = hx::net::ProxyChoice::Kind::kUrl;
    s.proxy.url = node->Url();
    auto base = std::make_shared<hx::net::Transport>(s);
    auto c = hx::es::NodeClient::New({.host = "192.0.2.1", .port = "9200"}, base);
    Check(c.has_value());
    return *c;
  }();
  static constexpr int kStatus[] = {200, 200, 200, 201, 301, 401, 404, 500};
  const int status = kStatus[data[0] % std::size(kStatus)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  node->Set(status, body);
  auto v = client->Version(nullptr);
  const auto want = status >= 200 && status < 300 ? Expected(body) : std::nullopt;
  Check(v.has_value() == want.has_value());
  if (v) {
    Check(*v == *want && v->size() <= body.size());
  } else {
    Check(!v.error().message().empty());
  }
  return 0;
}

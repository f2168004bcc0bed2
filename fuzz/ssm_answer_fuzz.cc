// The parameter store's answers to GetParametersByPath, served by a stand-in
// store (every page the same answer). The first byte picks the status; the
// rest is the body. A read gives parameters or an error, never throws, never
// holds more than the answer, and never lets the client's secrets into an
// error text, whatever the store echoes back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "aws/ssm_client.h"
#include "http_stub.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kSecret[] = "fuzzSecretAccessKey0123456789abcdefABCDEF";
constexpr char kToken[] = "fuzzSessionToken0123456789";

bool Leaks(const hx::Error& e) {
  if (e.message().find(kSecret) != std::string::npos) return true;
  if (e.message().find(kToken) != std::string::npos) return true;
  return e.cause() && Leaks(*e.cause());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static hx::fuzz::HttpStub* store = new hx::fuzz::HttpStub;
  static hx::aws::SsmClient* client = [] {
    hx::aws::Settings s;
    s.region = "eu-west-1";
    s.endpoint = "http://ssm.eu-west-1.fuzz.invalid/";
    s.credentials = {.AccessKeyId = "AKIDFUZZ", .SecretAccessKey = kSecret, .SessionToken = kToken};
    s.getenv = [url = store->Url()](std::string_view name) -> std::string {
      return name == "HTTP_PROXY" ? url : "";
    };
    return new hx::aws::SsmClient(std::move(s));
  }();
  static constexpr int kStatus[] = {200, 200, 200, 200, 400, 403, 500};
  const int status = kStatus[data[0] % std::size(kStatus)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  store->Set(status, body);
  auto r = client->GetParametersByPath("/hx/agent/");
  if (!r) {
    Check(!r.error().message().empty());
    Check(!Leaks(r.error()));
    if (status != 200) Check(r.error().code() == status);
    return 0;
  }
  Check(status == 200);
  Check(r->size() <= body.size());
  size_t total = 0;
  for (const auto& p : *r) total += p.Name.size() + p.Value.size();
  Check(total <= body.size());
  return 0;
}

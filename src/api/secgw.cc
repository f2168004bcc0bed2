/*
 * Posts query samples to the gateway as JSON and parses the reply into a typed answer. The base
 * address is one process-wide string behind a mutex, and the client receives the BaseURI function
 * itself, not the text it returned at construction.
 */
#include "api/secgw.h"

namespace hx::secgw {
namespace {

Mutex g_mu;
std::string& Base() {
  static auto* base = new std::string();  // guarded by g_mu
  return *base;
}

}  // namespace

void SetBaseURI(std::string uri) {
  MutexLock lock(g_mu);
  Base() = std::move(uri);
}

std::string BaseURI() {
  // The copy is made under the lock, so no caller holds a reference that SetBaseURI could change.
  MutexLock lock(g_mu);
  return Base();
}

Client::Client(std::string token)
    : api::Client(std::move(token),
                  api::Flavour{BaseURI, kApiVersion, kUserAgent,
                               "sg-client does not follow HTTP redirects", false, false}) {}

std::pair<SaveSamplesResponse, api::Reply> QueriesService::SaveSamples(
    const std::vector<QuerySample>& samples) {
  SaveSamplesResponse answer;
  auto body = ToJson(samples);
  if (!body) return {answer, api::Reply{std::nullopt, body.error()}};
  api::Destination dest = [&answer](std::string_view json) -> Result<> {
    auto r = ParseSaveSamplesResponse(json);
    if (!r) return Fail(r.error());
    // Assigned only after a full parse, so a malformed reply leaves the defaults.
    answer = std::move(*r);
    return {};
  };
  api::Reply reply = c_.makeRequest("POST", "/queries/samples", {}, *body, &dest);
  return {std::move(answer), std::move(reply)};
}

}  // namespace hx::secgw

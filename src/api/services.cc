/*
 * Each call builds a path, writes its arguments as JSON and hands both to the client's
 * makeRequest. Calls that expect an answer also pass a destination, a callback that parses the
 * reply body into a local variable of the call, which is then moved out beside the reply. Where
 * writing the JSON can fail, or a required host type is empty, the call returns a failed reply and
 * sends nothing.
 */
#include "api/services.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace hx::api {
namespace {

const std::optional<std::string> kEmptyObject = std::string("{}");

Reply Failed(Error e) { return Reply{std::nullopt, std::move(e)}; }

// A reply whose body could not even be written.
template <class T>
std::optional<std::string> Body(const Result<T>& json, Reply& failed) {
  // An empty return means that the failed reply has been filled in and must be returned by the
  // caller; on success it is left untouched.
  if (!json) {
    failed = Failed(json.error());
    return std::nullopt;
  }
  return *json;
}

Destination IntoStringMap(StringMap& out) {
  // The callback keeps a reference to the map, so the map must outlive the request. It is replaced
  // as a whole and only after a successful parse, so a bad answer leaves it as it was.
  return [&out](std::string_view json) -> Result<> {
    auto m = ParseStringMap(json);
    if (!m) return Fail(m.error());
    out = std::move(*m);
    return {};
  };
}

const Error& EmptyHostType() {
  // Allocated once and never destroyed, so the reference stays valid even while the process shuts
  // down.
  static const Error* e = new Error("empty host type");
  return *e;
}

}  // namespace

Reply AgentsService::CheckIn(uint64_t host, const std::string& agent, int64_t pid,
                             const std::string& version, uint32_t started, const std::string& sha,
                             uint32_t ts, std::vector<AgentTaskStatus> tasks) {
  AgentStatus status{pid, version, started, sha, ts, std::move(tasks)};
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), {},
                        ToJson(status), nullptr);
}

Reply AgentsService::PublishFeatures(uint64_t host, const std::string& agent,
                                     const std::vector<AgentFeature>& features) {
  return c_.makeRequest("POST", fmt::format("/hosts/{}/agents/{}/features", host, agent), {},
                        ToJson(features), nullptr);
}

std::pair<StringMap, Reply> AgentsService::GetConfig(uint64_t host, const std::string& agent) {
  StringMap config;
  Destination dest = IntoStringMap(config);
  Reply r = c_.makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", host, agent), {},
                           kEmptyObject, &dest);
  return {std::move(config), std::move(r)};
}

Reply AgentsService::ReportConfig(uint64_t host, const std::string& agent,
                                  const std::map<std::string, ConfigElem>& options) {
  ConfigData data;
  for (const auto& [name, elem] : options) {
    // The masking works on a copy, so the caller's options keep their real values. An empty value
    // stays empty, which lets the receiver tell an unset secret from a set one.
    ConfigElem e = elem;
    // Secrets never leave the host in the clear: a sensitive option (the API
    // token) is reported as marked, like a "secret-" one, without its value.
    if ((name.starts_with("secret-") || e.Sensitive) && !e.Value.empty()) e.Value = "secret";
    data.Elems.emplace(name, std::move(e));
  }
  StringMap ignored;
  // The answer must still parse as a map of strings for the callback to succeed, though its
  // content is dropped.
  Destination dest = IntoStringMap(ignored);
  return c_.makeRequest("PUT",
                        fmt::format("/hosts/{}/agents/{}/config/current?version=1", host, agent),
                        {}, ToJson(data), &dest);
}

Reply AgentsService::SendProfile(uint64_t host, const std::string& agent,
                                 const std::string& profile, std::string_view bytes) {
  // A profile is arbitrary bytes, which a JSON string cannot carry directly, so it travels as
  // Base64 inside one.
  return c_.makeRequest("POST",
                        fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, profile), {},
                        JsonString(Base64(bytes)), nullptr);
}

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  Reply failed;
  auto body = Body(ToJson(asserts), failed);
  if (!body) return failed;
  return c_.makeRequest("POST", "/asserts/asserts", {}, body, nullptr);
}

Reply EventsService::Create(Event& event) {
  // This changes the caller's event, and the change stays even when writing or sending it fails.
  if (event.Group.empty()) event.Group = "system";
  Reply failed;
  auto body = Body(ToJson(event), failed);
  if (!body) return failed;
  return c_.makeRequest("POST", "/events", {}, body, nullptr);
}

std::pair<StringMap, Reply> HostsService::GetCredentials(uint64_t host, const std::string& type) {
  StringMap creds;
  if (type.empty()) return {creds, Failed(EmptyHostType())};
  Destination dest = IntoStringMap(creds);
  Reply r = c_.makeRequest("GET", fmt::format("/hosts/{}/credentials?type={}", host, type), {},
                           kEmptyObject, &dest);
  return {std::move(creds), std::move(r)};
}

Reply HostsService::SetCredentials(uint64_t host, const std::string& type,
                                   const StringMap& credentials) {
  if (type.empty()) return Failed(EmptyHostType());
  return c_.makeRequest("PUT", fmt::format("/hosts/{}/credentials?type={}", host, type), {},
                        ToJson(credentials), nullptr);
}

Reply HostsService::ModifyProperties(uint64_t host, const std::string& properties) {
  // The text goes out as the body unchanged and unchecked here, so the caller must supply complete
  // JSON.
  return c_.makeRequest("PUT", fmt::format("/hosts/{}", host), {}, properties, nullptr);
}

// The number is meaningful only when the reply carries no error: every failure returns 0, and an
// answer of 0 is itself accepted. For example, {"cluster": 7} gives 7, while -1 or a missing key
// gives 0 and an error.
std::pair<int64_t, Reply> HostsService::SetCluster(uint64_t host, const std::string& name) {
  std::map<std::string, int64_t> answer;
  Destination dest = [&answer](std::string_view json) -> Result<> {
    auto m = ParseIntMap(json);
    if (!m) return Fail(m.error());
    answer = std::move(*m);
    return {};
  };
  Reply r = c_.makeRequest("PUT", fmt::format("/hosts/{}/cluster", host), {},
                           ToJson(StringMap{{"name", std::string(TrimSpace(name))}}), &dest);
  if (!r.ok()) return {0, std::move(r)};
  if (!r.response) return {0, Reply{std::nullopt, Error("no payload")}};
  // Stricter than the check above: a reply without an error but with another status, such as 201,
  // is refused too. The response is kept beside the new error, so the caller can still inspect it.
  if (r.response->StatusCode != 200) {
    r.error = Error("unexpected http status");
    return {0, std::move(r)};
  }
  auto it = answer.find("cluster");
  if (it == answer.end() || it->second < 0) {
    r.error = Error("cluster field invalid or not present");
    return {0, std::move(r)};
  }
  return {it->second, std::move(r)};
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  Reply failed;
  auto body = Body(ToJson(samples), failed);
  if (!body) return failed;
  return c_.makeRequest("POST", "/queries/samples", {}, body, nullptr);
}

}  // namespace hx::api

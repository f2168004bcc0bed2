// The calls of the service API, grouped by the handle they belong to. Each
// is a thin operation over Client::makeRequest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"

namespace hx::api {

using StringMap = std::map<std::string, std::string>;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : c_(c) {}
  Reply CheckIn(uint64_t host, const std::string& agent, int64_t pid, const std::string& version,
                uint32_t started, const std::string& sha, uint32_t ts,
                std::vector<AgentTaskStatus> tasks);
  Reply PublishFeatures(uint64_t host, const std::string& agent,
                        const std::vector<AgentFeature>& features);
  // The agent's configuration, name to value.
  std::pair<StringMap, Reply> GetConfig(uint64_t host, const std::string& agent);
  // Reports the options; a "secret-" option with a value is reported as "secret".
  // Other values are sent as given: pass values fit to be shown, such as the
  // option registry's current options (URL passwords hidden).
  Reply ReportConfig(uint64_t host, const std::string& agent,
                     const std::map<std::string, ConfigElem>& options);
  Reply SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                    std::string_view bytes);

 private:
  Client& c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client& c) : c_(c) {}
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client& c_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : c_(c) {}
  // Fills in the group "system" when it is empty.
  Reply Create(Event& event);

 private:
  Client& c_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : c_(c) {}
  // "empty host type" without a request when `type` is empty.
  std::pair<StringMap, Reply> GetCredentials(uint64_t host, const std::string& type);
  Reply SetCredentials(uint64_t host, const std::string& type, const StringMap& credentials);
  // `properties` is JSON text.
  Reply ModifyProperties(uint64_t host, const std::string& properties);
  // Registers the host's cluster under its trimmed name; gives the cluster's number.
  std::pair<int64_t, Reply> SetCluster(uint64_t host, const std::string& name);

 private:
  Client& c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  Reply AddSamples(const std::vector<QuerySample>& samples);

 private:
  Client& c_;
};

}  // namespace hx::api

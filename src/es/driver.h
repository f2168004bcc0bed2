// The search node's side of the connection loop: the driver that tries the
// variations of a set of credentials, the connection step of the agent's
// start-up, and the registration of the node's cluster with the service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "conn/manager.h"
#include "es/client.h"

namespace hx::es {

// The alternative users and password tried beside the given ones.
inline const std::vector<std::string> kExtraUsers = {"", "elastic"};
inline const std::vector<std::string> kExtraPasswords = {""};

// A working node client for one set of parameters ("host", "port", "user",
// "pass", "sslEnabled"), checked with the version probe; `cancel` (may be
// null) gives the probe up.
Result<std::shared_ptr<NodeClient>> getDB(const conn::Creds& params, OneShot* cancel = nullptr,
                                          std::shared_ptr<net::Transport> base = nullptr);

class driver final : public conn::Connector {
 public:
  // `cancel` (may be null), raised by a stop, ends the walk between
  // variations and gives up a probe under way, which is no failed variation
  // (neither logged above DEBUG nor pruned); `base` is the transport node
  // clients are copied from (the process transport when null).
  explicit driver(OneShot* cancel = nullptr, std::shared_ptr<net::Transport> base = nullptr)
      : cancel_(cancel), base_(std::move(base)) {}

  std::string HostType() override { return "es"; }
  Result<conn::Creds> SetupUser(const conn::Creds& creds, std::string_view) override { return creds; }
  conn::Attempt TryConnecting(const conn::Creds& creds, std::string_view bindings) override;

  // Told of each variation tried, with its index in the ranked list and its
  // outcome (null when it connected); may be empty.
  std::function<void(size_t index, const conn::Creds& variation, const Error* failure)> on_tried;

 private:
  OneShot* cancel_;
  std::shared_ptr<net::Transport> base_;
};

// The parameters the connection loop starts from.
inline const conn::Creds kDefaultParams = {{"host", "127.0.0.1"}, {"port", "9200"}};

// The start-up's connection step: the node client, or null when `cancel` was
// raised first.
std::shared_ptr<NodeClient> connectToDB(OneShot& cancel, const conn::ManagerOptions& options,
                                        conn::ManagerEnv& env, std::shared_ptr<net::Transport> base = nullptr);

struct ClusterOptions {
  uint64_t host_id = 0;
  bool enable_cluster = true;  // "enable-cluster"
};

// Tells the service which cluster the node belongs to (clears it when the
// name is blank or clusters are off) and logs the outcome; never fails.
void registerCluster(std::string_view name, const ClusterOptions& options, api::Client& client);

}  // namespace hx::es

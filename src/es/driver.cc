#include "es/driver.h"

#include "api/services.h"
#include "conn/conn_log.h"
#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/log.h"

namespace hx::es {

Result<std::shared_ptr<NodeClient>> getDB(const conn::Creds& params, OneShot* cancel,
                                          std::shared_ptr<net::Transport> base) {
  NodeClientOptions o;
  o.scheme = conn::Get(params, "sslEnabled") == "true" ? "https" : "http";
  o.host = conn::Get(params, "host");
  o.port = conn::Get(params, "port");
  o.user = conn::Get(params, "user");
  o.pass = conn::Get(params, "pass");
  auto client = NodeClient::New(o, std::move(base));
  if (!client) return Fail(client.error());
  auto version = (*client)->Version(cancel);
  if (!version) return Fail(version.error());
  log::Println("connected to Elasticsearch", *version);
  return client;
}

conn::Attempt driver::TryConnecting(const conn::Creds& creds_in, std::string_view bindings) {
  conn::Creds creds = creds_in;
  creds["db"] = "";
  conn::Attempt out;
  out.first_error = Error("EOF", "*errors.errorString");
  std::vector<conn::Creds> list =
      conn::PrioritizedEndpointVariations(creds, bindings, kExtraUsers, kExtraPasswords);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;
    if (cancel_ && cancel_->Raised()) break;
    auto client = getDB(list[i], cancel_, base_);
    if (i == 0) out.first_error = client ? std::nullopt : std::optional<Error>(client.error());
    if (!client && cancel_ && cancel_->Raised()) {
      // Given up for the stop: says nothing about the variation.
      log::Debugf("(variation {}) given up, stopping", i);
      break;
    }
    if (on_tried) on_tried(i, list[i], client ? nullptr : &client.error());
    if (client) {
      conn::LogConnSuccess(list[i], i, conn::Get(creds, "db"), "");
      out.connection = std::move(*client);
      out.creds = list[i];
      return out;
    }
    conn::PruneEndpoints(list, i, client.error());
    if (i > 0) {
      conn::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", list[i], client.error());
    } else {
      // The variations left to try: the later entries pruning kept.
      size_t left = 0;
      for (size_t j = 1; j < list.size(); ++j) left += !list[j].empty();
      conn::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters", left), list[i],
          client.error());
    }
  }
  return out;
}

std::shared_ptr<NodeClient> connectToDB(OneShot& cancel, const conn::ManagerOptions& options,
                                        conn::ManagerEnv& env, std::shared_ptr<net::Transport> base) {
  driver d(&cancel, std::move(base));
  auto connected = conn::ConnectToDB(d, kDefaultParams, cancel, options, env);
  if (!connected) return nullptr;
  return std::dynamic_pointer_cast<NodeClient>(connected->connection);
}

void registerCluster(std::string_view name_in, const ClusterOptions& options, api::Client& client) {
  const std::string name(TrimSpace(name_in));
  api::HostsService hosts(client);
  if (options.enable_cluster && !name.empty()) {
    auto [id, reply] = hosts.SetCluster(options.host_id, name);
    if (!reply.ok()) {
      log::Warnf("SetCluster({}) failed: {}", gofmt::Quote(name), reply.error->message());
    } else if (id != 0) {
      log::Printf("running on cluster {} with id {}", gofmt::Quote(name), id);
    } else {
      log::Printf("running standalone, cluster is {}", gofmt::Quote(name));
    }
    return;
  }
  (void)hosts.SetCluster(options.host_id, "");
  if (name.empty()) {
    log::Println("cluster name is blank, running standalone");
  } else {
    log::Printf("node belonging to cluster {}, running standalone", gofmt::Quote(name));
  }
}

}  // namespace hx::es

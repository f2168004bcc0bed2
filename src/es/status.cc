#include "es/status.h"

#include <exception>
#include <thread>

#include "api/client.h"
#include "es/node_stats.h"
#include "log/failure_run.h"
#include "log/log.h"

namespace hx::es {
namespace {

// The cluster registration of one run of the loop: started at most once,
// given up and joined when the run ends, however it ends.
class Registration {
 public:
  ~Registration() {
    cancel_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  void Start(const std::function<void(const std::string&)>& body, std::string name) {
    if (thread_.joinable() || !body) return;
    thread_ = std::thread([this, body, name = std::move(name)] {
      api::CancelScope scope(&cancel_);
      try {
        body(name);
      } catch (const std::exception& e) {
        log::Warnln("registerCluster failed:", e.what());
      } catch (...) {
        log::Warnln("registerCluster failed: unknown exception");
      }
    });
  }

 private:
  OneShot cancel_;
  std::thread thread_;
};

}  // namespace

void getStatus(BoundedQueue<Sample>& samples, BoundedQueue<WallTime>& ticks, NodeClient& db,
               checkin::State& checkin, const StatusOptions& options) {
  NodeStatsReader reader;
  net::Request request = db.NewRequest(kLocalNodeStatsPath, kMaxNodeStatsReply);
  request.cancel = options.cancel;
  request.cancel_means_stopping = true;
  auto stopping = [&] { return options.cancel && options.cancel->Raised(); };
  Registration registration;
  bool registered = false;
  log::FailureRun failed;  // ticks without a sample, since the last one with
  while (std::optional<WallTime> tick = ticks.Take()) {
    // The ticks still queued at a stop bring no request.
    if (stopping()) continue;
    auto answer = db.Do(request);
    if (!answer && stopping()) {
      // Given up for the stop: no failure of the node, nor of its connection.
      log::Debugln("getStatus: request given up, stopping");
      continue;
    }
    if (!answer) {
      // Whatever went wrong, the next tick starts on a fresh connection.
      db.DropConnections();
      checkin.Error("");
      log::Warnln("getStatus failed:", answer.error().message());
      failed.Failed(*tick);
      continue;
    }
    auto stats = reader.Read(answer->body, options.host_id, Ts::FromTime(*tick));
    if (!stats) {
      checkin.Error("");
      if (IsEmptyStats(stats.error())) {
        log::Warnln("empty stats");
      } else {
        db.DropConnections();
        log::Warnln("getStatus failed:", stats.error().message());
      }
      failed.Failed(*tick);
      continue;
    }
    if (!registered && !stopping())
      registration.Start(options.register_cluster, stats->cluster_name);
    (void)samples.Put(std::move(stats->sample));  // a closed queue drops it: shutdown
    checkin.Ok();
    failed.Succeeded("node statistics are read again", "tick");
    registered = true;
  }
}

}  // namespace hx::es

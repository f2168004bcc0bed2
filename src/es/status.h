// The agent's main loop: once a tick, the local node's statistics become one
// sample on the queue of samples.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/one_shot.h"
#include "core/sample.h"
#include "es/client.h"

namespace hx::es {

// The request of every tick.
inline constexpr char kLocalNodeStatsPath[] = "/_nodes/_local/stats";

struct StatusOptions {
  uint64_t host_id = 0;
  // Registers the node's cluster, given the reply's cluster name. Run once
  // per run of the loop, on a task of its own, with its API calls given up
  // when the loop ends; whatever it throws is logged.
  std::function<void(const std::string& cluster_name)> register_cluster;
  // Raised by a stop (may be null): gives up the request under way.
  OneShot* cancel = nullptr;
};

// Runs until `ticks` ends: asks `db` for the local node's statistics on each
// tick and puts one sample, stamped with the tick's second, on `samples`.
// A failed tick logs "getStatus failed: <error>" (or "empty stats") and
// marks the check-in in error; a good one marks it OK, and the first good
// one after failed ticks says so at INFO: "node statistics are read again
// after 3 failed ticks since <the first failed tick's time>". Once `cancel` is
// raised no request is sent, and the one it gives up is no failed tick: it
// leaves the check-in as it was and the node's connections in place.
void getStatus(BoundedQueue<Sample>& samples, BoundedQueue<WallTime>& ticks, NodeClient& db,
               checkin::State& checkin, const StatusOptions& options);

}  // namespace hx::es

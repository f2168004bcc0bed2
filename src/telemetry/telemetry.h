// The agent's reports about itself: ticks its tasks lost and its traffic to
// the service API, sent through the queue of samples like any other metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/sample.h"
#include "ticker/ticker.h"

namespace hx::telemetry {

// Task, check-in and subscription names.
inline constexpr char kMissedMultiticks[] = "GetMissedMultiticks";
inline constexpr char kApiTraffic[] = "GetApiTraffic";

// The dropped-ticks reporter. Once a second by its own timer on `clock` (not
// by any of the tickers) it puts one Sample for `host` on `samples`:
//   "agents.<agent>.dropped_ticks"  "c"  the sum of the tickers' totals;
// and, for a ticker whose total changed since the previous second, one
//   "agents.<agent>.<subscriber>.dropped_ticks"  "g"
// per subscriber that has lost a tick (names cleaned with
// ScrubMetricNameComponent; a name that cleans to nothing gives no point).
//
// Returns as soon as every ticker of `tickers` has stopped (at once for an
// empty list), without sending that second's sample, and when `samples` is
// closed. Waits while `samples`
// is full. `agent` is the agent's name, cleaned here.
void GetMissedMultiticks(BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                         const std::vector<std::shared_ptr<ticker::Ticker>>& tickers,
                         Clock& clock = RealClock());

// The API totals last reported as "agents.all" deltas. The caller owns it and
// hands the same object to every run of the reporter, so that a run restarted
// after a failure reports only what is new. Used by one reporter at a time.
struct ApiTotals {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

// Where the API traffic figures come from: by default every live API client
// of the process, summed.
using StatsSource = std::function<api::Stats()>;

// The API-traffic reporter. For each tick taken from `ticks` it puts one
// Sample for `host`, stamped with the tick's second, on `samples`:
//   "agents.<agent>.api.total.req_count"         "d"  requests so far
//   "agents.<agent>.api.total.bytes_sent"        "d"  request bytes so far
//   "agents.<agent>.api.<endpoint>.bytes_sent"   "d"  per endpoint
//   "agents.all.api.total.req_count"             "c"  requests since `reported`
//   "agents.all.api.total.bytes_sent"            "c"  bytes since `reported`
// The two "agents.all" points appear only when their total has grown past
// `reported`, which then takes the new total. After each sample it calls Ok
// on `state`.
//
// Returns when `ticks` ends or `samples` is closed. Waits while `samples` is
// full.
void GetApiTraffic(BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                   BoundedQueue<WallTime>& ticks, checkin::State& state, ApiTotals& reported,
                   const StatsSource& stats = api::GetStats);

// The task bodies as the agent runs them under the robust runner: each run
// opens the check-in named after the task in `table` and subscribes under the
// same name to `shared`; on every way out it unsubscribes and marks the
// check-in exited.

// Holds a dry subscription (listed among the subscribers, keeping the ticker
// from finishing, but given no ticks) and reports on `shared` alone.
void MissedMultiticksTask(checkin::Table& table, const std::shared_ptr<ticker::Ticker>& shared,
                          BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                          Clock& clock = RealClock());

// Reports on every tick of its subscription; `reported` outlives the runs.
void ApiTrafficTask(checkin::Table& table, const std::shared_ptr<ticker::Ticker>& shared,
                    BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                    ApiTotals& reported, const StatsSource& stats = api::GetStats);

}  // namespace hx::telemetry

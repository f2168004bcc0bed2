// The agent's reports about itself: ticks its tasks lost and its traffic to
// the service API, sent through the queue of samples like any other metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/sample.h"
#include "robust/loop_task.h"
#include "ticker/ticker.h"

namespace hx::telemetry {

// Task, check-in and subscription names.
inline constexpr char kMissedMultiticks[] = "GetMissedMultiticks";
inline constexpr char kApiTraffic[] = "GetApiTraffic";

// The dropped-ticks reporter's figures. For each second `t` it gives one
// Sample for `host`:
//   "agents.<agent>.dropped_ticks"  "c"  the sum of the tickers' totals;
// and, for a ticker whose total changed since the previous second, one
//   "agents.<agent>.<subscriber>.dropped_ticks"  "g"
// per subscriber that has lost a tick (names cleaned with
// ScrubMetricNameComponent; a name that cleans to nothing gives no point).
// Once every ticker of `tickers` has stopped (at once for an empty list) it
// gives nothing, that second's sample included: the reporter ends. `agent`
// is the agent's name, cleaned here. Used by one reporter at a time.
class MissedMultiticks {
 public:
  MissedMultiticks(uint64_t host, const std::string& agent,
                   std::vector<std::shared_ptr<ticker::Ticker>> tickers);
  std::optional<Sample> Report(WallTime t);

 private:
  struct Seen {
    int64_t dropped = 0;
    bool stopped = false;
  };
  // The point name of a subscriber's count, "" for a name that cleans to
  // nothing; built on its first drop.
  const std::string& SubscriberName(const std::string& subscriber);

  const uint64_t host_;
  const std::string prefix_;
  const std::string total_name_;
  std::map<std::string, std::string, std::less<>> subscriber_names_;
  const std::vector<std::shared_ptr<ticker::Ticker>> tickers_;
  std::vector<Seen> seen_;
  size_t running_;
};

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

// The names of the API-traffic sample for one agent, built once; an
// endpoint's name is built when the endpoint first shows up and kept.
class ApiTrafficNames {
 public:
  explicit ApiTrafficNames(const std::string& agent);
  const std::string& req_count() const { return req_count_; }
  const std::string& bytes_sent() const { return bytes_sent_; }
  // "" for an endpoint that cleans to nothing.
  const std::string& Endpoint(const std::string& endpoint);

 private:
  // Endpoints are the client's routes, a short list; past this many
  // (names that are not routes) the kept names are dropped and rebuilt.
  static constexpr size_t kMaxEndpoints = 256;
  std::string prefix_;
  std::string req_count_;
  std::string bytes_sent_;
  std::map<std::string, std::string, std::less<>> endpoints_;
};

// The API-traffic reporter's sample for the tick at `t`, for `host`, stamped
// with the tick's second, with the names kept in `names`:
//   "agents.<agent>.api.total.req_count"         "d"  requests so far
//   "agents.<agent>.api.total.bytes_sent"        "d"  request bytes so far
//   "agents.<agent>.api.<endpoint>.bytes_sent"   "d"  per endpoint
//   "agents.all.api.total.req_count"             "c"  requests since `reported`
//   "agents.all.api.total.bytes_sent"            "c"  bytes since `reported`
// The two "agents.all" points appear only when their total has grown past
// `reported`; `now` is set to the totals the sample reports, which become
// `reported` once the sample is on its queue.
Sample ApiTrafficSample(uint64_t host, ApiTrafficNames& names, WallTime t, const api::Stats& s,
                        const ApiTotals& reported, ApiTotals& now);

// The reporters as steps of a loop task, putting their samples on `samples`
// (the loop version of waiting while it is full: the API-traffic step is busy
// until there is room, the dropped-ticks step keeps its sample and tries
// again at its next second). A closed `samples` ends the task.

// One sample per tick taken; the tick's wall time is the reporter's second.
class MissedMultiticksStep final : public robust::Step {
 public:
  MissedMultiticksStep(BoundedQueue<Sample>& samples, MissedMultiticks figures)
      : samples_(samples), figures_(std::move(figures)) {}
  void OnTick(robust::TaskRun& run, WallTime t) override;

 private:
  BoundedQueue<Sample>& samples_;
  MissedMultiticks figures_;
  std::optional<Sample> pending_;  // found no room yet
};

// One sample per tick; calls Ok on `state` after each sample queued.
class ApiTrafficStep final : public robust::Step {
 public:
  ApiTrafficStep(BoundedQueue<Sample>& samples, uint64_t host, std::string agent, checkin::State state,
                 ApiTotals& reported, StatsSource stats = api::GetStats)
      : samples_(samples), host_(host), names_(agent), state_(std::move(state)),
        reported_(reported), stats_(std::move(stats)) {}
  void OnTick(robust::TaskRun& run, WallTime t) override;

 private:
  void Put(robust::TaskRun& run, std::shared_ptr<Sample> sample, ApiTotals now);

  BoundedQueue<Sample>& samples_;
  const uint64_t host_;
  ApiTrafficNames names_;
  checkin::State state_;
  ApiTotals& reported_;
  const StatsSource stats_;
};

// The tasks as the agent runs them on `loop`: each run opens the check-in
// named after the task in `table` and subscribes under the same name to
// `shared`; its end (the ticker's stop) unsubscribes and marks the check-in
// exited.

// The dropped-ticks reporter runs just after each tick of `shared`, in the
// same turn of the loop: its second costs no wake-up of its own. Its own
// subscription never loses a tick (it is never busy), so it adds nothing to
// the figures it reports.
std::shared_ptr<robust::LoopTask> StartMissedMultiticks(loop::Loop& loop, checkin::Table& table,
                                                        const std::shared_ptr<ticker::Ticker>& shared,
                                                        BoundedQueue<Sample>& samples, uint64_t host,
                                                        const std::string& agent,
                                                        const robust::TaskRunner& runner);

// Reports on every tick of its subscription; `reported` outlives the runs.
std::shared_ptr<robust::LoopTask> StartApiTraffic(loop::Loop& loop, checkin::Table& table,
                                                  const std::shared_ptr<ticker::Ticker>& shared,
                                                  BoundedQueue<Sample>& samples, uint64_t host,
                                                  const std::string& agent, ApiTotals& reported,
                                                  const robust::TaskRunner& runner,
                                                  StatsSource stats = api::GetStats);

}  // namespace hx::telemetry

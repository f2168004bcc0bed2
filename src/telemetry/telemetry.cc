/*
 * Each reporter is a step of a loop task: on a tick it turns running counters into one sample and
 * tries to put it on a bounded queue without blocking the loop. The dropped-ticks side reads
 * tickers; the API side compares client totals with those last queued. They treat a full queue
 * differently: one holds its sample until its next tick, the other pauses and polls. Scrubbed
 * metric names are cached, because the same ones recur.
 */
#include "telemetry/telemetry.h"

#include <chrono>
#include <utility>

#include "core/one_shot.h"
#include "core/ts.h"
#include "core/wait.h"

namespace hx::telemetry {
namespace {

// How often a reporter waiting for room in the queue of samples looks again.
constexpr Duration kRoomPoll = std::chrono::milliseconds(50);

// DroppedDetails lists the ticker's own total under this name.
constexpr char kTickerEntry[] = "ticker";

}  // namespace

// The sizes come from the member tickers_, declared before seen_ and running_; the parameter has
// been moved from by then.
MissedMultiticks::MissedMultiticks(uint64_t host, const std::string& agent,
                                   std::vector<std::shared_ptr<ticker::Ticker>> tickers)
    : host_(host),
      prefix_("agents." + ScrubMetricNameComponent(agent) + "."),
      total_name_(prefix_ + "dropped_ticks"),
      tickers_(std::move(tickers)),
      seen_(tickers_.size()),
      running_(tickers_.size()) {}

std::optional<Sample> MissedMultiticks::Report(WallTime t) {
  // Once all have stopped there is nothing left to report.
  if (running_ == 0) return std::nullopt;
  Sample sample(host_, Ts::FromTime(t));
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    ticker::Ticker& tk = *tickers_[i];
    const int64_t d = tk.Dropped();
    if (!seen_[i].stopped) {
      if (tk.Stopped()) {
        seen_[i].stopped = true;
        // Returning in mid-loop drops the half-built sample; running_ is now 0, so later calls end
        // at the first check.
        if (--running_ == 0) return std::nullopt;  // this second's sample is not sent
      }
      // Totals of 2, 4, 4 over three seconds give subscriber points twice, then none. The
      // comparison starts from 0, so losses from before the first report show up in it.
      if (d != seen_[i].dropped) {
        seen_[i].dropped = d;
        for (const auto& [name, count] : tk.DroppedDetails()) {
          if (name == kTickerEntry || count == 0) continue;
          const std::string& point = SubscriberName(name);
          if (point.empty()) continue;
          sample.Add(point, static_cast<double>(count), kGauge);
        }
      }
    }
    // Outside the check for stopped tickers, so that their losses stay in the sum while another
    // one runs.
    sum += d;
  }
  sample.Add(total_name_, static_cast<double>(sum), kCount);
  return sample;
}

// Empty results are cached too, so a name that scrubs to nothing is scrubbed once. References into
// a std::map survive later insertions, so the returned name stays valid.
const std::string& MissedMultiticks::SubscriberName(const std::string& subscriber) {
  auto it = subscriber_names_.find(subscriber);
  if (it != subscriber_names_.end()) return it->second;
  const std::string clean = ScrubMetricNameComponent(subscriber);
  std::string point = clean.empty() ? std::string() : prefix_ + clean + ".dropped_ticks";
  return subscriber_names_.emplace(subscriber, std::move(point)).first->second;
}

void MissedMultiticksStep::OnTick(robust::TaskRun& run, WallTime t) {
  // A waiting sample goes first and keeps its own timestamp. Report is not called meanwhile, so a
  // stop of the tickers is noticed later. The retry relies on a refused TryPut leaving the sample
  // intact.
  if (!pending_) {
    pending_ = figures_.Report(t);
    if (!pending_) {
      run.Finish();
      return;
    }
  }
  // Without room the sample waits for the next second; the seconds missed
  // meanwhile are skipped.
  if (samples_.TryPut(std::move(*pending_))) {
    pending_.reset();
  } else if (samples_.Closed()) {
    run.Finish();  // the agent is stopping
  }
}

ApiTrafficNames::ApiTrafficNames(const std::string& agent)
    : prefix_("agents." + ScrubMetricNameComponent(agent) + ".api."),
      req_count_(prefix_ + "total.req_count"),
      bytes_sent_(prefix_ + "total.bytes_sent") {}

const std::string& ApiTrafficNames::Endpoint(const std::string& endpoint) {
  auto it = endpoints_.find(endpoint);
  if (it != endpoints_.end()) return it->second;
  // Clearing invalidates names returned earlier, so a caller must be done with one before asking
  // for the next. It happens when a 257th distinct endpoint arrives.
  if (endpoints_.size() >= kMaxEndpoints) endpoints_.clear();
  const std::string clean = ScrubMetricNameComponent(endpoint);
  std::string point = clean.empty() ? std::string() : prefix_ + clean + ".bytes_sent";
  return endpoints_.emplace(endpoint, std::move(point)).first->second;
}

// With 3 requests reported, a total of 5 adds a delta of 2 and sets now to 5. A fall to 1 adds no
// delta and leaves now at 5, so a later 6 counts as 1.
Sample ApiTrafficSample(uint64_t host, ApiTrafficNames& names, WallTime t, const api::Stats& s,
                        const ApiTotals& reported, ApiTotals& now) {
  Sample sample(host, Ts::FromTime(t));
  sample.Reserve(4 + s.bytes_per_route.size());
  sample.Add(names.req_count(), static_cast<double>(s.requests), kTotal);
  sample.Add(names.bytes_sent(), static_cast<double>(s.bytes), kTotal);
  // The totals may also fall (a client that goes takes its counts with
  // it); only growth past what was reported is new traffic.
  now = reported;
  if (s.bytes > reported.bytes) {
    sample.Add(MetricName::Static("agents.all.api.total.bytes_sent"), static_cast<double>(s.bytes - reported.bytes),
               kCount);
    now.bytes = s.bytes;
  }
  if (s.requests > reported.requests) {
    sample.Add(MetricName::Static("agents.all.api.total.req_count"),
               static_cast<double>(s.requests - reported.requests), kCount);
    now.requests = s.requests;
  }
  for (const auto& [endpoint, bytes] : s.bytes_per_route) {
    const std::string& point = names.Endpoint(endpoint);
    if (point.empty()) continue;  // "_", the key of the bare "/" route
    sample.Add(point, static_cast<double>(bytes), kTotal);
  }
  return sample;
}

void ApiTrafficStep::OnTick(robust::TaskRun& run, WallTime t) {
  ApiTotals now;
  // If stats_ throws, reported_ is still untouched, and a restarted run counts the same traffic as
  // new.
  auto sample = std::make_shared<Sample>(ApiTrafficSample(host_, names_, t, stats_(), reported_, now));
  Put(run, std::move(sample), now);
}

// A retry comes back here through the pause below, with the same sample and the same now.
void ApiTrafficStep::Put(robust::TaskRun& run, std::shared_ptr<Sample> sample, ApiTotals now) {
  if (samples_.TryPut(std::move(*sample))) {
    // Counted as reported only once on the queue.
    reported_ = now;
    state_.Ok();
    return;
  }
  if (samples_.Closed()) {
    run.Finish();  // the agent is stopping
    return;
  }
  // Full: busy until there is room, as a thread waiting to put would be.
  run.Pause(kRoomPoll, [this, &run, sample = std::move(sample), now]() mutable { Put(run, std::move(sample), now); });
}

std::shared_ptr<robust::LoopTask> StartMissedMultiticks(loop::Loop& loop, checkin::Table& table,
                                                        const std::shared_ptr<ticker::Ticker>& shared,
                                                        BoundedQueue<Sample>& samples, uint64_t host,
                                                        const std::string& agent,
                                                        const robust::TaskRunner& runner) {
  return robust::LoopTask::Go(
      loop, {.name = kMissedMultiticks, .ticker = shared, .checkins = &table},
      [&samples, host, agent, shared](robust::TaskRun&) {
        // Each run starts with fresh figures, so after a restart the first report lists the
        // subscribers' losses again, changed or not.
        return std::make_unique<MissedMultiticksStep>(samples, MissedMultiticks(host, agent, {shared}));
      },
      runner);
}

std::shared_ptr<robust::LoopTask> StartApiTraffic(loop::Loop& loop, checkin::Table& table,
                                                  const std::shared_ptr<ticker::Ticker>& shared,
                                                  BoundedQueue<Sample>& samples, uint64_t host,
                                                  const std::string& agent, ApiTotals& reported,
                                                  const robust::TaskRunner& runner, StatsSource stats) {
  return robust::LoopTask::Go(
      loop, {.name = kApiTraffic, .ticker = shared, .checkins = &table},
      [&samples, host, agent, &reported, stats](robust::TaskRun& run) {
        // Capturing reported by reference lets a restarted run's new step pick up the totals its
        // predecessor queued.
        return std::make_unique<ApiTrafficStep>(samples, host, agent, *run.state(), reported, stats);
      },
      runner);
}

}  // namespace hx::telemetry

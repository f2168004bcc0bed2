#include "telemetry/telemetry.h"

#include <chrono>
#include <utility>

#include "core/one_shot.h"
#include "core/ts.h"
#include "core/wait.h"

namespace hx::telemetry {
namespace {

constexpr Duration kSecond = std::chrono::seconds(1);

// DroppedDetails lists the ticker's own total under this name.
constexpr char kTickerEntry[] = "ticker";

}  // namespace

void GetMissedMultiticks(BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                         const std::vector<std::shared_ptr<ticker::Ticker>>& tickers,
                         Clock& clock) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent) + ".";
  const std::string total_name = prefix + "dropped_ticks";

  struct Seen {
    int64_t dropped = 0;
    bool stopped = false;
  };
  std::vector<Seen> seen(tickers.size());
  size_t running = tickers.size();

  // The timer is local to this call, so it ends on every way out.
  MonoTime next = AddSaturating(clock.Mono(), kSecond);
  for (;;) {
    // Wake for the timer or for the stop of a ticker still running. Once all
    // have stopped there is nothing left to report, and returning at once
    // lets the shutdown, which waits for this task's subscription to go,
    // proceed without waiting for the next second.
    OneShot* pending = nullptr;
    for (const auto& t : tickers) {
      if (!t->StopCh().Raised()) {
        pending = &t->StopCh();
        break;
      }
    }
    if (pending == nullptr) return;
    if (WaitAny(clock, {pending}, next) != kTimedOut) continue;

    // Late: skip the seconds missed, keeping the phase.
    const MonoTime now = clock.Mono();
    next = AddSaturating(next + kSecond * ((now - next) / kSecond), kSecond);
    const WallTime t = clock.Now();

    Sample sample(host, Ts::FromTime(t));
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      ticker::Ticker& tk = *tickers[i];
      const int64_t d = tk.Dropped();
      if (!seen[i].stopped) {
        if (tk.Stopped()) {
          seen[i].stopped = true;
          if (--running == 0) return;  // this second's sample is not sent
        }
        if (d != seen[i].dropped) {
          seen[i].dropped = d;
          for (const auto& [name, count] : tk.DroppedDetails()) {
            if (name == kTickerEntry || count == 0) continue;
            const std::string clean = ScrubMetricNameComponent(name);
            if (clean.empty()) continue;
            sample.Add(prefix + clean + ".dropped_ticks", static_cast<double>(count), kGauge);
          }
        }
      }
      sum += d;
    }
    sample.Add(total_name, static_cast<double>(sum), kCount);
    if (!samples.Put(std::move(sample))) return;  // closed: the agent is stopping
  }
}

void GetApiTraffic(BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                   BoundedQueue<WallTime>& ticks, checkin::State& state, ApiTotals& reported,
                   const StatsSource& stats) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent) + ".api.";
  while (std::optional<WallTime> t = ticks.Take()) {
    const api::Stats s = stats();
    Sample sample(host, Ts::FromTime(*t));
    sample.Add(prefix + "total.req_count", static_cast<double>(s.requests), kTotal);
    sample.Add(prefix + "total.bytes_sent", static_cast<double>(s.bytes), kTotal);
    // The totals may also fall (a client that goes takes its counts with
    // it); only growth past what was reported is new traffic.
    ApiTotals now = reported;
    if (s.bytes > reported.bytes) {
      sample.Add("agents.all.api.total.bytes_sent", static_cast<double>(s.bytes - reported.bytes),
                 kCount);
      now.bytes = s.bytes;
    }
    if (s.requests > reported.requests) {
      sample.Add("agents.all.api.total.req_count",
                 static_cast<double>(s.requests - reported.requests), kCount);
      now.requests = s.requests;
    }
    for (const auto& [endpoint, bytes] : s.bytes_per_route) {
      const std::string clean = ScrubMetricNameComponent(endpoint);
      if (clean.empty()) continue;  // "_", the key of the bare "/" route
      sample.Add(prefix + clean + ".bytes_sent", static_cast<double>(bytes), kTotal);
    }
    if (!samples.Put(std::move(sample))) return;  // closed: the agent is stopping
    // Counted as reported only once on the queue.
    reported = now;
    state.Ok();
  }
}

void MissedMultiticksTask(checkin::Table& table, const std::shared_ptr<ticker::Ticker>& shared,
                          BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                          Clock& clock) {
  checkin::ExitOnReturn exit(table.Start(kMissedMultiticks));
  // Dropping the handle unsubscribes, on every way out.
  const std::shared_ptr<ticker::Subscriber> sub = shared->DrySubscribe(kMissedMultiticks);
  GetMissedMultiticks(samples, host, agent, {shared}, clock);
}

void ApiTrafficTask(checkin::Table& table, const std::shared_ptr<ticker::Ticker>& shared,
                    BoundedQueue<Sample>& samples, uint64_t host, const std::string& agent,
                    ApiTotals& reported, const StatsSource& stats) {
  checkin::State state = table.Start(kApiTraffic);
  checkin::ExitOnReturn exit(state);
  // Dropping the handle unsubscribes, on every way out.
  const std::shared_ptr<ticker::Subscriber> sub = shared->Subscribe(kApiTraffic);
  GetApiTraffic(samples, host, agent, sub->C(), state, reported, stats);
}

}  // namespace hx::telemetry

/*
 * Moves events from a queue to the service API, with a tick as the moment when throttled ones are
 * settled. Next picks its input by turns: TakeEvent parks a throttled event in reports_ or hands
 * another straight to Send, and TakeTick passes the tick to Flush, which empties the pending
 * events. Send gives the worker the events along with the job, so the job shares just client_ with
 * the step.
 */
#include "events/reporter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "log/log.h"

namespace hx::events {
bool sendEventToAPI(api::EventsService& client, api::Event& event) {
  api::Reply r = client.Create(event);
  if (r.error) {
    log::Warnln("error sending event to API:", *r.error);
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

// A capacity of 0 is counted as 1; with a share of 0 the events-first branch of Next could not be
// reached.
ReporterStep::ReporterStep(api::EventsService& client, BoundedQueue<api::Event>& events,
                           Duration resend_period, const std::set<std::string>& throttled)
    : client_(client),
      events_(events),
      resend_period_(resend_period),
      throttled_(throttled),
      fair_share_(std::max<size_t>(events.Capacity(), 1)) {}

void ReporterStep::OnStart(robust::TaskRun& run) { run.Watch(events_); }

// With a capacity of 40, the turn after 40 events in a row tries a tick first, and so do the turns
// after it until a tick sets streak_ back to 0.
bool ReporterStep::Next(robust::TaskRun& run) {
  if (!events_open_) return TakeTick(run);
  if (streak_ < fair_share_) return TakeEvent(run) || TakeTick(run);
  // Ticks first: their end, too, comes before more events.
  if (run.TicksEnded()) return false;
  return TakeTick(run) || TakeEvent(run);
}

bool ReporterStep::TakeEvent(robust::TaskRun& run) {
  std::optional<api::Event> ev = events_.TryTake();
  if (!ev) {
    if (events_.Ended()) events_open_ = false;
    return false;
  }
  ++streak_;
  if (throttled_.contains(ev->Type)) {
    std::string type = ev->Type;
    reports_[type].event = std::move(*ev);
  } else {
    std::vector<api::Event> one;
    one.push_back(std::move(*ev));
    Send(run, std::move(one));
  }
  return true;
}

bool ReporterStep::TakeTick(robust::TaskRun& run) {
  std::optional<WallTime> t = run.TakeTick();
  if (!t) return false;
  streak_ = 0;
  Flush(run, *t);
  return true;
}

void ReporterStep::Flush(robust::TaskRun& run, std::optional<WallTime> t) {
  std::vector<api::Event> batch;
  for (auto& [type, report] : reports_) {
    // With a period of 60 s and a last sending at second 100, a tick at 160 drops the event and
    // one at 161 sends it.
    if (report.event && (!t || !report.lastSent || *t - *report.lastSent > resend_period_)) {
      batch.push_back(std::move(*report.event));
      if (t) report.lastSent = *t;
    }
    // Needed after a sending too: an optional that was moved from still holds a value, so the next
    // tick would take the emptied event for a pending one.
    report.event.reset();
  }
  if (!batch.empty()) Send(run, std::move(batch));
}

void ReporterStep::Send(robust::TaskRun& run, std::vector<api::Event> batch) {
  run.Offload(
      [this, batch = std::move(batch)]() mutable {
        for (api::Event& e : batch) sendEventToAPI(client_, e);
      },
      [] {});
}

void ReporterStep::OnEnd(robust::TaskRun& run) { Flush(run, std::nullopt); }

std::shared_ptr<robust::LoopTask> StartReporter(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                checkin::Table& table, api::EventsService& client,
                                                BoundedQueue<api::Event>& events, Duration resend_period,
                                                const std::set<std::string>& throttled, OneShot* cancel,
                                                const robust::TaskRunner& runner,
                                                std::optional<Duration> api_offset) {
  // A step built anew starts with empty reports_, so no type has a last sending yet.
  return robust::LoopTask::Go(
      loop, {.name = kTaskName, .ticker = shared, .checkins = &table, .cancel = cancel, .api_offset = api_offset},
      [&client, &events, resend_period, &throttled](robust::TaskRun&) {
        return std::make_unique<ReporterStep>(client, events, resend_period, throttled);
      },
      runner);
}

}  // namespace hx::events

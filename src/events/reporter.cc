#include "events/reporter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/wait.h"
#include "log/log.h"

namespace hx::events {
namespace {

// One throttled type's state, private to the reporter.
struct eventReport {
  std::optional<api::Event> event;   // the latest not yet dealt with
  std::optional<WallTime> lastSent;  // the tick that last sent this type
};

}  // namespace

bool sendEventToAPI(api::EventsService& client, api::Event& event) {
  api::Reply r = client.Create(event);
  if (r.error) {
    log::Warnln("error sending event to API:", *r.error);
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

void ReportEvents(api::EventsService& client, BoundedQueue<api::Event>& events,
                  BoundedQueue<WallTime>& ticks, Duration resend_period,
                  const std::set<std::string>& throttled) {
  std::map<std::string, eventReport> reports;
  // A tick, or the end of the ticks (nullopt): pending events are flushed.
  auto on_tick = [&](std::optional<WallTime> t) {
    for (auto& [type, report] : reports) {
      if (report.event && (!t || !report.lastSent || *t - *report.lastSent > resend_period)) {
        sendEventToAPI(client, *report.event);
        if (t) report.lastSent = *t;
      }
      report.event.reset();
    }
  };

  Clock& clock = RealClock();  // never read: these waits have no deadline
  bool events_open = true;
  // Events taken since the last tick. Events go first while this is below the
  // queue's capacity, ticks go first after that.
  size_t streak = 0;
  const size_t fair_share = std::max<size_t>(events.Capacity(), 1);
  for (;;) {
    bool event_ready;
    if (!events_open) {
      WaitAny(clock, {&ticks});
      event_ready = false;
    } else if (streak < fair_share) {
      event_ready = WaitAny(clock, {&events, &ticks}) == 0;
    } else {
      event_ready = WaitAny(clock, {&ticks, &events}) == 1;
    }

    if (event_ready) {
      std::optional<api::Event> ev = events.TryTake();
      if (!ev) {
        if (events.Ended()) events_open = false;
        continue;
      }
      ++streak;
      if (throttled.contains(ev->Type)) {
        std::string type = ev->Type;
        reports[type].event = std::move(*ev);
      } else {
        sendEventToAPI(client, *ev);
      }
      continue;
    }

    streak = 0;
    std::optional<WallTime> t = ticks.TryTake();
    if (!t) {
      if (ticks.Ended()) {
        on_tick(std::nullopt);
        return;
      }
      continue;
    }
    on_tick(*t);
  }
}

}  // namespace hx::events

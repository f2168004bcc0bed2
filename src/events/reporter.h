// The event reporter: sends the events that components hand over through a
// queue to the service API, at most one per resend period for throttled types.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "robust/loop_task.h"

namespace hx::events {

// The task's check-in and ticker subscription name.
inline constexpr char kTaskName[] = "sendEvents";
// Room in the queue of events; senders wait while it is full.
inline constexpr size_t kQueueCapacity = 40;
// The event type the agent throttles: a connection that keeps failing.
inline constexpr char kDatabaseConnectionError[] = "Database Connection Error";

// Sends one event and tells whether it went: logs "created event
// <uuid>/<start> (<type>)" or the warning "error sending event to API:" with
// the error. Not retried.
bool sendEventToAPI(api::EventsService& client, api::Event& event);

// The reporter as a step of a loop task: it hears of events through a waker
// on `events` and of ticks through its run; every sending runs on the worker,
// and the reporter takes nothing meanwhile.
//
// An event whose Type is in `throttled` becomes the pending event of its type
// (a later one replaces it); any other is sent at once. At each tick T, a
// type's pending event is sent when nothing of that type was sent yet or T is
// more than `resend_period` after the tick that last sent one, and that tick
// becomes the last sending whether or not the sending succeeded; pending
// events that were not sent are dropped. When the ticks end, every pending
// event is sent regardless of the period, and the task ends.
//
// When `events` ends (closed and drained) the reporter goes on with ticks
// alone. Events already queued when a tick is taken are handled before it,
// so an event counts at the first tick after it was queued; still, a long
// run of events never holds a waiting tick back by more than one queue's
// worth of events.
//
// `throttled` must not change while the reporter runs; `client`, `events`
// and `throttled` must outlive it.
class ReporterStep final : public robust::Step {
 public:
  ReporterStep(api::EventsService& client, BoundedQueue<api::Event>& events, Duration resend_period,
               const std::set<std::string>& throttled);
  void OnStart(robust::TaskRun& run) override;
  bool Next(robust::TaskRun& run) override;
  void OnEnd(robust::TaskRun& run) override;

 private:
  // One throttled type's state.
  struct Report {
    std::optional<api::Event> event;   // the latest not yet dealt with
    std::optional<WallTime> lastSent;  // the tick that last sent this type
  };
  bool TakeEvent(robust::TaskRun& run);
  bool TakeTick(robust::TaskRun& run);
  // A tick, or the end of the ticks (nullopt): pending events go.
  void Flush(robust::TaskRun& run, std::optional<WallTime> t);
  void Send(robust::TaskRun& run, std::vector<api::Event> batch);

  api::EventsService& client_;
  BoundedQueue<api::Event>& events_;
  const Duration resend_period_;
  const std::set<std::string>& throttled_;
  std::map<std::string, Report> reports_;
  bool events_open_ = true;
  // Events taken since the last tick. Events go first while this is below
  // the queue's capacity, ticks go first after that.
  size_t streak_ = 0;
  const size_t fair_share_;
};

// The reporter as the agent runs it: a loop task under kTaskName (check-in
// and subscription to `shared`); `cancel` gives up a sending in flight.
std::shared_ptr<robust::LoopTask> StartReporter(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                checkin::Table& table, api::EventsService& client,
                                                BoundedQueue<api::Event>& events, Duration resend_period,
                                                const std::set<std::string>& throttled, OneShot* cancel,
                                                const robust::TaskRunner& runner,
                                                std::optional<Duration> api_offset = std::nullopt);

}  // namespace hx::events

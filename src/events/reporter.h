// The event reporter: sends the events that components hand over through a
// queue to the service API, at most one per resend period for throttled types.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "api/records.h"
#include "api/services.h"
#include "core/bounded_queue.h"
#include "core/clock.h"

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

// Runs until `ticks` ends, on the calling thread.
//
// An event whose Type is in `throttled` becomes the pending event of its type
// (a later one replaces it); any other is sent at once. At each tick T, a
// type's pending event is sent when nothing of that type was sent yet or T is
// more than `resend_period` after the tick that last sent one, and that tick
// becomes the last sending whether or not the sending succeeded; pending
// events that were not sent are dropped. When `ticks` ends, every pending
// event is sent regardless of the period, and the reporter returns.
//
// When `events` ends (closed and drained) the reporter goes on with ticks
// alone. Events already queued when a tick is taken are handled before it,
// so an event counts at the first tick after it was queued; still, a long
// run of events never holds a waiting tick back by more than one queue's
// worth of events.
//
// `throttled` must not change while the reporter runs. Every wait here is on
// the two queues; a sending under way is bounded by the API client's time-out.
void ReportEvents(api::EventsService& client, BoundedQueue<api::Event>& events,
                  BoundedQueue<WallTime>& ticks, Duration resend_period,
                  const std::set<std::string>& throttled);

}  // namespace hx::events

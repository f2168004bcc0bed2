// The loops that take samples off the queue of samples and send them to the
// aggregator, in the text line or the binary packet encoding.
#pragma once

#include <memory>
#include <string>

#include "aggregator/client.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/one_shot.h"
#include "core/sample.h"
#include "log/line_writer.h"

namespace hx::aggregator {

// What a send loop works with. The loop is the only reader of `samples` and
// the only writer of `exit_notice`.
struct LoopOptions {
  BoundedQueue<Sample>* samples = nullptr;
  // Given 1 when the loop ends, whatever the reason (not waited for: a
  // notice already there stays the only one).
  BoundedQueue<int>* exit_notice = nullptr;
  // Raised only when a loop returns having seen the end of the closed queue
  // of samples, everything in it sent: unlike the exit notice, which a run
  // that failed earlier also leaves, it means the queue was drained.
  OneShot* drained = nullptr;
  std::string address;
  // Names the loop's own count point; empty: no count point.
  std::string agent_name;
  // The bare line writer for the loop's reports; null: none (a client that
  // cannot be created then ends the task instead of the process).
  std::shared_ptr<log::LineWriter> logger;
  Clock* clock = &RealClock();
  ClientFactory new_client = NewClient;
};

// The text loop: observations as lines, a datagram sent once it reaches 508
// bytes and at the end of each sample. A sample with a failed write is
// reported at its end with the first error ("error sending message to
// aggregator: ...", at most once a minute). Returns when the queue of
// samples is closed and drained.
//
// In both loops, the first sample whose writes all succeed after samples
// with failed ones logs one INFO line: "sending to aggregator works again
// after 12 failed sends since <when the first of them failed>".
void SendToAggregator(const LoopOptions& o);

// The binary loop: packets of at most 508 bytes. The samples of a second are
// held and spread over its first 725 ms, one per 29 ms tick; a sample of an
// earlier second goes at once. Returns once the queue of samples is closed
// and everything held is sent.
void SendGobsToAggregator(const LoopOptions& o);

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string CountName(const std::string& agent_name);

}  // namespace hx::aggregator

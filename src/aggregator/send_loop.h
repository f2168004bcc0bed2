// The senders that take samples off the queue of samples and send them to
// the aggregator, in the text line or the binary packet encoding. A sender
// lives on an event loop: a hooked waker on the queue brings it each sample
// right after the callback (or the thread) that put it, and the binary
// sender's 29 ms step is a loop timer, armed only while it holds samples.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "aggregator/client.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "core/sample.h"
#include "log/line_writer.h"

namespace hx::aggregator {

// What a sender works with. The sender is the only reader of `samples` and
// the only writer of `exit_notice`.
struct LoopOptions {
  BoundedQueue<Sample>* samples = nullptr;
  // Given 1 when the sender ends, whatever the reason (not waited for: a
  // notice already there stays the only one).
  BoundedQueue<int>* exit_notice = nullptr;
  // Raised only when a sender ends having seen the end of the closed queue
  // of samples, everything in it sent: unlike the exit notice, which a
  // sender dropped with its loop also leaves, it means the queue was drained.
  OneShot* drained = nullptr;
  std::string address;
  // Names the loop's own count point; empty: no count point.
  std::string agent_name;
  // The bare line writer for the loop's reports; null: none (a client that
  // cannot be created then ends the task instead of the process).
  std::shared_ptr<log::LineWriter> logger;
  Clock* clock = &RealClock();
  ClientFactory new_client = NewClient;
  // The loop the sender runs on; null: the process's loop.
  loop::Loop* loop = nullptr;
  // The binary sender's step timer: runs `fn` on the loop once `clock` reads
  // `when`, and forgets such a timer. Null: the loop's own timers.
  std::function<loop::TimerId(MonoTime when, std::function<void()> fn)> timer_at;
  std::function<void(loop::TimerId)> timer_cancel;
  // Hears, on the loop, of every exception that one of the sender's steps
  // (a sample, a timer tick) let out; the sender goes on with the next one.
  // Null: reported as a warning "[robustly] <what>" followed by the stack.
  std::function<void(std::exception_ptr)> on_failure;
};

// The text sender: observations as lines, a datagram ended once it reaches
// 508 bytes and at the end of each sample, and all the datagrams of a
// sample sent in one go (WriteEach). A sample with a failed datagram is
// reported with the first error ("error sending message to aggregator:
// ...", at most once a minute).
//
// In both senders, the first sample whose datagrams all went after samples
// with failed ones logs one INFO line: "sending to aggregator works again
// after 12 failed sends since <when the first of them failed>".
//
// Starts the sender on its loop and returns at once. The client is made
// first, here: one that cannot be made ends the process ("unable to create
// client for <address> : <error>") or, without a logger, throws
// Panic("unable to create client"). Once the queue of samples is closed and
// everything is sent, the sender closes its client, gives the exit notice,
// raises `drained` and then calls `done` on the loop. A loop that is
// destroyed must have seen its senders end.
void StartTextSender(const LoopOptions& o, std::function<void()> done = {});

// The binary sender: packets of at most 508 bytes. The samples of a second
// are held and spread over its first 725 ms, one per 29 ms step; a sample of
// an earlier second goes at once; a closed queue sends what is held. Starts
// like StartTextSender.
void StartBinarySender(const LoopOptions& o, std::function<void()> done = {});

// Each starts its sender and returns once it has ended. Not on the sender's
// loop thread (Panic).
void SendToAggregator(const LoopOptions& o);
void SendGobsToAggregator(const LoopOptions& o);

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string CountName(const std::string& agent_name);

}  // namespace hx::aggregator

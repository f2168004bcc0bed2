// The agent's entry: the shared queues and signals, the start-up sequence,
// every long-running task in its order, and the shutdown hook the signal
// handler runs.
#pragma once

#include <string>

#include "aggregator/send_loop.h"
#include "core/bounded_queue.h"
#include "core/one_shot.h"
#include "core/sample.h"

namespace hx::agent {

// Runs the agent; never returns (the signal handler or a fatal error ends
// the process). `original_stderr` is standard error as main found it.
[[noreturn]] void RunAgent(int argc, char** argv, int original_stderr);

// What the entry gives the aggregator send loop: the queue of samples it
// drains, the signal it raises once drained, the agent's name, and the
// logger's own line writer for its reports, so that they go where the log
// goes. The address and the client are the selection's.
aggregator::LoopOptions AggregatorLoopOptions(BoundedQueue<Sample>& samples, OneShot& drained,
                                              const std::string& agent);

}  // namespace hx::agent

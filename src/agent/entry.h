// The agent's entry: the shared queues and signals, the start-up sequence,
// every long-running task in its order, and the shutdown hook the signal
// handler runs.
#pragma once

namespace hx::agent {

// Runs the agent; never returns (the signal handler or a fatal error ends
// the process). `original_stderr` is standard error as main found it.
[[noreturn]] void RunAgent(int argc, char** argv, int original_stderr);

}  // namespace hx::agent

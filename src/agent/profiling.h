// Self-profiling on request: one profile of the asked type per interval,
// each sent to the service API.
//
// What each type sends:
//   "cpu"           a CPU profile (the sampling profiler's own binary format),
//                   sampled over each interval.
//   "heap"          the heap profiler's text profile at the end of each
//                   interval. Needs tcmalloc as the process's allocator (run
//                   with LD_PRELOAD=libtcmalloc.so.4); otherwise the request
//                   fails at once. Every allocation is recorded while it runs.
//   "goroutine"     the process's threads as text: one line per thread with
//                   its id, name, scheduler state and the kernel function it
//                   waits in (/proc/self/task). Stacks of other threads would
//                   need interrupting them with a signal, which breaks the
//                   blocking calls they are in; so no stacks.
//   "threadcreate"  the number of threads and each one's id and name as text.
//                   Where threads were created is not recorded.
//   "block", "mutex"  an empty profile: the agent records no blocking or lock
//                   contention events.
//
// The sampling profiler (libprofiler) is loaded only when a CPU profile is
// asked for, so that an agent that never profiles pays nothing for it.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/one_shot.h"

namespace hx::agent {

struct ProfileOptions {
  // Times the intervals; null: the real clock.
  Clock* clock = nullptr;
  // Raised: the profiler ends at the next wait with "prof: stopped".
  OneShot* stop = nullptr;
};

// Runs the profiler for `request` ("<type>/<duration>", e.g. "cpu/30s") until
// it fails, and gives the error; it never ends otherwise. A failed send is
// logged and the next interval goes on. Runs on the caller's thread; the
// settings it switches on for the process are undone before it returns.
Error Profile(api::Client& client, uint64_t hostID, const std::string& name,
              const std::string& request, ProfileOptions options = {});

}  // namespace hx::agent

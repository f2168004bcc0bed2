// Self-profiling on request: one profile of the asked type per interval,
// each sent to the service API.
//
// What each type sends:
//   "cpu"           a CPU profile (the sampling profiler's own binary format),
//                   sampled over each interval.
//   "heap"          the heap profiler's text profile at the end of each
//                   interval. Needs tcmalloc as the process's allocator, which
//                   PrepareProfiling arranges; without it the request fails
//                   at once. Every allocation is recorded while it runs.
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
// asked for, and tcmalloc is preloaded only for a heap profile, so that an
// agent that never profiles pays nothing for them: linked, the first (with
// the libraries it needs) costs about 0.4 MiB of resident memory, and tcmalloc
// as the allocator about 5 MiB. Both come from the package of gperftools'
// libraries (Debian: libgoogle-perftools4), which the agent's package
// depends on.
//
// Neither profiler's own messages reach the log: the sampling profiler's line
// of statistics at every stop is kept off standard error, and tcmalloc, when
// the agent preloads it, is told to keep its routine messages to itself.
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

// For a "heap" request, makes tcmalloc the process's allocator, which it must
// be from the very start: when it is not, the program is run again in this
// same process (same pid, arguments and environment, every descriptor but
// the standard ones closed) with tcmalloc preloaded, and its start-up begins
// anew; this call then never returns. Call it once "profiling" has its final
// value and before the log, the lock or any task is set up. Returns when
// nothing needs doing or the program cannot be run so (the heap profile then
// fails at once, saying what to do).
void PrepareProfiling(const std::string& request);

// Runs the profiler for `request` ("<type>/<duration>", e.g. "cpu/30s") until
// it fails, and gives the error; it never ends otherwise. Each profile is sent
// at the host's offset within the second (HostOffset) once its interval is
// over; the next interval begins after the send. A failed send is logged and
// the next interval goes on. Runs on the caller's thread; the
// settings it switches on for the process are undone before it returns.
Error Profile(api::Client& client, uint64_t hostID, const std::string& name,
              const std::string& request, ProfileOptions options = {});

}  // namespace hx::agent

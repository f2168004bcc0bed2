// du-ze-reraror: the monitoring agent for Elasticsearch.
#include <malloc.h>
#include <unistd.h>

#include "agent/entry.h"
#include "agent/signals.h"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more are mapped on their own and unmapped when
  // freed. Left to itself the allocator raises that threshold (and the heap's
  // trim threshold with it) each time such a block is freed, after which
  // the blocks of one large node reply are served from the heap and kept
  // there, resident, long after the reply is gone. Fixed, it changes
  // nothing for smaller blocks, and an ordinary tick allocates none this
  // large (the node-stats reader keeps its buffers from tick to tick).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One heap for every thread. The allocator otherwise gives each thread
  // that contends for a lock an arena of its own (64 MiB reserved, its top
  // pages resident and never trimmed below what it once held), while the
  // agent's few threads allocate little and rarely at the same moment.
  mallopt(M_ARENA_MAX, 1);
  // Before any thread exists: every thread inherits the blocked signals.
  hx::agent::BlockStandardSignals();
  // Standard error as found, before a log file may take it over.
  const int original_stderr = ::dup(2);
  hx::agent::RunAgent(argc, argv, original_stderr < 0 ? 2 : original_stderr);
}

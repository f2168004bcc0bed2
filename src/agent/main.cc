// du-ze-reraror: the monitoring agent for Elasticsearch.
#include <unistd.h>

#include "agent/entry.h"
#include "agent/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the blocked signals.
  hx::agent::BlockStandardSignals();
  // Standard error as found, before a log file may take it over.
  const int original_stderr = ::dup(2);
  hx::agent::RunAgent(argc, argv, original_stderr < 0 ? 2 : original_stderr);
}

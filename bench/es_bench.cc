// Node-statistics replies to samples: time, throughput and allocations per
// tick, for real replies read from the shared fixtures when they are there.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "es/node_stats.h"

// Every allocation of the process, to count what one tick costs.
static std::atomic<int64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace hx::es {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(HX_SOURCE_DIR) + "/../shared/fixtures/es-node-stats/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ReplyToSample(benchmark::State& state, const std::string& name) {
  const std::string reply = Fixture(name);
  if (reply.empty()) {
    state.SkipWithError(("fixture missing: " + name).c_str());
    return;
  }
  NodeStatsReader reader;
  size_t points = 0;
  (void)reader.Read(reply, 1, Ts{1700000000});  // warm the parser's buffers
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = reader.Read(reply, 1, Ts{1700000000});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    points = r->sample.GetNumMetrics();
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_tick"] =
      double(g_allocs.load() - before) / double(state.iterations());
  state.counters["points"] = double(points);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
}

BENCHMARK_CAPTURE(BM_ReplyToSample, v8_8, std::string("elasticsearch-8.8.x.json"));
BENCHMARK_CAPTURE(BM_ReplyToSample, v5_5_13_nodes, std::string("elasticsearch-5.5.0.json"));

}  // namespace
}  // namespace hx::es

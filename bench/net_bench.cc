// One GET of a 50 KB body from a loopback server: on a kept-alive connection
// against a fresh connection each time. CPU time of the requesting thread.
#include <benchmark/benchmark.h>

#include <ctime>

#include "net/http.h"
#include "peer_process.h"

namespace hx::net {
namespace {

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

hx::testing::PeerProcess& Server() {
  // Stopped when the benchmark ends.
  static hx::testing::PeerProcess peer(
      {"python3", std::string(HX_SOURCE_DIR) + "/tools/peers/http_peer.py", "--port", "0",
       "--mode", "ok", "--body-size", "51200"});
  return peer;
}

void Get50K(benchmark::State& state, bool reuse) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/stats";
  auto shared = std::make_shared<Transport>(TransportSettings{});
  double wall = 0;
  for (auto _ : state) {
    auto w0 = std::chrono::steady_clock::now();
    auto t = reuse ? shared : std::make_shared<Transport>(TransportSettings{});
    double start = ThreadCpuSeconds();
    auto r = t->RoundTrip({.url = url});
    state.SetIterationTime(ThreadCpuSeconds() - start);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (!r || r->body.size() != 51200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.counters["wall_us"] = wall * 1e6 / double(state.iterations());
}
void BM_Get50KKeptAlive(benchmark::State& s) { Get50K(s, true); }
void BM_Get50KFreshConnection(benchmark::State& s) { Get50K(s, false); }
BENCHMARK(BM_Get50KKeptAlive)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Get50KFreshConnection)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hx::net

BENCHMARK_MAIN();

// Baselines for the primitives every task leans on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "log/log.h"
#include "log/logfile/log_file.h"
#include "ticker/ticker.h"

namespace hx {
namespace {

// One item handed from this thread to a consumer thread through the queue.
void BM_QueuePutTake(benchmark::State& state) {
  BoundedQueue<int> q(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (q.Take()) {
    }
  });
  for (auto _ : state) q.Put(1);
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutTake)->Arg(1)->Arg(400)->UseRealTime();

// One tick of the shared ticker delivered to 8 subscribers, driven by a fake
// clock: the ticker thread's wake-up, its visit of every subscriber, and the
// 8 takes.
void BM_TickTo8Subscribers(benchmark::State& state) {
  FakeClock clock;
  auto ticker = ticker::Ticker::New(clock, std::chrono::seconds(1), Duration(-1));
  std::vector<std::shared_ptr<ticker::Subscriber>> subs;
  for (int i = 0; i < 8; ++i) {
    subs.push_back(ticker->Subscribe("sub" + std::to_string(i)));
    (void)subs.back()->C();
  }
  for (auto _ : state) {
    clock.AwaitWaiters(1);
    clock.Advance(std::chrono::seconds(1));
    for (auto& s : subs) benchmark::DoNotOptimize(s->C().Take());
  }
  ticker->Stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickTo8Subscribers)->UseRealTime();

// One INFO line through the process logger into a log file.
void BM_LogLineToFile(benchmark::State& state) {
  char dir[] = "/tmp/hx-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(dir) + "/bench.log";
  auto saved = log::GetOutput();
  auto file = logfile::Writer::New(path, logfile::Options{});
  if (!file) {
    state.SkipWithError("open");
    return;
  }
  log::SetOutput(std::make_shared<log::LineWriter>(std::move(*file), false));
  int64_t i = 0;
  for (auto _ : state) log::Printf("checkin OK for {} after {} tries", "getStatus", ++i);
  log::SetOutput(saved);
  unlink(path.c_str());
  rmdir(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile);

// A line below the current level: the cost of a filtered debug line.
void BM_LogLineFiltered(benchmark::State& state) {
  for (auto _ : state) log::Debugln("tick", 42, "dropped");
}
BENCHMARK(BM_LogLineFiltered);

}  // namespace
}  // namespace hx

BENCHMARK_MAIN();

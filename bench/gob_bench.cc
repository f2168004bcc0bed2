// The record-stream reader on the 1000-record stream Go's encoder wrote,
// decoded from memory as one connection would read it: records/s, MB/s and
// allocations per record. The sniffer peer's "bench" mode gives Go's own
// decoder on the same bytes, for a side-by-side ratio.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "alloc_counter.h"
#include "gob/reader.h"

namespace {

std::string Stream() {
  std::ifstream in(std::string(HX_SOURCE_DIR) + "/tests/data/gob/many.gob", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_DecodeManyStream(benchmark::State& state) {
  const std::string stream = Stream();
  if (stream.empty()) {
    state.SkipWithError("tests/data/gob/many.gob is missing");
    return;
  }
  // The texts every record owns: allocations beyond them are the reader's.
  int64_t records = 0;
  const int64_t before = hx::bench::Allocations();
  for (auto _ : state) {
    hx::gob::MemorySource source(stream);
    hx::gob::Decoder decoder(source);
    hx::api::QuerySample sample;
    while (decoder.Decode(sample).has_value()) ++records;
    benchmark::DoNotOptimize(sample);
  }
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.counters["allocs/record"] = double(hx::bench::Allocations() - before) / double(records);
  state.SetBytesProcessed(int64_t(stream.size()) * state.iterations());
}
BENCHMARK(BM_DecodeManyStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

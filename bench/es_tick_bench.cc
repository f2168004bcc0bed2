// One whole tick of the statistics loop against the fake search node over
// loopback: the GET on the kept connection, the reply's decoding and the
// sample. CPU per tick is this process's (the node's own work is not counted).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "es/client.h"
#include "es/node_stats.h"
#include "es/status.h"
#include "peer_process.h"

namespace {

// The 8.8 reply from the shared fixtures, or the project's own sample.
std::string ReplyFile() {
  const std::string shared = std::string(HX_SOURCE_DIR) + "/../shared/fixtures/es-node-stats/elasticsearch-8.8.x.json";
  if (std::filesystem::exists(shared)) return shared;
  return std::string(HX_SOURCE_DIR) + "/tests/data/es/partial_sections.json";
}

void BM_WholeTickOverLoopback(benchmark::State& state) {
  const std::string reply = ReplyFile();
  hx::testing::PeerProcess node({"python3", std::string(HX_SOURCE_DIR) + "/tools/peers/fake_es.py", "--port", "0",
                                 "--stats", reply});
  if (node.port() <= 0) {
    state.SkipWithError("the fake node did not start");
    return;
  }
  auto db = hx::es::NodeClient::New({.host = "127.0.0.1", .port = std::to_string(node.port())});
  hx::es::NodeStatsReader reader;
  hx::net::Request request = (*db)->NewRequest(hx::es::kLocalNodeStatsPath, hx::es::kMaxNodeStatsReply);
  uint32_t second = 1700000000;
  size_t bytes = 0, points = 0;
  for (auto _ : state) {
    auto answer = (*db)->Do(request);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      return;
    }
    auto stats = reader.Read(answer->body, 42, hx::Ts{second++});
    if (!stats) {
      state.SkipWithError(stats.error().message().c_str());
      return;
    }
    bytes += answer->body.size();
    points = stats->sample.GetNumMetrics();
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["points"] = double(points);
  state.counters["connections"] = double((*db)->connections_opened());
  state.SetLabel(std::filesystem::path(reply).filename().string());
}
BENCHMARK(BM_WholeTickOverLoopback)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

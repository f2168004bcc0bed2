// The query digest on a few typical statements: ns per query and MB/s of
// query text, for the full digest and for the comment mode of the sample
// forwarder (comments collected, everything else dropped).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "digest/digest.h"

namespace {

using hx::digest::Digester;
using hx::digest::SqlDigestFlags;

// Built once on the first call and kept until exit, so the references the benchmarks hold stay
// valid. A query's position is its benchmark argument: reordering the list changes what each
// reported row measures.
const std::vector<std::string>& Queries() {
  static const std::vector<std::string> queries = [] {
    std::vector<std::string> q = {
        "SELECT id, name, email FROM users WHERE id = 42",
        "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
        "WHERE o.created_at > '2024-01-01' AND o.status IN ('paid', 'shipped', 'refunded') "
        "ORDER BY o.created_at DESC LIMIT 50 /* app=shop controller=orders action=index */",
        "UPDATE sessions SET last_seen = 1718000000, hits = hits + 1 WHERE token = 'a1b2c3d4e5f6'",
        "INSERT INTO events (ts, host, kind, payload) VALUES (1718000000, 'web-01', 'login', "
        "'{\"ok\":true}'), "
        "(1718000001, 'web-02', 'logout', '{}'), (1718000002, 'web-03', 'login', '{\"ok\":false}')",
    };
    // A long IN list, as ORMs write them.
    std::string in = "SELECT * FROM items WHERE id IN (";
    // The separator is skipped for i = 0, giving "100000, 100007, ..." up to 102093: 300 six-digit
    // numbers.
    for (int i = 0; i < 300; ++i) in += (i ? ", " : "") + std::to_string(100000 + i * 7);
    in += ") AND deleted_at IS NULL";
    q.push_back(in);
    return q;
  }();
  return queries;
}

// The digester is built before the timed loop, so its construction is not measured and one
// instance serves every iteration.
void Run(benchmark::State& state, SqlDigestFlags flags) {
  Digester d;
  const std::string& q = Queries()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto r = d.Digest(q, flags);
    // Keeps the compiler from discarding the otherwise unused result.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(q.size()) * state.iterations());
  state.SetLabel(std::to_string(q.size()) + " bytes");
}

void BM_Digest(benchmark::State& state) { Run(state, hx::digest::kCollectComments); }
void BM_DigestStripAll(benchmark::State& state) {
  Run(state, hx::digest::kStripSelectColumns | hx::digest::kStripUpdateColumns |
                 hx::digest::kStripInsertColumns | hx::digest::kStripConditions |
                 hx::digest::kStripSelectTablesAlways);
}
// Calls Comments() instead of Digest(), so it cannot share Run; the same arguments pick the same
// queries, which makes its rows comparable with BM_Digest.
void BM_Comments(benchmark::State& state) {
  Digester d;
  const std::string& q = Queries()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    auto c = d.Comments(q);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(q.size()) * state.iterations());
}

// DenseRange includes both ends, so 0 to 4 covers the five queries. The index is unchecked: a
// longer range needs a longer list, and an added query is not measured until these ranges grow.
BENCHMARK(BM_Digest)->DenseRange(0, 4);
BENCHMARK(BM_DigestStripAll)->DenseRange(0, 4);
BENCHMARK(BM_Comments)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();

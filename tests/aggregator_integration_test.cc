// Samples of every shape pass through each send loop over real UDP on
// loopback to the independent aggregator sink, which must decode exactly the
// points put in plus each sample's count point.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "aggregator/encode.h"
#include "aggregator/send_loop.h"
#include "log/log.h"
#include "peer_process.h"
#include "sink_lines.h"
#include "temp_dir.h"

namespace hx::aggregator {
namespace {

using Point = std::tuple<uint64_t, std::string, double, char>;  // host, name, value, type

std::vector<Sample> Shapes(Ts ts) {
  std::vector<Sample> out;
  out.emplace_back(42, ts);  // empty: no datagram, no count point
  Sample one(42, ts);
  one.Add("es.status.node.http.current_open", 3, kGauge);
  out.push_back(one);
  Sample full(42, ts);
  for (int i = 0; i < 231; ++i) {
    full.Add("es.status.node.indices.m" + std::to_string(i), i * 1.5 + 1e-3, i % 2 ? kTotal : kGauge);
  }
  out.push_back(full);
  Sample limits(42, ts);
  limits.Add(std::string(255, 'x'), 1e21, kGauge);  // the longest name a packet carries
  limits.Add(std::string(254, 'y'), 0.1, kCount);
  limits.Add("z", -2.5, kTotal);
  out.push_back(limits);
  return out;
}

class AggregatorIntegrationTest : public ::testing::TestWithParam<bool> {};

TEST_P(AggregatorIntegrationTest, TheSinkDecodesExactlyWhatWasPut) {
  const bool binary = GetParam();
  hx::testing::TempDir dir("hx-aggr");
  const std::string out = dir / "sink.jsonl";
  hx::testing::PeerProcess sink({"python3", hx::testing::SourceDir() + "/tools/peers/aggregator_sink.py",
                                 "--port", "0", "--out", out});
  ASSERT_GT(sink.port(), 0) << sink.first_line();

  // An earlier second: the binary loop sends such samples at once.
  const Ts ts{Ts::Now(RealClock()).value - 1};
  std::multiset<Point> want;
  BoundedQueue<Sample> samples(400);
  const std::string count = CountName("du-ze-reraror");
  for (const Sample& s : Shapes(ts)) {
    for (const auto& [name, p] : s.points()) want.insert({42, name, p.Value, p.Type});
    if (s.GetNumMetrics() > 0) want.insert({42, count, double(s.GetNumMetrics()), kCount});
    ASSERT_TRUE(samples.Put(s));
  }
  samples.Close();

  LoopOptions o;
  o.samples = &samples;
  o.address = "127.0.0.1:" + std::to_string(sink.port());
  o.agent_name = "du-ze-reraror";
  o.logger = log::StandardLineWriter();
  binary ? SendGobsToAggregator(o) : SendToAggregator(o);

  // Wait for the sink to have written every point.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = hx::testing::ReadFile(out);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= want.size()) break;
    usleep(10000);
  }
  EXPECT_EQ(sink.Stop(), 0);
  text = hx::testing::ReadFile(out);

  std::multiset<Point> got;
  for (const auto& l : hx::testing::ReadSinkLines(text)) {
    ASSERT_EQ(l.error, "");
    EXPECT_LE(l.size, binary ? kMaxPacket : kMaxPacket + 300);
    EXPECT_EQ(l.enc, binary ? "bin" : "text");
    if (binary) {
      EXPECT_EQ(l.ts, ts.value);
    }
    got.insert({l.host, l.name, l.value, l.type});
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Encodings, AggregatorIntegrationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

}  // namespace
}  // namespace hx::aggregator

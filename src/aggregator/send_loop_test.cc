#include "aggregator/send_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "aggregator/encode.h"
#include "aggregator/fake_client.h"
#include "capture_writer.h"
#include "core/error.h"
#include "eventually.h"
#include "log/failure_run.h"
#include "log_capture.h"

namespace hx::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Datagram;
using testing::Wire;

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A decoded binary packet.
struct Packet {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::map<std::string, std::pair<double, char>> points;
};

Packet Decode(const std::string& b) {
  auto u = [&](size_t i, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | static_cast<unsigned char>(b[i + k]);
    return v;
  };
  Packet p;
  EXPECT_EQ(u(0, 2), b.size());
  p.host = u(4, 8);
  p.ts = static_cast<uint32_t>(u(12, 4));
  size_t at = 16;
  for (uint64_t i = 0, n = u(2, 2); i < n; ++i) {
    uint64_t bits = u(at, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    size_t len = static_cast<unsigned char>(b[at + 9]);
    p.points[b.substr(at + 10, len)] = {v, b[at + 8]};
    at += 10 + len;
  }
  EXPECT_EQ(at, b.size());
  return p;
}

class LoopTest : public ::testing::Test {
 protected:
  LoopOptions Options(std::string agent = "My Agent") {
    LoopOptions o;
    o.samples = &samples_;
    o.exit_notice = &exit_;
    o.drained = &drained_;
    o.address = "127.0.0.1:8034";
    o.agent_name = std::move(agent);
    auto lines = std::make_unique<hx::testing::CaptureWriter>();
    lines_ = lines.get();
    o.logger = std::make_shared<log::LineWriter>(std::move(lines), false, clock_);
    o.clock = &clock_;
    o.new_client = testing::FakeFactory(wire_, clock_);
    return o;
  }

  FakeClock clock_;  // 2024-01-02 15:30:00.000 UTC, a whole second
  BoundedQueue<Sample> samples_{400};
  BoundedQueue<int> exit_{1};
  OneShot drained_;
  Wire wire_;
  hx::testing::CaptureWriter* lines_ = nullptr;
};

TEST_F(LoopTest, TextDatagramsEndAtSampleEndsOrOnceTheyReach508Bytes) {
  LoopOptions o = Options();
  std::thread loop([&] { SendToAggregator(o); });
  Sample empty(5, Ts{100});
  ASSERT_TRUE(samples_.Put(empty));
  Sample one(5, Ts{100});
  one.Add("a.b", 1, kGauge);
  ASSERT_TRUE(samples_.Put(one));
  Sample big(0, Ts{100});
  for (int i = 0; i < 231; ++i) big.Add("es.status.node.indices.metric_" + std::to_string(i), i, kTotal);
  ASSERT_TRUE(samples_.Put(big));
  samples_.Close();
  loop.join();
  EXPECT_EQ(exit_.TryTake(), 1);
  EXPECT_TRUE(drained_.Raised());

  auto sent = wire_.sent();
  ASSERT_GE(sent.size(), 3u);
  // The one-point sample: its point and the count point, one datagram.
  auto first = SplitLines(sent[0].bytes);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"5 a.b 1 g", "5 agents.my_agent.metrics_sent.count 1 c"}));
  EXPECT_EQ(sent[0].bytes.back(), '\n');
  // The big sample: full datagrams without a final newline, then the rest.
  std::map<std::string, std::string> lines;
  for (size_t i = 1; i < sent.size(); ++i) {
    const std::string& d = sent[i].bytes;
    if (d.back() == '\n') {
      // The rest at the sample's end.
      EXPECT_EQ(i + 1, sent.size());
      EXPECT_LT(d.size(), kMaxPacket + 1);
    } else {
      // A full datagram: 508 bytes or more, but over by less than its last line.
      EXPECT_GE(d.size(), kMaxPacket);
      EXPECT_LT(d.size() - SplitLines(d).back().size() - 1, kMaxPacket);
    }
    for (const auto& l : SplitLines(d)) lines[l.substr(0, l.find(' '))] = l;
  }
  ASSERT_EQ(lines.size(), 232u);
  EXPECT_EQ(lines["es.status.node.indices.metric_7"], "es.status.node.indices.metric_7 7 d");
  EXPECT_EQ(lines["agents.my_agent.metrics_sent.count"], "agents.my_agent.metrics_sent.count 231 c");
}

TEST_F(LoopTest, NoCountPointWithoutAnAgentName) {
  LoopOptions o = Options("");
  std::thread loop([&] { SendToAggregator(o); });
  Sample s(5, Ts{100});
  s.Add("a", 1, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  loop.join();
  ASSERT_EQ(wire_.sent().size(), 1u);
  EXPECT_EQ(wire_.sent()[0].bytes, "5 a 1 g\n");
}

TEST_F(LoopTest, WriteFailuresAreReportedAtMostOnceAMinute) {
  LoopOptions o = Options();
  wire_.Break("write udp 127.0.0.1:40312->127.0.0.1:8034: write: connection refused");
  std::thread loop([&] { SendToAggregator(o); });
  Sample s(5, Ts{100});
  s.Add("a", 1, kGauge);
  for (int secs : {0, 30, 31}) {  // at 0 s, 30 s, 61 s
    clock_.Advance(seconds(secs));
    int before = wire_.attempts();
    // Two samples: once the second's write is seen, the first has been
    // handled completely, report included.
    ASSERT_TRUE(samples_.Put(s));
    ASSERT_TRUE(samples_.Put(s));
    ASSERT_TRUE(hx::testing::Eventually([&] { return wire_.attempts() >= before + 2; }));
  }
  samples_.Close();
  loop.join();
  EXPECT_EQ(wire_.attempts(), 6);
  auto lines = lines_->writes();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "2024/01/02 15:30:00 error sending message to aggregator: write udp "
            "127.0.0.1:40312->127.0.0.1:8034: write: connection refused\n");
  EXPECT_NE(lines[1].find("15:31:01 error sending message"), std::string::npos) << lines[1];
}

// A connected socket hears of a refusal on the write after the refused one,
// which may be any datagram of a sample: the sample's first error is
// reported, and the rest of the sample still goes out.
TEST_F(LoopTest, AFailureInsideASampleIsReportedAtItsEnd) {
  hx::testing::LogCapture log(log::kInfo);
  LoopOptions o = Options();
  wire_.FailNext(1, "write udp 127.0.0.1:40312->127.0.0.1:8034: write: connection refused");
  Sample big(5, Ts{100});
  for (int i = 0; i < 100; ++i)
    big.Add("es.status.node.indices.metric_" + std::to_string(i), i, kTotal);
  ASSERT_TRUE(samples_.Put(big));
  ASSERT_TRUE(samples_.Put(big));
  samples_.Close();
  SendToAggregator(o);
  const int per_sample = wire_.attempts() / 2;
  ASSERT_GT(per_sample, 3);
  EXPECT_EQ(wire_.sent().size(), 2u * per_sample - 1) << "only the failed datagram is lost";
  EXPECT_EQ(
      lines_->writes(),
      std::vector<std::string>{"2024/01/02 15:30:00 error sending message to aggregator: write udp "
                               "127.0.0.1:40312->127.0.0.1:8034: write: connection refused\n"});
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"[INFO] sending to aggregator works again after 1 failed send "
                                     "since " +
                                     log::LogTime(clock_.Now())});
}

// Both loops: after samples with failed writes, the first one sent whole says
// so in one INFO line, dated by the first failure; no line without failures.
class RecoveryTest : public LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryTest, TheFirstSampleSentWholeAfterFailedOnesSaysSoOnce) {
  hx::testing::LogCapture log(log::kInfo);
  LoopOptions o = Options();
  std::thread loop([&] { GetParam() ? SendGobsToAggregator(o) : SendToAggregator(o); });
  if (GetParam()) {
    clock_.AwaitWaiters(1);
    clock_.Advance(milliseconds(30));  // past the binary loop's start-up pause
  }
  Sample s(5, Ts{100});  // of an earlier second: both loops send it at once
  s.Add("a", 1, kGauge);
  // Each sample is one write. Waiting for the write of a sample put behind
  // another means the other has been dealt with, outcome included.
  auto put = [&](int n) {
    const int before = wire_.attempts();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(samples_.Put(s));
    ASSERT_TRUE(hx::testing::Eventually([&] { return wire_.attempts() >= before + n; }));
  };
  put(2);  // the first failure is the second's first
  EXPECT_TRUE(log.Lines().empty()) << "no line without a success";
  wire_.Break("write udp 127.0.0.1:40312->127.0.0.1:8034: write: connection refused");
  clock_.Advance(seconds(1));
  const WallTime failed_at = clock_.Now();
  put(2);
  clock_.Advance(seconds(5));
  put(1);
  wire_.Break("");
  clock_.Advance(seconds(1));
  put(2);
  put(1);
  samples_.Close();
  loop.join();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[INFO] sending to aggregator works again after 3 failed sends "
                             "since " +
                             log::LogTime(failed_at)});
  ASSERT_EQ(lines_->writes().size(), 1u) << "the failure itself is reported too, once a minute";
}

INSTANTIATE_TEST_SUITE_P(Loops, RecoveryTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "binary" : "text"; });

TEST_F(LoopTest, AClientThatCannotBeMadeEndsTheTaskOrTheProcess) {
  LoopOptions o = Options();
  o.new_client = [](std::string_view, std::string_view) -> Result<std::unique_ptr<Client>> {
    return Fail("lookup nowhere.invalid: no such host");
  };
  EXPECT_EXIT(SendGobsToAggregator(o), ::testing::ExitedWithCode(1), "");
  o.logger = nullptr;
  try {
    SendToAggregator(o);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unable to create client");
  }
  EXPECT_EQ(exit_.TryTake(), std::nullopt);  // the loop never started
}

TEST_F(LoopTest, TheClientFailureLineNamesTheAddress) {
  setenv("TZ", "UTC", 1);
  LoopOptions o = Options();
  o.logger = std::make_shared<log::LineWriter>(std::make_unique<FdWriter>(2), false, clock_);
  o.new_client = [](std::string_view, std::string_view) -> Result<std::unique_ptr<Client>> {
    return Fail("boom");
  };
  EXPECT_EXIT(SendToAggregator(o), ::testing::ExitedWithCode(1),
              "^2024/01/02 15:30:00 unable to create client for 127.0.0.1:8034 : boom\n$");
}

TEST_F(LoopTest, AnUnknownTypeEndsTheTextLoop) {
  LoopOptions o = Options();
  Sample s(5, Ts{100});
  s.Add("a", 1, 'x');
  ASSERT_TRUE(samples_.Put(s));
  EXPECT_THROW(SendToAggregator(o), Panic);
  EXPECT_EQ(exit_.TryTake(), 1);  // given on every way out
  EXPECT_FALSE(drained_.Raised());  // but the queue was not drained
}

// The binary loop under the fake clock. Times are milliseconds after the
// whole second the clock starts on.
class BinaryLoopTest : public LoopTest {
 protected:
  void Start() {
    options_ = Options();
    loop_ = std::thread([this] { SendGobsToAggregator(options_); });
  }
  void AdvanceTo(int ms) {
    while (now_ms_ < ms) {
      clock_.AwaitWaiters(1);
      clock_.Advance(milliseconds(1));
      ++now_ms_;
    }
    clock_.AwaitWaiters(1);
  }
  // Puts a sample named `id` stamped with the second `sec` (0: the clock's
  // first) and waits until the loop has dealt with it.
  void Put(const std::string& id, int sec) {
    Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds + sec)});
    s.Add("p." + id, 1, kGauge);
    ASSERT_TRUE(samples_.Put(std::move(s)));
    ASSERT_TRUE(hx::testing::Eventually([&] { return samples_.Size() == 0; }));
    clock_.AwaitWaiters(1);
  }
  // When each sample's packet went out, in ms, by id.
  std::map<std::string, int> SentAt() {
    std::map<std::string, int> at;
    for (const Datagram& d : wire_.sent()) {
      Packet p = Decode(d.bytes);
      EXPECT_EQ(p.host, 9u);
      EXPECT_EQ(p.points.size(), 2u);  // its point and the count point
      for (const auto& [name, v] : p.points) {
        if (name.starts_with("p.")) {
          at[name.substr(2)] = static_cast<int>(
              std::chrono::duration_cast<milliseconds>(d.at - clock_start_).count());
        }
      }
    }
    return at;
  }
  void TearDown() override {
    if (loop_.joinable()) {
      samples_.Close();
      loop_.join();
    }
  }

  const WallTime clock_start_ = clock_.Now();
  int now_ms_ = 0;
  LoopOptions options_;
  std::thread loop_;
};

TEST_F(BinaryLoopTest, SpreadsASecondsSamplesOverItsFirst725Ms) {
  Start();
  AdvanceTo(30);  // past the loop's random start-up pause
  for (const char* id : {"A", "B", "C"}) Put(id, 0);
  EXPECT_TRUE(wire_.sent().empty());  // held
  AdvanceTo(200);
  auto at = SentAt();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LE(at["A"], 30 + 29);  // one per 29 ms tick, oldest first
  EXPECT_EQ(at["B"], at["A"] + 29);
  EXPECT_EQ(at["C"], at["B"] + 29);

  Put("late", -1);  // of the previous second: at once
  EXPECT_EQ(SentAt()["late"], 200);

  for (int i = 0; i < 30; ++i) Put("h" + std::to_string(i), 0);
  AdvanceTo(800);
  at = SentAt();
  ASSERT_EQ(at.size(), 34u);  // everything is out by the first tick after 725 ms
  int last_before = 0, flush = 0;
  for (int i = 0; i < 30; ++i) {
    int t = at["h" + std::to_string(i)];
    if (t <= 725) last_before = std::max(last_before, t);
    if (t > 725) {
      if (flush == 0) flush = t;
      EXPECT_EQ(t, flush) << i;  // the rest all at one tick
    }
    if (i > 0) {
      EXPECT_GE(t, at["h" + std::to_string(i - 1)]);  // in arrival order
    }
  }
  EXPECT_GT(flush, 725);
  EXPECT_LE(flush, 725 + 29);
  EXPECT_GT(last_before, 725 - 29);

  Put("after725", 0);  // 800 ms into its own second: at once
  EXPECT_EQ(SentAt()["after725"], 800);

  AdvanceTo(1010);
  Put("next1", 1);
  Put("next2", 1);
  samples_.Close();  // what is held goes out before the loop ends
  loop_.join();
  at = SentAt();
  EXPECT_EQ(at["next1"], 1010);
  EXPECT_EQ(at["next2"], 1010);
  EXPECT_EQ(exit_.TryTake(), 1);
  EXPECT_TRUE(drained_.Raised());
}

TEST_F(BinaryLoopTest, DropsOnlyObservationsWhoseNamesItCannotCarry) {
  Start();
  AdvanceTo(30);
  Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds - 1)});
  const std::string long_name(300, 'n');
  s.Add(long_name, 1, kGauge);
  s.Add("ok", 2, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  loop_.join();
  auto sent = wire_.sent();
  ASSERT_EQ(sent.size(), 2u);
  Packet p = Decode(sent[0].bytes);
  EXPECT_EQ(p.points.size(), 2u);
  EXPECT_EQ(p.points["ok"].first, 2);
  EXPECT_EQ(p.points["agents.my_agent.metrics_sent.count"].first, 2);  // counted before the drop
  auto lines = lines_->writes();
  ASSERT_EQ(lines.size(), 1u);  // one report a minute
  EXPECT_NE(lines[0].find("dropping observation with a 300-byte name"), std::string::npos);
}

TEST_F(BinaryLoopTest, SplitsBigSamplesAndReportsFailedPackets) {
  wire_.Break("", /*short_by=*/1);
  Start();
  AdvanceTo(30);
  Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds - 1)});
  for (int i = 0; i < 231; ++i) s.Add("es.status.node.metric_" + std::to_string(i), i, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  loop_.join();
  EXPECT_GT(wire_.attempts(), 10);
  EXPECT_EQ(wire_.resets(), wire_.attempts());  // every short packet resets the client
  auto lines = lines_->writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error sending gob ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes) to aggregator: sent "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" bytes- <nil>\n"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace hx::aggregator

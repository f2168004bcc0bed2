#include "aggregator/send_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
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
  LoopTest() { loop_.Start("test-loop"); }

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
    o.loop = &loop_;
    return o;
  }
  // Runs `fn` on the loop and waits for it: whatever was posted before, such
  // as the work of a sample put, has run too.
  void OnLoop(const std::function<void()>& fn = [] {}) {
    OneShot done;
    loop_.Post([&] {
      fn();
      done.Raise();
    });
    done.Wait();
  }

  FakeClock clock_;  // 2024-01-02 15:30:00.000 UTC, a whole second
  BoundedQueue<Sample> samples_{400};
  BoundedQueue<int> exit_{1};
  OneShot drained_;
  Wire wire_;
  hx::testing::CaptureWriter* lines_ = nullptr;
  loop::Loop loop_;  // the senders' loop; stopped first
};

TEST_F(LoopTest, TextDatagramsEndAtSampleEndsOrOnceTheyReach508Bytes) {
  LoopOptions o = Options();
  Sample empty(5, Ts{100});
  ASSERT_TRUE(samples_.Put(empty));
  Sample one(5, Ts{100});
  one.Add("a.b", 1, kGauge);
  ASSERT_TRUE(samples_.Put(one));
  Sample big(0, Ts{100});
  for (int i = 0; i < 231; ++i) big.Add("es.status.node.indices.metric_" + std::to_string(i), i, kTotal);
  ASSERT_TRUE(samples_.Put(big));
  samples_.Close();
  // All queued before the sender starts: its first turn takes them all.
  std::thread loop([&] { SendToAggregator(o); });
  loop.join();
  EXPECT_EQ(exit_.TryTake(), 1);
  EXPECT_TRUE(drained_.Raised());
  EXPECT_EQ(wire_.batches(), 1) << "the samples of one turn in one go";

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

// The failure is reported as a robust task's is, and costs only its sample.
TEST_F(LoopTest, AnUnknownTypeCostsItsSampleAndTheSenderGoesOn) {
  hx::testing::LogCapture log(log::kWarn);
  LoopOptions o = Options();
  Sample bad(5, Ts{100});
  bad.Add("a", 1, 'x');
  ASSERT_TRUE(samples_.Put(bad));
  Sample good(5, Ts{100});
  good.Add("b", 2, kGauge);
  ASSERT_TRUE(samples_.Put(good));
  samples_.Close();
  SendToAggregator(o);
  EXPECT_EQ(exit_.TryTake(), 1);
  EXPECT_TRUE(drained_.Raised());
  auto sent = wire_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.find("a 1"), std::string::npos) << "nothing of the bad sample";
  EXPECT_NE(sent[0].bytes.find("5 b 2 g\n"), std::string::npos) << sent[0].bytes;
  EXPECT_NE(log.Text().find("[robustly] unimplemented type x\n"), std::string::npos) << log.Text();
}

// A sample of many datagrams on a real socket: one system call, every
// datagram received.
TEST_F(LoopTest, OneSampleIsOneSendSystemCall) {
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);

  LoopOptions o = Options();
  o.new_client = NewClient;
  o.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Sample big(0, Ts{100});
  for (int i = 0; i < 231; ++i)
    big.Add("es.status.node.indices.metric_" + std::to_string(i), i, kTotal);
  ASSERT_TRUE(samples_.Put(big));
  samples_.Close();
  const uint64_t before = SendSystemCalls();
  SendToAggregator(o);
  EXPECT_EQ(SendSystemCalls() - before, 1u);

  std::vector<std::string> got;
  std::set<std::string> lines;
  char buf[2048];
  for (ssize_t n; (n = recv(sink, buf, sizeof buf, 0)) >= 0;) {
    got.emplace_back(buf, static_cast<size_t>(n));
    for (const auto& l : SplitLines(got.back())) lines.insert(l);
  }
  close(sink);
  EXPECT_GT(got.size(), 10u);
  EXPECT_EQ(lines.size(), 232u);
  EXPECT_TRUE(lines.contains("agents.my_agent.metrics_sent.count 231 c"));
}

// Timers on the fake clock for the binary sender's steps: a test moving the
// clock runs those that are due, on the loop, where they were set.
class FakeTimers {
 public:
  void Install(LoopOptions& o) {
    o.timer_at = [this](MonoTime when, std::function<void()> fn) {
      MutexLock l(mu_);
      const loop::TimerId id = ++last_;
      pending_[{when, id}] = std::move(fn);
      ++armed_;
      return id;
    };
    o.timer_cancel = [this](loop::TimerId id) {
      MutexLock l(mu_);
      std::erase_if(pending_, [id](const auto& p) { return p.first.second == id; });
    };
  }
  // Loop thread: runs the timers due by `now`, earliest first.
  void RunDue(MonoTime now) {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock l(mu_);
        if (pending_.empty() || pending_.begin()->first.first > now) return;
        fn = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
      }
      fn();
    }
  }
  size_t pending() {
    MutexLock l(mu_);
    return pending_.size();
  }
  int armed() {
    MutexLock l(mu_);
    return armed_;
  }

 private:
  Mutex mu_;
  std::map<std::pair<MonoTime, loop::TimerId>, std::function<void()>> pending_ GUARDED_BY(mu_);
  loop::TimerId last_ GUARDED_BY(mu_) = 0;
  int armed_ GUARDED_BY(mu_) = 0;
};

// The binary sender under the fake clock. Times are milliseconds after the
// whole second the clock starts on.
class BinaryLoopTest : public LoopTest {
 protected:
  void Start() {
    options_ = Options();
    timers_.Install(options_);
    sender_ = std::thread([this] { SendGobsToAggregator(options_); });
  }
  void AdvanceTo(int ms) {
    while (now_ms_ < ms) {
      clock_.Advance(milliseconds(1));
      ++now_ms_;
      OnLoop([&] { timers_.RunDue(clock_.Mono()); });
    }
  }
  // Puts a sample named `id` stamped with the second `sec` (0: the clock's
  // first) and waits until the sender has dealt with it.
  void Put(const std::string& id, int sec) {
    Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds + sec)});
    s.Add("p." + id, 1, kGauge);
    ASSERT_TRUE(samples_.Put(std::move(s)));
    OnLoop();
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
    if (sender_.joinable()) {
      samples_.Close();
      sender_.join();
    }
  }

  const WallTime clock_start_ = clock_.Now();
  int now_ms_ = 0;
  LoopOptions options_;
  FakeTimers timers_;
  std::thread sender_;
};

TEST_F(BinaryLoopTest, SpreadsASecondsSamplesOverItsFirst725Ms) {
  Start();
  AdvanceTo(30);
  EXPECT_EQ(timers_.armed(), 0) << "no step timer while nothing is held";
  for (const char* id : {"A", "B", "C"}) Put(id, 0);
  EXPECT_TRUE(wire_.sent().empty());  // held
  EXPECT_EQ(timers_.pending(), 1u);
  AdvanceTo(200);
  auto at = SentAt();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LE(at["A"], 30 + 29);  // one per 29 ms step, oldest first
  EXPECT_EQ(at["B"], at["A"] + 29);
  EXPECT_EQ(at["C"], at["B"] + 29);
  EXPECT_EQ(timers_.pending(), 0u) << "the timer stops with the last held sample";
  EXPECT_EQ(timers_.armed(), 3);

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
  samples_.Close();  // what is held goes out before the sender ends
  sender_.join();
  EXPECT_EQ(timers_.pending(), 0u);
  at = SentAt();
  EXPECT_EQ(at["next1"], 1010);
  EXPECT_EQ(at["next2"], 1010);
  EXPECT_EQ(exit_.TryTake(), 1);
  EXPECT_TRUE(drained_.Raised());
}

TEST_F(BinaryLoopTest, DropsOnlyObservationsWhoseNamesItCannotCarry) {
  Start();
  Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds - 1)});
  const std::string long_name(300, 'n');
  s.Add(long_name, 1, kGauge);
  s.Add("ok", 2, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  sender_.join();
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
  Sample s(9, Ts{static_cast<uint32_t>(FakeClock::kDefaultStartUnixSeconds - 1)});
  for (int i = 0; i < 231; ++i) s.Add("es.status.node.metric_" + std::to_string(i), i, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  sender_.join();
  EXPECT_GT(wire_.attempts(), 10);
  EXPECT_EQ(wire_.resets(), wire_.attempts());  // every short packet resets the client
  auto lines = lines_->writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error sending gob ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes) to aggregator: sent "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" bytes- <nil>\n"), std::string::npos) << lines[0];
}

// Senders that end while samples and the close race in from other threads:
// each ends once, after everything put was sent (the sanitizers see to the
// rest: no sender may be used after it has gone).
TEST_F(LoopTest, SendersEndingWhileProducersRaceLoseNothing) {
  constexpr int kSenders = 100, kSamples = 20;
  for (int i = 0; i < kSenders; ++i) {
    BoundedQueue<Sample> q(4);
    OneShot ended, drained;
    LoopOptions o = Options("");
    o.samples = &q;
    o.exit_notice = nullptr;
    o.drained = &drained;
    (i % 2 ? StartBinarySender : StartTextSender)(o, [&] { ended.Raise(); });
    std::thread producer([&] {
      Sample s(1, Ts{100});  // an earlier second: sent at once by both
      s.Add("x", 1, kGauge);
      for (int k = 0; k < kSamples; ++k) ASSERT_TRUE(q.Put(s));
      q.Close();
    });
    producer.join();
    ended.Wait();
    ASSERT_TRUE(drained.Raised());
  }
  EXPECT_EQ(wire_.sent().size(), size_t{kSenders} * kSamples);
}

// On the real clock and the loop's own timers: a sender with nothing held
// leaves the loop asleep, before its first sample and after its last.
TEST_F(LoopTest, TheBinarySendersLoopSleepsWhileNothingIsHeld) {
  LoopOptions o = Options();
  o.clock = &RealClock();
  OneShot ended;
  StartBinarySender(o, [&] { ended.Raise(); });
  // Twice: work posted before the loop's first wait runs without one, and
  // leaves a wake-up for later.
  OnLoop();
  OnLoop();
  const uint64_t idle = loop_.WakeUps();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(loop_.WakeUps(), idle);

  Sample now(9, Ts::Now(RealClock()));  // held when early in its second
  now.Add("now", 1, kGauge);
  Sample late(9, Ts{Ts::Now(RealClock()).value - 1});  // at once
  late.Add("late", 1, kGauge);
  ASSERT_TRUE(samples_.Put(now));
  ASSERT_TRUE(samples_.Put(late));
  ASSERT_TRUE(hx::testing::Eventually([&] { return wire_.sent().size() == 2; }));
  OnLoop();
  const uint64_t sent = loop_.WakeUps();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(loop_.WakeUps(), sent);
  samples_.Close();
  ended.Wait();
  EXPECT_TRUE(drained_.Raised());
}

}  // namespace
}  // namespace hx::aggregator

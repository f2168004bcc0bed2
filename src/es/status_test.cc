/*
 * Drives the statistics poll, as the plain loop getStatus and as StatusTask on an event loop,
 * against a fake node process that answers over HTTP and can be scripted by request number. Ticks
 * go in through one bounded queue and stamped samples come out of another. Each polling test then
 * compares the samples with the other traces of a run: the check-in status, the cluster names
 * registered, the requests the node saw and the captured log. The plain loop runs on the test's
 * own thread until its ticks end, while the task needs its ticks stopped or closed and its end
 * awaited.
 */
#include "es/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "aggregator/send_loop.h"
#include "es/node_stats.h"
#include "eventually.h"
#include "fake_node_peer.h"
#include "log/failure_run.h"
#include "log_capture.h"
#include "sink_lines.h"
#include "ticker/ticker.h"

namespace hx::es {
namespace {

using hx::testing::FakeNodePeer;

const std::string kData = hx::testing::SourceDir() + "/tests/data/es/";

// The queues, check-in and registrations of one run. Go closes both queues, so an object serves
// for one call of it; tests that need other options use the members directly.
struct LoopRun {
  BoundedQueue<WallTime> ticks{64};
  BoundedQueue<Sample> samples{400};
  checkin::Table table;
  checkin::State state = table.Start("getStatus");
  // Needed because StatusTask calls register_cluster on a thread of its own while the test reads
  // the list.
  Mutex mu;
  std::vector<std::string> registered GUARDED_BY(mu);

  // Feeds one tick per second from `first` and runs the loop until they end.
  void Go(NodeClient& db, WallTime first, int n, OneShot* cancel = nullptr) {
    // All ticks are queued before anything takes them, so n must not exceed the queue's 64 places:
    // a Put on a full queue waits, and the loop that would make room starts only below.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ticks.Put(first + std::chrono::seconds(i)));
    // Closed before the loop starts, so getStatus takes the queued ticks, finds the end and
    // returns.
    ticks.Close();
    StatusOptions o{.host_id = 42,
                    .register_cluster =
                        [this](const std::string& name) {
                          MutexLock l(mu);
                          registered.push_back(name);
                        },
                    .cancel = cancel};
    getStatus(samples, ticks, db, state, o);
    // What was put can still be taken. The end lets a consumer run afterwards on the same thread,
    // such as SendGobsToAggregator, return once the queue is drained.
    samples.Close();
  }
  std::vector<std::string> Registered() {
    MutexLock l(mu);
    return registered;
  }
};

std::shared_ptr<NodeClient> Client(const FakeNodePeer& node) {
  auto c = NodeClient::New({.host = "127.0.0.1", .port = std::to_string(node.port())});
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A whole second, so the stamp expected for tick i is simply 1700000000 + i.
const WallTime kFirst = WallTime(std::chrono::seconds(1700000000));

TEST(GetStatus, EndToEndToTheAggregatorOnOneConnection) {
  // Captures from INFO up, so the empty log expected at the end means no line at INFO or above.
  hx::testing::LogCapture log(log::kInfo);
  const std::string reply_file = kData + "partial_sections.json";
  FakeNodePeer node({"--stats", reply_file});
  ASSERT_GT(node.port(), 0) << node.first_line();
  hx::testing::TempDir dir("hx-es-e2e");
  hx::testing::PeerProcess sink({"python3", hx::testing::SourceDir() + "/tools/peers/aggregator_sink.py", "--port",
                                 "0", "--out", dir / "sink.jsonl"});
  ASSERT_GT(sink.port(), 0) << sink.first_line();

  auto db = Client(node);
  LoopRun run;
  // The poll is over before the sending begins; the ten samples wait in the queue until then.
  run.Go(*db, kFirst, 10);
  aggregator::LoopOptions o;
  o.samples = &run.samples;
  o.address = "127.0.0.1:" + std::to_string(sink.port());
  o.logger = log::StandardLineWriter();
  aggregator::SendGobsToAggregator(o);

  // What one sample must hold, read straight from the reply.
  NodeStatsReader reader;
  // The same reader gives the expected names, values and types, so what is tested here is the way
  // from the loop to the sink. The stamp 0 is a filler: times are checked through per_second.
  auto want = reader.Read(hx::testing::ReadFile(reply_file), 42, Ts{0});
  ASSERT_TRUE(want.has_value());
  const size_t per_sample = want->sample.GetNumMetrics();
  // Keeps the comparison from passing on a reply that yields next to nothing.
  ASSERT_GT(per_sample, 10u);

  std::vector<hx::testing::SinkLine> lines;
  // The sink writes its file in another process, so the file is read again every 10 ms, up to 500
  // times or about 5 s, until all lines are there.
  for (int i = 0; i < 500 && lines.size() < 10 * per_sample; ++i) {
    usleep(10000);
    lines = hx::testing::ReadSinkLines(hx::testing::ReadFile(dir / "sink.jsonl"));
  }
  ASSERT_EQ(lines.size(), 10 * per_sample);
  std::map<uint64_t, size_t> per_second;
  for (const auto& l : lines) {
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.host, 42u);
    auto p = want->sample.Get(l.name);
    ASSERT_TRUE(p.has_value()) << l.name;
    EXPECT_EQ(l.value, p->Value) << l.name;
    EXPECT_EQ(l.type, p->Type) << l.name;
    ++per_second[l.ts];
  }
  // The size is checked before the loop below, because operator[] there would add a missing second
  // with a count of 0.
  ASSERT_EQ(per_second.size(), 10u) << "one sample per tick, stamped with the tick's second";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(per_second[1700000000u + i], per_sample) << i;

  EXPECT_EQ(node.Connections(), 1) << "the node's connection is kept from tick to tick";
  EXPECT_EQ(db->connections_opened(), 1u);
  EXPECT_EQ(run.Registered(), std::vector<std::string>{"c"});
  EXPECT_EQ(run.table.Get("getStatus"), checkin::kOk);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST(GetStatus, FailedTicksCostTheirSampleAndTheNextTickTriesAgain) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "partial_sections.json"});
  ASSERT_GT(node.port(), 0) << node.first_line();
  const std::string other_cluster = node.dir("other.json");
  std::ofstream(other_cluster) << R"({"cluster_name":"renamed","nodes":{"n":{"http":{"current_open":1}}}})";
  // Requests are counted from 1 and each tick makes one, so request k belongs to the tick at
  // kFirst + (k - 1) s. Request 1 has no entry and gets the --stats reply.
  node.Script(R"({"requests": {
      "2": {"status": 500},
      "3": {"broken": true},
      "4": {"oversized": 17000000},
      "5": {"delay_ms": 300},
      "6": {"body_file": ")" + kData + R"(empty_nodes.json"},
      "7": {"body_file": ")" + kData + R"(string_number.json"},
      "8": {"body_file": ")" + other_cluster + R"("}}})");
  auto db = Client(node);
  LoopRun run;
  run.Go(*db, kFirst, 8);

  std::vector<uint32_t> stamps;
  while (auto s = run.samples.TryTake()) stamps.push_back(s->Timestamp.value);
  // The good replies are requests 1, 5 and 8, hence the seconds +0, +4 and +7. A failed tick is
  // not made up for later.
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1700000000, 1700000004, 1700000007}));
  // Request 8 answers with the cluster name "renamed", which is not registered: the first name
  // stands for the whole run.
  EXPECT_EQ(run.Registered(), std::vector<std::string>{"c"}) << "registered on the first good reply only";
  EXPECT_EQ(run.table.Get("getStatus"), checkin::kOk);

  const std::string url = "\"http://127.0.0.1:" + std::to_string(node.port()) + "/_nodes/_local/stats\"";
  const auto lines = log.Lines();
  // Three failures and their recovery, then two failures and theirs: 3 + 1 + 2 + 1 = 7.
  ASSERT_EQ(lines.size(), 7u) << log.Text();
  EXPECT_EQ(lines[0], "[WARN] getStatus failed: Get " + url + ": 500 Internal Server Error");
  // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(lines[1].rfind("[WARN] getStatus failed: invalid JSON: ", 0), 0u) << lines[1];
  // The scripted body of 17000000 bytes is 222784 over the limit of 16777216, which is 16 MiB.
  EXPECT_NE(lines[2].find("larger than 16777216 bytes"), std::string::npos) << lines[2];
  // The slow reply (tick 5) is a good one: the run of failures ends there,
  // dated by the tick that began it.
  EXPECT_EQ(lines[3], "[INFO] node statistics are read again after 3 failed ticks since " +
                          log::LogTime(kFirst + std::chrono::seconds(1)));
  EXPECT_EQ(lines[4], "[WARN] empty stats");
  EXPECT_EQ(lines[5].rfind("[WARN] getStatus failed: json: cannot unmarshal string into field ", 0),
            0u)
      << lines[5];
  // An empty reply counts as a failed tick: this run begins with request 6, at kFirst + 5 s, and
  // includes request 7.
  EXPECT_EQ(lines[6], "[INFO] node statistics are read again after 2 failed ticks since " +
                          log::LogTime(kFirst + std::chrono::seconds(5)));
}

TEST(LogTime, TheLogsOwnDateAndTimeForm) {
  // The expected texts are in UTC, whatever the zone of the machine; tzset makes the C library
  // take up the new setting.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log::LogTime(WallTime(std::chrono::seconds(1798776306))), "2027/01/01 04:05:06");
  // A count of 1 leaves the noun singular, where the recovery lines above say "ticks".
  EXPECT_EQ(log::RecoveryText("x works again", 1, "send", WallTime(std::chrono::seconds(0))),
            "x works again after 1 failed send since 1970/01/01 00:00:00");
}

TEST(GetStatus, CheckinFollowsTheLastTick) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "empty_nodes.json"});
  auto db = Client(node);
  LoopRun run;
  run.Go(*db, kFirst, 2);
  EXPECT_EQ(run.table.Get("getStatus"), checkin::kError);
  // One warning per failed tick, and no recovery line, since no good reply followed.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[WARN] empty stats", "[WARN] empty stats"}));
  EXPECT_TRUE(run.Registered().empty());
  EXPECT_FALSE(run.samples.TryTake().has_value());
}

// A stop while a request is under way: the request is given up without a
// word above DEBUG, the ticks still queued bring no further request, and the
// check-in keeps the outcome of the last tick that was answered.
TEST(GetStatus, AStopGivesUpTheRequestUnderWayQuietly) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "partial_sections.json"});
  ASSERT_GT(node.port(), 0) << node.first_line();
  node.Script(R"({"requests": {"2": {"delay_ms": 4000}}})");
  auto db = Client(node);
  OneShot stop;
  // Raises the stop once the node has seen the second request, whose reply is held back for 4 s.
  // The result of Eventually is ignored so that the stop is raised even if that request does not
  // come.
  std::thread stopper([&] {
    (void)hx::testing::Eventually([&] { return node.Requests().size() == 2; });
    stop.Raise();
  });
  LoopRun run;
  run.Go(*db, kFirst, 5, &stop);
  // Joined ahead of the ASSERT below, which may leave the test: destroying a thread still joinable
  // ends the process.
  stopper.join();
  EXPECT_EQ(node.Requests().size(), 2u) << "no request once the stop is raised";
  EXPECT_EQ(run.table.Get("getStatus"), checkin::kOk);
  auto sample = run.samples.TryTake();
  ASSERT_TRUE(sample.has_value()) << log.Text();
  EXPECT_EQ(sample->Timestamp.value, 1700000000u);
  EXPECT_FALSE(run.samples.TryTake().has_value());
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

// On a loop with a ticker there: while the node is slow to answer the task
// takes no tick, so no second request overlaps the first, and the ticks it
// could not take are the ticker's dropped ones, as for a thread.
TEST(StatusTask, ABusyTaskLeavesTicksToTheTicker) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "partial_sections.json"});
  ASSERT_GT(node.port(), 0) << node.first_line();
  node.Script(R"({"requests": {"2": {"delay_ms": 700}}})");
  auto db = Client(node);
  loop::Loop loop;
  loop.Start("status-loop");
  auto ticker = ticker::Ticker::OnLoop(loop, std::chrono::milliseconds(100), std::chrono::nanoseconds(-1));
  auto sub = ticker->Subscribe("getStatus");
  // These stand before the task and so are destroyed after it, as it works on them by reference.
  BoundedQueue<Sample> samples{400};
  checkin::Table table;
  checkin::State state = table.Start("getStatus");
  OneShot ended;
  auto task = StatusTask::Start(loop, samples, sub->C(), *db, state, {.host_id = 42},
                                [&] { ended.Raise(); });
  // Until a few requests came after the slow one.
  ASSERT_TRUE(hx::testing::Eventually([&] { return node.Requests().size() >= 5; }));
  // Ends the ticks, and with them the task. The subscription is given up only after that end,
  // because the task takes its ticks from it.
  ticker->Stop();
  ASSERT_TRUE(ended.WaitFor(RealClock(), std::chrono::seconds(10)));
  sub->Unsubscribe();
  // A delay of 700 ms spans about seven periods of 100 ms; the bound of 3 leaves room for a slow
  // machine.
  EXPECT_GE(ticker->Dropped(), 3) << "about 6 ticks came while the slow request was under way";
  EXPECT_EQ(node.Connections(), 1) << "requests never overlapped";
  size_t n = 0;
  while (samples.TryTake()) ++n;
  EXPECT_GE(n, 5u);
  EXPECT_EQ(table.Get("getStatus"), checkin::kOk);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
  loop.Quit();
}

// The registration goes at the host's instant in the second, on a thread
// of its own: the task's samples do not wait for it, and a registration
// given up while it waits (the loop's end) sends nothing.
TEST(StatusTask, TheClusterRegistrationWaitsForTheHostsOffset) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "partial_sections.json"});
  ASSERT_GT(node.port(), 0) << node.first_line();
  auto db = Client(node);
  for (const bool given_up : {false, true}) {
    SCOPED_TRACE(given_up ? "given up" : "sent");
    // A new clock for each pass, so that Waiters counts that pass's registration alone.
    FakeClock clock;  // on a whole second
    loop::Loop loop;
    loop.Start("status-loop");
    LoopRun run;
    OneShot ended;
    StatusOptions o{.host_id = 42,
                    .register_cluster =
                        [&run](const std::string& name) {
                          MutexLock l(run.mu);
                          run.registered.push_back(name);
                        },
                    .api_offset = std::chrono::milliseconds(300),
                    .clock = &clock};
    auto task = StatusTask::Start(loop, run.samples, run.ticks, *db, run.state, o, [&] { ended.Raise(); });
    ASSERT_TRUE(run.ticks.Put(kFirst));
    // The sample comes while the fake clock stands still, which shows that it does not wait for
    // the offset.
    ASSERT_TRUE(hx::testing::Eventually([&] { return run.samples.Size() == 1; }));
    // The registration must be waiting before time is moved, so that the advances below act on a
    // wait already under way.
    clock.AwaitWaiters(1);
    if (given_up) {
      run.ticks.Close();
      ASSERT_TRUE(ended.WaitFor(RealClock(), std::chrono::seconds(10)));
      // The registration's thread leaves its wait with no time passing.
      EXPECT_TRUE(hx::testing::Eventually([&] { return clock.Waiters() == 0; }));
      task.reset();  // joins it
      EXPECT_TRUE(run.Registered().empty());
      loop.Quit();
      continue;
    }
    // 299 ms is one short of the offset of 300; the last millisecond follows below.
    clock.Advance(std::chrono::milliseconds(299));
    // Real time for the other thread to run: checked at once, a registration sent too early could
    // go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(run.Registered().empty());
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(hx::testing::Eventually([&] { return run.Registered().size() == 1; }));
    run.ticks.Close();
    ASSERT_TRUE(ended.WaitFor(RealClock(), std::chrono::seconds(10)));
    loop.Quit();
  }
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

// A step that throws (here the check-in's subscriber, on the first OK) is
// handed to the caller's rule, and the loop starts over with the next tick
// as a new run: the cluster is registered again.
TEST(StatusTask, AFailedStepStartsTheLoopOver) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--stats", kData + "partial_sections.json"});
  ASSERT_GT(node.port(), 0) << node.first_line();
  auto db = Client(node);
  LoopRun run;
  bool thrown = false;
  // Throws on the first OK only: exchange returns the old flag and sets it, so later OKs pass.
  run.state.Subscribe([&](const std::string& status) {
    if (status == checkin::kOk && !std::exchange(thrown, true)) throw std::runtime_error("subscriber broke");
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.ticks.Put(kFirst + std::chrono::seconds(i)));
  run.ticks.Close();
  StatusOptions o{.host_id = 42,
                  .register_cluster =
                      [&run](const std::string& name) {
                        MutexLock l(run.mu);
                        run.registered.push_back(name);
                      },
                  .failed =
                      [&](std::exception_ptr e) {
                        try {
                          std::rethrow_exception(e);
                        } catch (const std::exception& x) {
                          failures.push_back(x.what());
                        }
                      }};
  // Called directly because Go sets no failure handler.
  getStatus(run.samples, run.ticks, *db, run.state, o);
  EXPECT_EQ(failures, std::vector<std::string>{"subscriber broke"});
  // The first tick registers and then fails at the check-in; the second starts a new run and
  // registers again, and the third belongs to that run.
  EXPECT_EQ(run.Registered(), (std::vector<std::string>{"c", "c"})) << "one registration per run";
  size_t n = 0;
  while (run.samples.TryTake()) ++n;
  EXPECT_EQ(n, 3u) << "the failing tick's sample was put before the check-in threw";
  EXPECT_EQ(run.table.Get("getStatus"), checkin::kOk);
}

}  // namespace
}  // namespace hx::es

#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/one_shot.h"
#include "robust/robust.h"

namespace hx::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ticker::Ticker;
using Points = std::map<std::string, std::pair<double, char>>;

const WallTime kBase{seconds(FakeClock::kDefaultStartUnixSeconds)};
constexpr char kAgent[] = "du-ze-reraror";
const std::string kDroppedTotal = "agents.du_ze_reraror.dropped_ticks";
const std::string kSlowDropped = "agents.du_ze_reraror.slow_sub.dropped_ticks";

Points PointsOf(const Sample& s) {
  Points out;
  for (const auto& [name, p] : s.points()) out[name] = {p.Value, p.Type};
  return out;
}

// Runs `fn` on `loop` and waits for it: what the loop had queued before is done.
void OnLoop(loop::Loop& loop, std::function<void()> fn = [] {}) {
  OneShot done;
  loop.Post([&] {
    fn();
    done.Raise();
  });
  done.Wait();
}

// Tickers on a fake clock that starts on a whole second, ticking at every
// whole second; the reporter, a loop task started half a second in, is given
// a tick at every half past. Each half-second step wakes exactly one side,
// and returns once everything that became due is done.
class MissedMultiticksTest : public testing::Test {
 protected:
  MissedMultiticksTest() { loop_.Start("telemetry-test"); }
  ~MissedMultiticksTest() override {
    for (auto& t : tickers_) t->Stop();
    ticks_.Close();
    if (reporter_) reporter_->Ended().Wait();
    // The task and what the loop still holds of it let go of the tickers, so
    // that their threads are joined here, while the fake clock still exists.
    reporter_.reset();
    OnLoop(loop_);
    tickers_.clear();
  }

  std::shared_ptr<Ticker> NewTicker() {
    tickers_.push_back(Ticker::New(clock_, seconds(1), Duration::zero()));
    clock_.AwaitWaiters(tickers_.size());
    return tickers_.back();
  }

  void StartReporter(BoundedQueue<Sample>* samples = nullptr) {
    if (samples == nullptr) samples = &samples_;
    clock_.Advance(milliseconds(500));
    reporter_ = robust::LoopTask::Go(
        loop_, {.name = kMissedMultiticks, .ticks = &ticks_},
        [samples, tickers = tickers_](robust::TaskRun&) {
          return std::make_unique<MissedMultiticksStep>(*samples, MissedMultiticks(42, kAgent, tickers));
        });
    waiters_ = tickers_.size();
    clock_.AwaitWaiters(waiters_);
  }

  // The reporter's second, at the clock's time.
  void ReporterTick() {
    ASSERT_TRUE(ticks_.Put(clock_.Now()));
    OnLoop(loop_);
  }

  void Half() {
    clock_.AwaitWaiters(waiters_);
    clock_.Advance(milliseconds(500));
    clock_.AwaitWaiters(waiters_);
    if ((clock_.Now() - kBase) % seconds(1) == milliseconds(500)) ReporterTick();
  }

  // The sample of the second that just ended, which must be on the queue.
  Points Report(int second) {
    std::optional<Sample> s = samples_.TryTake();
    if (!s) {
      ADD_FAILURE() << "no sample for second " << second;
      return {};
    }
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, Ts::FromTime(kBase + seconds(second)));
    return PointsOf(*s);
  }

  loop::Loop loop_;
  FakeClock clock_{kBase};
  BoundedQueue<Sample> samples_{100};
  std::vector<std::shared_ptr<Ticker>> tickers_;
  BoundedQueue<WallTime> ticks_{1};
  std::shared_ptr<robust::LoopTask> reporter_;
  size_t waiters_ = 0;
};

TEST_F(MissedMultiticksTest, TotalEverySecondSubscribersOnlyWhenTheTotalChanged) {
  auto ticker = NewTicker();
  auto slow = ticker->Subscribe("Slow Sub");
  auto& slow_q = slow->C();
  auto blank = ticker->Subscribe("--");  // cleans to nothing: never a point
  auto& blank_q = blank->C();
  auto reader = ticker->Subscribe("Reader");  // takes every tick: never loses one
  auto& reader_q = reader->C();
  auto dry = ticker->DrySubscribe(kMissedMultiticks);  // listed with 0
  StartReporter();

  struct Second {
    bool drain;  // the slow subscribers take their pending tick before this second's tick
    Points want;
  };
  const Second seconds_[] = {
      {false, {{kDroppedTotal, {0, 'c'}}}},  // nothing lost yet: the total alone
      {false, {{kDroppedTotal, {2, 'c'}}, {kSlowDropped, {1, 'g'}}}},
      {false, {{kDroppedTotal, {4, 'c'}}, {kSlowDropped, {2, 'g'}}}},
      {true, {{kDroppedTotal, {4, 'c'}}}},  // total unchanged: no subscriber points
      {false, {{kDroppedTotal, {6, 'c'}}, {kSlowDropped, {3, 'g'}}}},
  };
  int second = 1;
  for (const Second& s : seconds_) {
    SCOPED_TRACE(second);
    if (s.drain) {
      ASSERT_TRUE(slow_q.TryTake());
      ASSERT_TRUE(blank_q.TryTake());
    }
    Half();  // the tick
    ASSERT_TRUE(reader_q.TryTake());
    Half();  // the report
    EXPECT_EQ(Report(second), s.want);
    ++second;
  }
  const auto details = ticker->DroppedDetails();
  EXPECT_EQ(details.at("ticker"), 6);
  EXPECT_EQ(details.at("--"), 3);
}

TEST_F(MissedMultiticksTest, EndsWhenEveryTickerHasStoppedWithoutAFurtherSample) {
  auto a = NewTicker();
  auto b = NewTicker();
  auto slow = a->Subscribe("Slow Sub");
  (void)slow->C();
  StartReporter();

  Half();
  Half();
  EXPECT_EQ(Report(1), (Points{{kDroppedTotal, {0, 'c'}}}));
  Half();
  Half();
  EXPECT_EQ(Report(2), (Points{{kDroppedTotal, {1, 'c'}}, {kSlowDropped, {1, 'g'}}}));

  // A stopped ticker's count stays in the total while another still runs.
  a->Stop();
  waiters_ = 1;  // b
  Half();
  Half();
  EXPECT_EQ(Report(3), (Points{{kDroppedTotal, {1, 'c'}}}));

  // The last stop ends the reporter at its next second, at once on the
  // clock, without that second's sample.
  b->Stop();
  ReporterTick();
  EXPECT_TRUE(reporter_->Ended().Raised());
  EXPECT_FALSE(samples_.TryTake());
}

TEST_F(MissedMultiticksTest, AClosedQueueOfSamplesEndsTheReporterWaitingOnIt) {
  auto ticker = NewTicker();
  BoundedQueue<Sample> full(1);
  ASSERT_TRUE(full.Put(Sample()));
  StartReporter(&full);
  Half();
  Half();  // the report, which waits for room
  EXPECT_FALSE(reporter_->Ended().Raised());
  full.Close();
  ReporterTick();  // the ticker still runs
  EXPECT_TRUE(reporter_->Ended().Raised());
  EXPECT_FALSE(ticker->Stopped());
}

TEST(TelemetryTasks, HoldTheirSubscriptionsAndEndWithTheTicker) {
  FakeClock clock(kBase);
  auto ticker = Ticker::New(clock, seconds(1), Duration::zero());
  checkin::Table table(clock);
  BoundedQueue<Sample> samples(10);
  ApiTotals totals;
  loop::Loop loop;
  loop.Start("telemetry-test");
  const robust::TaskRunner runner(robust::RunOptions{});
  auto missed = StartMissedMultiticks(loop, table, ticker, samples, 42, kAgent, runner);
  auto api = StartApiTraffic(loop, table, ticker, samples, 42, kAgent, totals, runner);
  while (!ticker->IsSubscribed(kMissedMultiticks) || !ticker->IsSubscribed(kApiTraffic)) {
    std::this_thread::yield();
  }
  EXPECT_EQ(
      ticker->DroppedDetails(),
      (std::map<std::string, int64_t>{{kApiTraffic, 0}, {kMissedMultiticks, 0}, {"ticker", 0}}));
  EXPECT_FALSE(ticker->FinishCh().Raised());

  ticker->Stop();  // the clock never moves: neither task waits for a second
  missed->Ended().Wait();
  api->Ended().Wait();
  EXPECT_TRUE(ticker->FinishCh().Raised());
  EXPECT_EQ(table.Get(kMissedMultiticks), checkin::kExitedOk);
  EXPECT_EQ(table.Get(kApiTraffic), checkin::kExitedOk);
  EXPECT_EQ(samples.Size(), 0u);
}

// ---- API traffic ----

const std::string kReq = "agents.du_ze_reraror.api.total.req_count";
const std::string kBytes = "agents.du_ze_reraror.api.total.bytes_sent";
const std::string kAllReq = "agents.all.api.total.req_count";
const std::string kAllBytes = "agents.all.api.total.bytes_sent";

std::string Endpoint(const std::string& clean) {
  return "agents.du_ze_reraror.api." + clean + ".bytes_sent";
}

// Ticks in on one queue, samples out on another, statistics from the test.
// The test sets `stats` before putting a tick and reads the sample after, so
// the reporter reads it in between.
class ApiTrafficTest : public testing::Test {
 protected:
  ApiTrafficTest() {
    state_.Subscribe([this](const std::string& s) {
      if (s == checkin::kOk) ++oks_;
    });
  }
  ~ApiTrafficTest() override {
    ticks_.Close();
    if (reporter_) reporter_->Ended().Wait();
  }

  // The reporter as a loop task on the test's queues; `stats` defaults to `stats_`.
  void Start(std::string agent = "Du-Ze Reraror", StatsSource stats = nullptr,
             BoundedQueue<Sample>* samples = nullptr, std::optional<robust::RunOptions> o = std::nullopt,
             Clock& clock = RealClock()) {
    if (!stats) stats = [this] { return stats_; };
    if (samples == nullptr) samples = &samples_;
    reporter_ = robust::LoopTask::Go(
        loop_, {.name = kApiTraffic, .ticks = &ticks_},
        [this, agent, stats, samples](robust::TaskRun&) {
          return std::make_unique<ApiTrafficStep>(*samples, 42, agent, state_, totals_, stats);
        },
        o, clock);
  }

  // The sample for tick `second` (a quarter past it).
  Points Tick(int second) {
    EXPECT_TRUE(ticks_.Put(kBase + seconds(second) + milliseconds(250)));
    std::optional<Sample> s = samples_.Take();
    if (!s) {
      ADD_FAILURE() << "no sample for second " << second;
      return {};
    }
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, Ts::FromTime(kBase + seconds(second)));
    return PointsOf(*s);
  }

  checkin::Table table_;
  checkin::State state_ = table_.Start(kApiTraffic);
  std::atomic<int> oks_{0};
  BoundedQueue<WallTime> ticks_{1};
  BoundedQueue<Sample> samples_{10};
  ApiTotals totals_;
  api::Stats stats_;
  loop::Loop loop_;
  std::shared_ptr<robust::LoopTask> reporter_;
  ApiTrafficTest* started_ = (loop_.Start("telemetry-test"), this);
};

TEST_F(ApiTrafficTest, TotalsEveryTickAgentsAllOnlyForNewTraffic) {
  Start();
  struct Row {
    const char* what;
    api::Stats stats;
    Points want;
  };
  const std::vector<Row> rows = {
      {"first: the whole totals are new",
       {3, 350, {{"hosts", 200}, {"Query-Samples", 100}, {"_", 50}}},
       {{kReq, {3, 'd'}},
        {kBytes, {350, 'd'}},
        {kAllReq, {3, 'c'}},
        {kAllBytes, {350, 'c'}},
        {Endpoint("hosts"), {200, 'd'}},
        {Endpoint("query_samples"), {100, 'd'}}}},
      {"no new traffic: no agents.all",
       {3, 350, {{"hosts", 200}, {"Query-Samples", 100}, {"_", 50}}},
       {{kReq, {3, 'd'}},
        {kBytes, {350, 'd'}},
        {Endpoint("hosts"), {200, 'd'}},
        {Endpoint("query_samples"), {100, 'd'}}}},
      {"growth: the differences",
       {5, 400, {{"hosts", 250}, {"Query-Samples", 100}, {"_", 50}}},
       {{kReq, {5, 'd'}},
        {kBytes, {400, 'd'}},
        {kAllReq, {2, 'c'}},
        {kAllBytes, {50, 'c'}},
        {Endpoint("hosts"), {250, 'd'}},
        {Endpoint("query_samples"), {100, 'd'}}}},
      {"a client gone: totals fall, nothing new",
       {1, 100, {{"hosts", 100}}},
       {{kReq, {1, 'd'}}, {kBytes, {100, 'd'}}, {Endpoint("hosts"), {100, 'd'}}}},
      {"growth counts from the last reported totals",
       {6, 450, {{"hosts", 450}}},
       {{kReq, {6, 'd'}},
        {kBytes, {450, 'd'}},
        {kAllReq, {1, 'c'}},
        {kAllBytes, {50, 'c'}},
        {Endpoint("hosts"), {450, 'd'}}}},
  };
  int second = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    stats_ = r.stats;
    EXPECT_EQ(Tick(second++), r.want);
  }
  ticks_.Close();
  reporter_->Ended().Wait();
  EXPECT_EQ(oks_, 5);
  EXPECT_EQ(table_.Get(kApiTraffic), checkin::kOk);
}

TEST_F(ApiTrafficTest, ARestartedReporterSendsOnlyTrafficNewSinceTheLastReport) {
  int calls = 0;
  std::vector<std::string> reports;
  robust::RunOptions o;
  o.Logger = [&](const std::string& s) { reports.push_back(s); };
  o.PrintStack = true;
  FakeClock clock(kBase);
  Start(
      kAgent,
      [&] {
        if (++calls == 2) throw Panic("stats unavailable");
        return stats_;
      },
      nullptr, o, clock);

  stats_ = {2, 80, {{"events", 80}}};
  EXPECT_EQ(Tick(1), (Points{{kReq, {2, 'd'}},
                             {kBytes, {80, 'd'}},
                             {kAllReq, {2, 'c'}},
                             {kAllBytes, {80, 'c'}},
                             {Endpoint("events"), {80, 'd'}}}));
  ASSERT_TRUE(ticks_.Put(kBase + seconds(2)));  // fails the run; the runner starts another
  EXPECT_EQ(Tick(3),
            (Points{{kReq, {2, 'd'}}, {kBytes, {80, 'd'}}, {Endpoint("events"), {80, 'd'}}}));
  stats_ = {3, 100, {{"events", 100}}};
  EXPECT_EQ(Tick(4), (Points{{kReq, {3, 'd'}},
                             {kBytes, {100, 'd'}},
                             {kAllReq, {1, 'c'}},
                             {kAllBytes, {20, 'c'}},
                             {Endpoint("events"), {100, 'd'}}}));
  ticks_.Close();
  reporter_->Ended().Wait();
  EXPECT_EQ(reporter_->failures(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("stats unavailable"), std::string::npos) << reports[0];
}

TEST_F(ApiTrafficTest, AClosedQueueOfSamplesEndsTheReporterWaitingOnIt) {
  BoundedQueue<Sample> full(1);
  ASSERT_TRUE(full.Put(Sample()));
  Start(kAgent, [] { return api::Stats{1, 10, {}}; }, &full);
  ASSERT_TRUE(ticks_.Put(kBase));
  full.Close();
  reporter_->Ended().Wait();  // the tick queue is still open
  EXPECT_EQ(oks_, 0);
  // Not on the queue, so not reported: a later run would still send it.
  EXPECT_EQ(totals_.requests, 0u);
  EXPECT_EQ(totals_.bytes, 0u);
}

}  // namespace
}  // namespace hx::telemetry

#include "robust/loop_task.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace hx::robust {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A step that records what it sees; it fails on the ticks in `fail_on`, and
// hands every `offload_every`-th tick's work to the worker, which waits for
// `gate` when it is set.
struct Script {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<int> fail_on;        // tick numbers (over all runs) that throw on the loop
  std::vector<int> fail_on_worker; // tick numbers whose worker call throws
  std::shared_future<void> gate;   // the worker call waits for it when valid
  int ticks = 0;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class ScriptStep : public Step {
 public:
  ScriptStep(Script& s, int run) : s_(s), run_(run) {}
  void OnTick(TaskRun& run, WallTime) override {
    const int n = ++s_.ticks;
    s_.Add("run" + std::to_string(run_) + " tick" + std::to_string(n));
    for (int f : s_.fail_on) {
      if (f == n) throw Panic("boom at " + std::to_string(n));
    }
    bool worker_fails = false;
    for (int f : s_.fail_on_worker) worker_fails |= f == n;
    run.Offload<int>(
        [this, n, worker_fails] {
          if (s_.gate.valid()) s_.gate.wait();
          if (worker_fails) throw Panic("call failed at " + std::to_string(n));
          return n * 10;
        },
        [this](int r) { s_.Add("result " + std::to_string(r)); });
  }
  void OnEnd(TaskRun& run) override {
    s_.Add("end");
    // What the end hands to the worker still completes before the run does.
    run.Offload<int>([] { return 7; }, [this](int r) { s_.Add("flushed " + std::to_string(r)); });
  }

 private:
  Script& s_;
  const int run_;
};

class LoopTaskTest : public testing::Test {
 protected:
  LoopTaskTest() { loop_.Start("task-test"); }
  ~LoopTaskTest() override {
    ticks_.Close();
    if (task_) task_->Ended().WaitFor(RealClock(), seconds(10));
  }

  void Go(checkin::Table* table = nullptr) {
    RunOptions o;
    o.Timeout = seconds(60);
    o.RateLimit = 1000;
    o.PrintStack = true;
    o.Logger = [this](const std::string& s) { script_.Add("report: " + s.substr(0, s.find('\n'))); };
    task_ = LoopTask::Go(
        loop_, {.name = "T", .ticks = &ticks_, .checkins = table, .worker = &worker_},
        [this](TaskRun&) { return std::make_unique<ScriptStep>(script_, ++runs_); }, o);
  }

  // Puts a tick and waits until the step has seen `want` entries.
  void WaitFor(size_t want) {
    for (int i = 0; i < 2000 && script_.Seen().size() < want; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GE(script_.Seen().size(), want);
  }

  loop::Loop loop_;
  loop::Worker worker_{"task-worker"};
  BoundedQueue<WallTime> ticks_{1};
  Script script_;
  int runs_ = 0;  // loop thread only
  std::shared_ptr<LoopTask> task_;
};

TEST_F(LoopTaskTest, ABusyStepLeavesTicksQueuedAndTheEndWaitsForWorkInFlight) {
  std::promise<void> open;
  script_.gate = open.get_future().share();
  Go();
  ASSERT_TRUE(ticks_.Put(WallTime{}));
  WaitFor(1);
  // The call is held on the worker: the next tick stays in the queue.
  ASSERT_TRUE(ticks_.Put(WallTime{}));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ticks_.Size(), 1u);
  EXPECT_FALSE(ticks_.TryPut(WallTime{}));
  ticks_.Close();  // the end too waits for the call
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(task_->Ended().Raised());
  open.set_value();
  ASSERT_TRUE(task_->Ended().WaitFor(RealClock(), seconds(10)));
  EXPECT_EQ(script_.Seen(), (std::vector<std::string>{"run1 tick1", "result 10", "run1 tick2", "result 20", "end",
                                                       "flushed 7"}));
  EXPECT_EQ(task_->failures(), 0);
}

TEST_F(LoopTaskTest, AFailureOnTheLoopOrTheWorkerIsReportedAndStartsAFreshRun) {
  checkin::Table table;
  script_.fail_on = {2};
  script_.fail_on_worker = {3};
  Go(&table);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(ticks_.Put(WallTime{}));
    // Each tick is taken (and its call back) before the next goes in.
    for (int n = 0; n < 2000 && ticks_.Size() != 0; ++n) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(20));
  }
  ticks_.Close();
  ASSERT_TRUE(task_->Ended().WaitFor(RealClock(), seconds(10)));
  EXPECT_EQ(script_.Seen(), (std::vector<std::string>{
                                "run1 tick1", "result 10", "run1 tick2", "report: [robustly] boom at 2",
                                "run2 tick3", "report: [robustly] call failed at 3", "run3 tick4", "result 40",
                                "end", "flushed 7"}));
  EXPECT_EQ(task_->failures(), 2);
  EXPECT_EQ(table.Get("T"), checkin::kExitedOk);
}

TEST_F(LoopTaskTest, ARunOnATickerHoldsItsSubscriptionAndTheTickerCountsWhatItCouldNotTake) {
  std::promise<void> open;
  script_.gate = open.get_future().share();
  auto ticker = ticker::Ticker::OnLoop(loop_, milliseconds(10), Duration(-1));
  task_ = LoopTask::Go(loop_, {.name = "T", .ticker = ticker, .worker = &worker_},
                       [this](TaskRun&) { return std::make_unique<ScriptStep>(script_, ++runs_); });
  WaitFor(1);
  std::this_thread::sleep_for(milliseconds(100));  // ~10 ticks while the call is held
  EXPECT_GT(ticker->DroppedDetails().at("T"), 0);
  EXPECT_FALSE(ticker->FinishCh().Raised());
  open.set_value();
  ticker->Stop();
  // The run ends with the ticks and unsubscribes: the ticker finishes.
  ASSERT_TRUE(ticker->FinishCh().WaitFor(RealClock(), seconds(10)));
  ASSERT_TRUE(task_->Ended().WaitFor(RealClock(), seconds(10)));
  EXPECT_FALSE(ticker->IsSubscribed("T"));
}

// A step whose every tick hands one call to the worker; the calls' real
// times are kept.
struct TimedCalls : Step {
  explicit TimedCalls(std::vector<MonoTime>& calls, std::mutex& mu) : calls_(calls), mu_(mu) {}
  void OnTick(TaskRun& run, WallTime) override {
    run.Offload([this] {
      std::lock_guard lock(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
    }, [] {});
  }
  std::vector<MonoTime>& calls_;
  std::mutex& mu_;
};

class OffsetTaskTest : public testing::Test {
 protected:
  OffsetTaskTest() { loop_.Start("offset-test"); }
  ~OffsetTaskTest() override {
    ticks_.Close();
    cancel_.Raise();
    if (task_) task_->Ended().WaitFor(RealClock(), seconds(10));
  }
  void Go(Duration offset) {
    RunOptions o;
    o.Logger = [](const std::string&) {};
    task_ = LoopTask::Go(
        loop_, {.name = "T", .ticks = &ticks_, .cancel = &cancel_, .worker = &worker_, .api_offset = offset},
        [this](TaskRun&) { return std::make_unique<TimedCalls>(calls_, mu_); }, o, clock_);
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  bool AwaitCalls(size_t n) {
    for (int i = 0; i < 2000 && Calls() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return Calls() >= n;
  }
  // The real time from `from` to the n-th call.
  Duration CallAfter(size_t n, MonoTime from) {
    std::lock_guard lock(mu_);
    return calls_.at(n) - from;
  }

  loop::Loop loop_;
  loop::Worker worker_{"offset-worker"};
  BoundedQueue<WallTime> ticks_{1};
  FakeClock clock_;  // the task's wall time: on a whole second
  OneShot cancel_;
  std::mutex mu_;
  std::vector<MonoTime> calls_;
  std::shared_ptr<LoopTask> task_;
};

TEST_F(OffsetTaskTest, ACallWaitsForTheInstantInTheSecondWhileTheRunStaysBusy) {
  Go(milliseconds(300));
  MonoTime put = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticks_.Put(clock_.Now()));
  // Busy while it waits: the next tick stays queued.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(ticks_.Put(clock_.Now()));
  EXPECT_EQ(Calls(), 0u);
  ASSERT_TRUE(AwaitCalls(1));
  EXPECT_GE(CallAfter(0, put), milliseconds(300));

  // Later in the second, the wait is what is left up to the instant of the
  // next one: 900 ms past -> 400 ms.
  clock_.Advance(milliseconds(900));
  ASSERT_TRUE(AwaitCalls(2));
  put = std::chrono::steady_clock::now();
  ASSERT_TRUE(ticks_.Put(clock_.Now()));
  ASSERT_TRUE(AwaitCalls(3));
  EXPECT_GE(CallAfter(2, put), milliseconds(400));
}

TEST_F(OffsetTaskTest, ACancelDuringTheWaitSendsTheCallAtOnceAndTheTaskEnds) {
  Go(std::chrono::hours(1));  // a wait no test would sit out
  ASSERT_TRUE(ticks_.Put(clock_.Now()));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Calls(), 0u);
  cancel_.Raise();
  ASSERT_TRUE(AwaitCalls(1));
  // Raised already: a later call does not wait either, and the end comes
  // with the ticks'.
  ASSERT_TRUE(ticks_.Put(clock_.Now()));
  ASSERT_TRUE(AwaitCalls(2));
  ticks_.Close();
  EXPECT_TRUE(task_->Ended().WaitFor(RealClock(), seconds(10)));
}

TEST(LoopTaskDeath, FailuresAboveTheRateForLongerThanTheTimeOutEndTheProcess) {
  EXPECT_EXIT(
      {
        loop::Loop loop;
        BoundedQueue<WallTime> ticks(1);
        struct Throws : Step {
          void OnTick(TaskRun&, WallTime) override { throw Panic("always"); }
          bool Next(TaskRun&) override { throw Panic("always"); }
        };
        RunOptions o;
        o.RateLimit = 1;
        o.Timeout = milliseconds(1);
        o.Logger = [](const std::string&) {};
        auto task = LoopTask::Go(loop, {.name = "T", .ticks = &ticks},
                                 [](TaskRun&) { return std::make_unique<Throws>(); }, o);
        loop.Run();
      },
      testing::ExitedWithCode(2), "giving up after [0-9]+ errors at");
}

}  // namespace
}  // namespace hx::robust

#include "robust/robust.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/error.h"

namespace hx::robust {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A body that fails once per entry of `delays`, after moving the fake clock
// on by that much, and then returns.
std::function<void()> FailAfter(FakeClock& clock, std::vector<Duration> delays, int& calls) {
  return [&clock, delays = std::move(delays), &calls] {
    if (calls >= static_cast<int>(delays.size())) return;
    clock.Advance(delays[calls++]);
    throw Panic("boom " + std::to_string(calls));
  };
}

class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  FakeClock clock_;  // starts 2024-01-02 15:30:00 UTC
};

TEST_F(RunTest, ABodyThatReturnsRunsOnce) {
  int calls = 0;
  EXPECT_EQ(robust::Run([&] { ++calls; }, std::nullopt, clock_), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(RunTest, ReportsEachFailureWithItsStackAndCountsThem) {
  int calls = 0;
  std::vector<std::string> reports;
  RunOptions o;
  o.Timeout = seconds(5);
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { reports.push_back(s); };
  // Ten quick failures are the warm-up of the average: never a give-up.
  EXPECT_EQ(robust::Run(FailAfter(clock_, std::vector<Duration>(10, milliseconds(1)), calls), o, clock_),
            10);
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports[0].rfind("[robustly] boom 1\n", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("hx::robust::Run"), std::string::npos) << reports[0];

  calls = 0;
  o.PrintStack = false;
  reports.clear();
  EXPECT_EQ(robust::Run(FailAfter(clock_, {milliseconds(1), milliseconds(1)}, calls), o, clock_), 2);
  EXPECT_TRUE(reports.empty());
}

TEST_F(RunTest, RetryDelayPausesOnTheClockOnlyWhenPositive) {
  int calls = 0;
  RunOptions o;
  o.RetryDelay = -seconds(1);
  EXPECT_EQ(robust::Run(FailAfter(clock_, {seconds(2), seconds(2)}, calls), o, clock_), 2);

  calls = 0;
  o.RetryDelay = seconds(3);
  int failures = -1;
  std::thread t([&] { failures = robust::Run(FailAfter(clock_, {seconds(2)}, calls), o, clock_); });
  clock_.AwaitWaiters(1);  // paused after the failure
  EXPECT_EQ(calls, 1);
  clock_.Advance(seconds(3));
  t.join();
  EXPECT_EQ(failures, 1);
}

TEST_F(RunTest, GivesUpWhenTheRateStaysAboveTheLimitPastTheTimeout) {
  // 10/s from the start: the 11th failure (at 1.1 s) exceeds the limit, and
  // the failure at 6.1 s is the first one 5 s later.
  RunOptions o;
  o.RateLimit = 0;  // reads as 1/s
  o.Timeout = seconds(5);
  EXPECT_EXIT(
      {
        int calls = 0;
        robust::Run(FailAfter(clock_, std::vector<Duration>(1000, milliseconds(100)), calls), o, clock_);
      },
      testing::ExitedWithCode(2),
      "^panic: giving up after 61 errors at 10.00/sec since 2024-01-02 15:30:01.1 \\+0000 UTC\n");
}

TEST_F(RunTest, ARateBackUnderTheLimitStartsANewWindow) {
  // 2/s exceeds the limit at 5.5 s; three failures 2 s apart bring the
  // average under it by 11.5 s, past the first window's end. The next
  // exceedance starts at 12 s, so the give-up comes at 17 s, not at 12 s.
  RunOptions o;
  o.Timeout = seconds(5);
  std::vector<Duration> delays(11, milliseconds(500));
  delays.insert(delays.end(), 3, seconds(2));
  delays.insert(delays.end(), 100, milliseconds(500));
  EXPECT_EXIT(
      {
        int calls = 0;
        robust::Run(FailAfter(clock_, delays, calls), o, clock_);
      },
      testing::ExitedWithCode(2),
      "^panic: giving up after 25 errors at 1.99/sec since 2024-01-02 15:30:12 \\+0000 UTC\n");
}

TEST_F(RunTest, ATimeoutAsLongAsTheTypeAllowsNeverEndsTheRun) {
  // 1000/s from the start, far above the limit: the window never closes.
  RunOptions o;
  o.RateLimit = 0.5;
  o.Timeout = Duration::max();
  EXPECT_EXIT(
      {
        int calls = 0;
        const int failures = robust::Run(
            FailAfter(clock_, std::vector<Duration>(100, milliseconds(1)), calls), o, clock_);
        std::_Exit(failures == 100 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(RunTest, GoRobustRestartsTheBodyOnItsOwnThread) {
  TaskRunner runner(TaskRunner::AgentOptions(1.0, seconds(5)), clock_);
  int calls = 0;
  std::thread t = runner.GoRobust(FailAfter(clock_, {milliseconds(1), milliseconds(1)}, calls));
  t.join();
  EXPECT_EQ(calls, 2);
}

TEST(FatalExit, WritesOneFatalLineAndExitsWithItsCode) {
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$");
  EXPECT_EXIT(Fatalf(7, "failed to get config from the API: {}", Error("HTTP nil response")),
              testing::ExitedWithCode(7),
              "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: HTTP nil response\n$");
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(4, "bad proxy:", "x");
      },
      testing::ExitedWithCode(4), "^$");
  EXPECT_EXIT(CatchPanic("nil map", "  frame one\n"), testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: nil map   frame one\n");
}

// A destination whose writes never finish.
class Stuck final : public Writer {
 public:
  Result<> Write(std::string_view) override {
    for (;;) pause();
  }
};

TEST(FatalExit, TheWatchdogEndsAHangingWriteWithTheSameCode) {
  EXPECT_EXIT(
      {
        FakeClock clock;
        log::SetOutput(std::make_shared<log::LineWriter>(std::make_unique<Stuck>(), false));
        std::thread([&clock] {
          clock.AwaitWaiters(1);
          clock.Advance(seconds(5));
        }).detach();
        FatalExit(5, "held", std::source_location::current(), clock);
      },
      testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace hx::robust

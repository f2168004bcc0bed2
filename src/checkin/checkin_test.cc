/*
 * Tests the task table and its State handles: the exited form chosen, the Panic on a status after
 * Exit, the agent's identity, snapshots and use from several threads. The tests about failing
 * tasks run a body under robust::Run with a fake clock and collect the stored statuses through a
 * subscriber. The others read the table back through Get, TakeSnapshot or the result of Update.
 */
#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "robust/robust.h"

namespace hx::checkin {
namespace {

using std::chrono::seconds;

// With nothing set the entry is still Started, which counts as a good end. CondOk(false) stores
// Error, so its exit stays plain Exited.
TEST(Checkin, ExitStoresAFormChosenFromTheStatusBefore) {
  Table table;
  const struct {
    std::function<void(State&)> before;
    const char* want;
  } cases[] = {
      {[](State&) {}, kExitedOk},
      {[](State& s) { s.Ok(); }, kExitedOk},
      {[](State& s) { s.Warn("slow"); }, kExitedWarn},
      {[](State& s) { s.Error("down"); }, kExited},
      {[](State& s) { s.CondOk(false); }, kExited},
      {[](State& s) { s.Unfinished("no credentials"); }, kExited},
  };
  int i = 0;
  for (const auto& c : cases) {
    State s = table.Start("task" + std::to_string(i++));
    c.before(s);
    s.Exit();
    EXPECT_EQ(s.Get(), c.want) << s.Name();
  }
  // Update alone: an entry that never existed, or one already exited.
  EXPECT_EQ(table.Update("fresh", kExited, ""), kExitedOk);
  EXPECT_EQ(table.Update("fresh", kExited, ""), kExitedOk);
  // Update stores an exited form given directly as it stands, which prepares the entry for the
  // next call.
  table.Update("warned", kExitedWarn, "");
  EXPECT_EQ(table.Update("warned", kExited, ""), kExitedWarn);
}

TEST(Checkin, NoStatusAfterExit) {
  Table table;
  State s = table.Start("getStatus");
  s.Exit();
  try {
    s.Ok();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited getStatus");
  }
  try {
    s.Exit();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checkin Exited for exited getStatus");
  }
  // Set throws before it reaches Update, so neither rejected call changed the entry.
  EXPECT_EQ(s.Get(), kExitedOk);
}

TEST(Checkin, AFailingTaskIsRecordedAndRestartedByTheRunner) {
  FakeClock clock;
  Table table(clock);
  std::vector<std::string> seen;
  int runs = 0;
  int failures = robust::Run(
      [&] {
        State state = table.Start("sendEvents");
        // Start writes Started straight to the table, not through the State, so it does not show
        // up in seen.
        state.Subscribe([&](const std::string& s) { seen.push_back(s); });
        // Takes a copy of the handle. Copies share one Shared, so the subscriber set above also
        // receives the statuses of the exit.
        ExitOnReturn exit(state);
        state.Ok();
        if (++runs == 1) throw Panic("nil pointer");
      },
      std::nullopt, clock);
  EXPECT_EQ(failures, 1);
  // The first run gives OK, then Error and Exited from the guard during unwinding. The second run
  // has a new State whose exited flag is clear, and gives OK and ExitedOK.
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited", "OK", "ExitedOK"}));
  EXPECT_EQ(table.Get("sendEvents"), kExitedOk);
}

// Whatever a task throws, and even when recording its exit throws as well,
// the entry shows Error then Exited and the task's own failure reaches the
// runner, which restarts the task.
TEST(Checkin, AnyFailureOfATaskIsRecordedAndReachesTheRunner) {
  struct Thrown {};  // neither Panic nor std::exception
  const struct {
    const char* name;
    std::function<void()> fail;
    bool subscriber_throws;  // on "Error", with something that is not a Panic
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk gone"); }, false},
      {"int", [] { throw 42; }, false},
      {"other type", [] { throw Thrown{}; }, false},
      {"subscriber throws too", [] { throw std::runtime_error("disk gone"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Table table(clock);
    std::vector<std::string> seen;
    int runs = 0;
    int failures = robust::Run(
        [&] {
          State state = table.Start("sendEvents");
          state.Subscribe([&](const std::string& s) {
            seen.push_back(s);
            // Thrown from inside Set after Update has stored Error, so the guard's Exit that
            // follows still finds Error in the entry and stores Exited.
            if (c.subscriber_throws && s == kError) throw 7;
          });
          ExitOnReturn exit(state);
          if (++runs == 1) c.fail();
        },
        std::nullopt, clock);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(runs, 2);
    // One list fits all cases: Error and Exited come from the failing first run, ExitedOK from the
    // second, which sets no status and so exits from Started.
    const std::vector<std::string> want = {"Error", "Exited", "ExitedOK"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(table.Get("sendEvents"), kExitedOk);
  }
}

// In " abc" the only blank is at index 0, so the Sha stays empty just as it does with no blank.
TEST(Checkin, ShaIsTheLastWordOfTheBuildDescription) {
  const struct {
    const char* build;
    const char* sha;
  } cases[] = {{"", ""}, {"abc", ""}, {" abc", ""}, {"go1.19 linux abc123", "abc123"}};
  for (const auto& c : cases) {
    Table table;
    table.Setup("du-ze-reraror", "1.2.3", c.build);
    EXPECT_EQ(table.TakeSnapshot().Agent.Sha, c.sha) << c.build;
  }
}

TEST(Checkin, SnapshotStampsTheAgentAndCopiesEveryTask) {
  FakeClock clock;
  Table table(clock);
  table.Setup("du-ze-reraror", "1.2.3", "");
  Snapshot empty = table.TakeSnapshot();
  EXPECT_TRUE(empty.Tasks.empty());
  EXPECT_EQ(empty.AgentName, "du-ze-reraror");
  EXPECT_EQ(empty.Agent.Pid, ::getpid());
  EXPECT_EQ(empty.Agent.Version, "1.2.3");
  EXPECT_EQ(empty.Agent.Started, Ts::Now(clock));

  State a = table.Start("getStatus");
  State again = table.Start("getStatus");  // a second handle on the same entry
  // Moves time on after both Starts, so that the checks below can tell a stamp renewed by a later
  // change from one left at the start.
  clock.Advance(seconds(61));
  a.Warn("slow node");
  table.Update("connectToSniffer", kError, "pipe gone");
  Snapshot s = table.TakeSnapshot();
  EXPECT_EQ(s.Agent.Started, empty.Agent.Started);
  EXPECT_EQ(s.Agent.Timestamp.value, empty.Agent.Timestamp.value + 61);
  ASSERT_EQ(s.Tasks.size(), 2u);
  // Sorted here so that the indexes below do not depend on the order of the snapshot.
  std::sort(s.Tasks.begin(), s.Tasks.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  // The clock has not moved since the entry was written, so the agent's Timestamp is also the
  // expected stamp of the task.
  EXPECT_EQ(s.Tasks[0], (TaskStatus{"connectToSniffer", kError, "pipe gone", s.Agent.Timestamp}));
  EXPECT_EQ(s.Tasks[1], (TaskStatus{"getStatus", kWarn, "slow node", s.Agent.Timestamp}));
  // Get looks the entry up by name, so the second handle sees the Warn set through the first.
  EXPECT_EQ(again.Get(), kWarn);
}

TEST(Checkin, ConcurrentTasksAndSnapshots) {
  Table table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      State s = table.Start("task" + std::to_string(t));
      // An empty subscriber makes each Set below run its callback step as well.
      s.Subscribe([](const std::string&) {});
      // The last i is 299, which is odd, so the final status is OK and the exit becomes ExitedOK.
      for (int i = 0; i < 300; ++i) i % 2 ? s.Ok() : s.Warn("w");
      s.Exit();
    });
  }
  // Runs while the threads write, so snapshots and updates compete for the table's lock.
  for (int i = 0; i < 100; ++i) (void)table.TakeSnapshot();
  for (auto& th : threads) th.join();
  auto snap = table.TakeSnapshot();
  ASSERT_EQ(snap.Tasks.size(), 4u);
  for (const auto& task : snap.Tasks) EXPECT_EQ(task.Status, kExitedOk) << task.Name;
}

}  // namespace
}  // namespace hx::checkin

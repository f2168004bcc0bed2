// Tasks setting states and attributes while a check-in State drives a mirror
// (and the mirror is installed again and again) and the publishing loop takes
// its snapshots. Run under ThreadSanitizer, which also reports a lock-order
// inversion between a check-in State's lock and the features lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "features/features.h"
#include "log_capture.h"
#include "loop_task_run.h"

namespace hx::features {
namespace {

// The publishing task on a loop of its own, fed by `ticks`, until they end.
void SendLoop(Registry& reg, const std::string& agent, uint64_t host, Publisher* client,
              BoundedQueue<WallTime>& ticks) {
  hx::testing::RunLoopTaskUntilEnded(kSendLoopSubscriber, ticks, [&](robust::TaskRun&) {
    return std::make_unique<PublishStep>(reg, agent, host, client);
  });
}


using S = ServiceState;
using Sev = ServiceStateSeverity;

constexpr uint32_t kStart = FakeClock::kDefaultStartUnixSeconds;

// Checks every published list as it comes, from the loop's thread.
class CheckingPublisher final : public Publisher {
 public:
  api::Reply PublishFeatures(uint64_t, const std::string&,
                             const std::vector<api::AgentFeature>& features) override {
    static const std::set<std::string> kStates = {"Unsupported",      "Disabled", "Initializing",
                                                  "Cancelled",        "Ok",       "SetupRequired",
                                                  "TemporaryFailure", "Failed"};
    ++calls;
    bool good = features.size() == 2 && features[0].Name == "DB Connection" &&
                features[1].Name == "Query Samples";
    for (const api::AgentFeature& f : features) {
      good = good && kStates.contains(f.State) && f.Severity != "?";
    }
    if (!good) ++bad;
    // Every third publication fails, so the dirty flag is also set again
    // from this thread.
    if (calls % 3 == 0) return api::Reply{std::nullopt, Error("unavailable")};
    return api::Reply{};
  }
  std::atomic<int> calls{0};
  std::atomic<int> bad{0};
};

TEST(FeaturesConcurrency, SettersMirrorAndPublishingLoopShareTheRegistry) {
  constexpr int kRounds = 2000;
  FakeClock clock;
  hx::testing::LogCapture log(log::kError, clock);  // the loop's lines are not the point here
  Registry reg(clock);
  Feature db = reg.Register("DB Connection", "DB Connection");
  Feature qs = reg.Register("Query Samples", "Query samples");
  checkin::Table table(clock);
  checkin::State task = table.Start("sendQuerySamplesToAPI");
  qs.MirrorCheckin(task);
  // Set before the loop starts: a publication may come before the setting
  // threads first run, and "Uninitialized" must never be seen after a set.
  db.SetState(S::kInitializing);

  CheckingPublisher publisher;
  BoundedQueue<WallTime> ticks(1);
  std::thread loop([&] { SendLoop(reg, "du-ze-reraror", 12, &publisher, ticks); });

  std::vector<std::thread> threads;
  // Two tasks setting the database feature.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      const S states[] = {S::kOk, S::kSetupRequired, S::kTemporaryFailure, S::kInitializing};
      for (int i = 0; i < kRounds; ++i) {
        const S s = states[(i + t) % 4];
        db.SetStateExtra(s, i % 2 ? Sev::kError : Sev::kDefault, "round " + std::to_string(i));
        db.SetAttribute("round", std::to_string(i % 3));
        db.SetStateIf(S::kOk, S::kFailed, Sev::kDefault, "");
        db.SetStateIfNot(S::kFailed, S::kOk, Sev::kDefault, "");
        if (i % 50 == 0)
          db.OverrideOkState(i % 100 ? S::kUninitialized : S::kDisabled, Sev::kDefault, "");
        (void)reg.Snapshot();
      }
    });
  }
  // The forwarding task's check-ins.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      switch (i % 4) {
        case 0:
          task.Ok();
          break;
        case 1:
          task.Warn("slow");
          break;
        case 2:
          task.Error("failed");
          break;
        case 3:
          task.Unfinished("no credentials");
          break;
      }
    }
    task.Ok();
  });
  // The mirror installed again meanwhile (as after a restart), and the query
  // feature's attributes set by another task.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; ++i) {
      qs.MirrorCheckin(task);
      qs.SetAttribute("sdv", i % 2 ? "on" : "off");
    }
  });
  // Ticks: from the first due second on, every second, as fast as the loop
  // takes them, until the others are done and the loop has published at
  // least once (however the threads were scheduled).
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    for (uint32_t i = 0; !done.load() || publisher.calls.load() == 0; ++i) {
      ticks.Put(WallTime(std::chrono::seconds(kStart + Sender::kInitialDelay + i)));
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  ticker.join();
  ticks.Close();
  loop.join();

  EXPECT_GE(publisher.calls.load(), 1);
  EXPECT_EQ(publisher.bad.load(), 0);
  // Whatever the interleaving, the mirror shows the check-in's last status.
  EXPECT_EQ(table.Get("sendQuerySamplesToAPI"), checkin::kOk);
  EXPECT_EQ(qs.Get().State, S::kOk);
}

}  // namespace
}  // namespace hx::features

#include "core/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/one_shot.h"

namespace hx::loop {
namespace {

using std::chrono::milliseconds;

TEST(Worker, OneThreadServesCallsThatComeOneAtATime) {
  Worker worker("worker-test");
  std::vector<int> order;  // written by one job at a time: each waits for the last
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    worker.Submit([&order, &done, i] {
      order.push_back(i);
      done.set_value();
    });
    done.get_future().wait();
    // Back to waiting: the next call finds it free.
    while (worker.IdleThreads() < worker.Threads()) std::this_thread::yield();
  }
  EXPECT_EQ(worker.Threads(), 1u);
  EXPECT_EQ(order.size(), 20u);
}

TEST(Worker, ASlowCallDoesNotHoldUpTheNextAndItsExtraThreadEnds) {
  Worker worker("worker-test", Worker::kMaxThreads, milliseconds(50));
  OneShot release;
  OneShot slow_started;
  worker.Submit([&] {
    slow_started.Raise();
    release.Wait();
  });
  slow_started.Wait();
  std::promise<void> quick;
  worker.Submit([&] { quick.set_value(); });
  // Answered while the slow call still runs.
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(worker.Threads(), 2u);
  release.Raise();
  // The extra thread goes once it has been idle; the first one stays.
  for (int i = 0; i < 200 && worker.Threads() > 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(worker.Threads(), 1u);
}

TEST(Worker, AtTheLimitCallsWaitForAFreeThread) {
  Worker worker("worker-test", 2);
  OneShot release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    worker.Submit([&] {
      release.Wait();
      ran.fetch_add(1);
    });
  }
  EXPECT_EQ(worker.Threads(), 2u);
  release.Raise();
  for (int i = 0; i < 500 && ran.load() < 5; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace hx::loop

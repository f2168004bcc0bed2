/*
 * Exercises the event loop on real threads, descriptors and steady time. Most tests start a loop
 * on its own thread and run code there through a blocking helper. That helper doubles as a
 * barrier: once it returns, whatever was posted before it has run, so what the loop wrote can be
 * read from the test thread.
 */
#include "core/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/one_shot.h"

namespace hx::loop {
namespace {

using std::chrono::milliseconds;

// Runs `fn` on the loop and waits for it.
template <class F>
void OnLoop(Loop& loop, F fn) {
  // Must not be called from the loop's own thread: the wait would block the one thread that can
  // run the post.
  std::promise<void> done;
  loop.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(Loop, PostsRunInOrderFromAnyThreadAndOnTheLoopThread) {
  Loop loop;
  loop.Start("loop-test");
  std::vector<std::string> seen;  // written on the loop only
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) loop.Post([&seen, i] { seen.push_back("t" + std::to_string(i)); });
  });
  other.join();
  OnLoop(loop, [&] {
    EXPECT_TRUE(loop.InLoop());
    // A post from the loop runs after the work under way, before the loop waits.
    loop.Post([&] { seen.push_back("inner"); });
    seen.push_back("outer");
  });
  // The inner post lands in a later batch and may still be pending when the first call returns;
  // this round trip queues behind it.
  OnLoop(loop, [] {});
  ASSERT_EQ(seen.size(), 102u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], "t" + std::to_string(i));
  EXPECT_EQ(seen[100], "outer");
  EXPECT_EQ(seen[101], "inner");
  EXPECT_FALSE(loop.InLoop());
}

TEST(Loop, TimersRunByTheirTimeAndCancelledOnesNever) {
  Loop loop;
  loop.Start("loop-test");
  std::vector<int> order;
  std::promise<void> done;
  OnLoop(loop, [&] {
    const MonoTime now = Loop::Now();
    loop.At(now + milliseconds(30), [&] { order.push_back(3); });
    const TimerId gone = loop.At(now + milliseconds(20), [&] { order.push_back(99); });
    loop.At(now + milliseconds(10), [&] { order.push_back(1); });
    // Same time: in the order set.
    loop.At(now + milliseconds(10), [&] { order.push_back(2); });
    // A time already past runs at once.
    loop.At(now - milliseconds(5), [&] { order.push_back(0); });
    loop.Cancel(gone);
    loop.Cancel(gone);
    loop.Cancel(kNoTimer);
    // Due last, so once it fires the four timers that write `order` have run.
    loop.At(now + milliseconds(40), [&] { done.set_value(); });
  });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Loop, WatchedDescriptorsReportAndMayUnwatchThemselves) {
  Loop loop;
  loop.Start("loop-test");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<std::string> got;
  OnLoop(loop, [&] {
    loop.Watch(fds[0], EPOLLIN, [&](uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // The loop holds its own reference to the callback during the call, so erasing the map's
      // entry here does not destroy the running lambda.
      loop.Unwatch(fds[0]);
      got.set_value(std::string(buf, n > 0 ? n : 0));
    });
  });
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  EXPECT_EQ(got.get_future().get(), "abc");
  // Unwatched: more data wakes nothing.
  ASSERT_EQ(::write(fds[1], "d", 1), 1);
  OnLoop(loop, [] {});
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Loop, AWakerWithAHookBringsASourceOntoTheLoop) {
  Loop loop;
  loop.Start("loop-test");
  BoundedQueue<int> q(4);
  std::promise<int> taken;
  Waker waker([&] {
    loop.Post([&] {
      if (auto v = q.TryTake()) taken.set_value(*v);
    });
  });
  q.AddWaker(&waker);
  std::thread([&] { (void)q.Put(7); }).join();
  EXPECT_EQ(taken.get_future().get(), 7);
  q.RemoveWaker(&waker);
  // A take already posted may still be queued, and it refers to `q` and `taken`, so it has to run
  // before they go out of scope.
  OnLoop(loop, [] {});
}

TEST(Loop, QuitEndsRunAndLeavesWorkUndone) {
  auto loop = std::make_unique<Loop>();
  OneShot ran;
  std::thread runner([&] { loop->Run(); });
  // May come before Run has begun: the flag stays set, so Run then returns without taking a turn.
  loop->Quit();
  runner.join();
  loop->Post([&] { ran.Raise(); });
  loop.reset();
  EXPECT_FALSE(ran.Raised());
}

}  // namespace
}  // namespace hx::loop

#include "core/wait.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "core/bounded_queue.h"
#include "core/one_shot.h"
#include "core/uptime.h"

namespace hx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WaitAny, GivesTheLowestReadySource) {
  FakeClock clock;
  BoundedQueue<int> q(1);
  OneShot sig;
  EXPECT_EQ(WaitAny(clock, {&q, &sig}, clock.Mono()), kTimedOut);
  sig.Raise();
  EXPECT_EQ(WaitAny(clock, {&q, &sig}), 1);
  ASSERT_TRUE(q.TryPut(5));
  EXPECT_EQ(WaitAny(clock, {&q, &sig}), 0);
  q.TryTake();
  q.Close();  // a closed queue is ready: its end can be taken
  EXPECT_EQ(WaitAny(clock, {&q}), 0);
}

// Counts registrations, to check that WaitAny leaves none behind; it can
// fail the way a source may (a lock or an allocation that throws).
class CountingSource final : public Waitable {
 public:
  bool Ready() override {
    if (throw_on_ready) throw std::runtime_error("ready");
    return ready;
  }
  void AddWaker(Waker* w) override {
    if (throw_on_add) throw std::bad_alloc();
    sig.AddWaker(w);
    ++registered;
  }
  void RemoveWaker(Waker* w) override {
    sig.RemoveWaker(w);
    --registered;
  }
  bool ready = false, throw_on_ready = false, throw_on_add = false;
  int registered = 0;
  OneShot sig;  // holds the wakers, so a stale one would be notified by a raise
};

// However a wait ends (a source given twice, a source that throws), no waker
// of it stays registered: a later notify would touch a dead stack object.
TEST(WaitAny, LeavesNoWakerRegistered) {
  FakeClock clock;
  CountingSource a, b;
  EXPECT_EQ(WaitAny(clock, {&a, &a}, clock.Mono()), kTimedOut);
  b.ready = true;
  EXPECT_EQ(WaitAny(clock, {&a, &b, &a, &b}), 1);
  b.throw_on_ready = true;
  EXPECT_THROW(WaitAny(clock, {&a, &b}), std::runtime_error);
  b.throw_on_add = true;
  EXPECT_THROW(WaitAny(clock, {&a, &a, &b}), std::bad_alloc);
  EXPECT_EQ(a.registered, 0);
  EXPECT_EQ(b.registered, 0);
  a.sig.Raise();  // under ASan: a stack-use-after-return if a waker stayed
  b.sig.Raise();
}

TEST(WaitAny, WakesOnAPutFromAnotherThread) {
  FakeClock clock;
  BoundedQueue<int> q(1);
  OneShot sig;
  int got = -2;
  std::thread waiter([&] { got = WaitAny(clock, {&sig, &q}, clock.Mono() + seconds(10)); });
  clock.AwaitWaiters(1);
  ASSERT_TRUE(q.Put(1));
  waiter.join();
  EXPECT_EQ(got, 1);
}

TEST(WaitAny, TimesOutOnlyWhenTheFakeClockReachesTheDeadline) {
  FakeClock clock;
  OneShot sig;
  int got = -2;
  std::thread waiter([&] { got = WaitAny(clock, {&sig}, clock.Mono() + seconds(5)); });
  clock.AwaitWaiters(1);
  clock.Advance(milliseconds(4999));
  EXPECT_EQ(clock.Waiters(), 1u);  // still waiting
  clock.Advance(milliseconds(1));
  waiter.join();
  EXPECT_EQ(got, kTimedOut);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(OneShot, RaisedOnceAndSeenByEveryWaiter) {
  FakeClock clock;
  OneShot sig;
  EXPECT_FALSE(sig.WaitFor(clock, Duration(0)));
  std::vector<std::thread> waiters;
  int woke = 0;
  Mutex mu;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      sig.Wait();
      MutexLock lock(mu);
      ++woke;
    });
  }
  EXPECT_TRUE(sig.Raise());
  EXPECT_FALSE(sig.Raise());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(sig.WaitFor(clock, seconds(1)));
}

TEST(Clock, SleepForReturnsWhenAdvancedPastAndRealClockWaits) {
  FakeClock clock;
  auto start = clock.Now();
  bool done = false;
  std::thread sleeper([&] {
    clock.SleepFor(seconds(30));
    done = true;
  });
  clock.AwaitWaiters(1);
  clock.Advance(seconds(10));
  clock.Advance(seconds(25));
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Now() - start, seconds(35));

  Waker w;
  EXPECT_FALSE(RealClock().WaitFor(w, milliseconds(1)));
  w.Notify();
  EXPECT_TRUE(RealClock().WaitFor(w, seconds(10)));
}

// The farthest deadline (a wait "forever" formed from an option) waits, on
// either clock, until the waker is notified.
TEST(Clock, TheFarthestDeadlineWaitsForTheNotification) {
  FakeClock fake;
  Clock* const clocks[] = {&fake, &RealClock()};
  for (Clock* clock : clocks) {
    for (bool by_duration : {false, true}) {
      SCOPED_TRACE(testing::Message() << (clock == &fake ? "fake" : "system") << " clock, "
                                      << (by_duration ? "WaitFor" : "WaitUntil"));
      Waker w;
      bool notified = false;
      std::thread waiter([&] {
        notified =
            by_duration ? clock->WaitFor(w, Duration::max()) : clock->WaitUntil(w, MonoTime::max());
      });
      if (clock == &fake) {
        fake.AwaitWaiters(1);
        fake.Advance(std::chrono::hours(24 * 365 * 100));
        EXPECT_EQ(fake.Waiters(), 1u);  // still waiting, a century later
      }
      w.Notify();
      waiter.join();
      EXPECT_TRUE(notified);
    }
  }
}

}  // namespace
}  // namespace hx

namespace hx {
namespace {

TEST(Uptime, ReadsOneForTwoSecondsThenTheWholeSeconds) {
  FakeClock clock;
  Uptime uptime(clock);
  const std::pair<int, uint32_t> want[] = {{0, 1},    {999, 1},  {1000, 1}, {1999, 1},
                                           {2000, 2}, {2999, 2}, {3000, 3}, {4500, 4}};
  int at = 0;
  for (const auto& [ms, seconds] : want) {
    clock.Advance(std::chrono::milliseconds(ms - at));
    at = ms;
    EXPECT_EQ(uptime.GetUptimeSeconds(), seconds) << ms;
  }
}

}  // namespace
}  // namespace hx

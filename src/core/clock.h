// Time as the agent sees it: wall time for timestamps, monotonic time for
// intervals and deadlines, and waits that a test clock can drive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace hx {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// `t + d`, held at the largest (or smallest) time instead of overflowing: a
// duration from an option may be as long as the type allows.
MonoTime AddSaturating(MonoTime t, Duration d);
// `d` in whole milliseconds, rounded up, within [0, INT_MAX]: what poll(2)
// and similar calls take.
int CeilMillisClamped(Duration d);

// A sticky wake-up flag for one waiting thread. Sources of events notify it;
// the waiter consumes the notification. Owned by the waiter; whoever keeps a
// pointer to it must drop that pointer before the waiter returns.
class Waker {
 public:
  Waker() = default;
  // A waker that also runs `on_notify` on each notification, on the
  // notifying thread and under the source's lock: it must be short and must
  // not call back into the source (posting to an event loop is the use).
  explicit Waker(std::function<void()> on_notify) : on_notify_(std::move(on_notify)) {}
  void Notify();
  // Blocks until notified, then consumes the notification.
  void Wait();

 private:
  friend class SystemClock;
  friend class FakeClock;
  Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
  const std::function<void()> on_notify_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Mono() = 0;
  // Blocks until `w` is notified (true; the notification is consumed) or
  // Mono() has reached `deadline` (false).
  virtual bool WaitUntil(Waker& w, MonoTime deadline) = 0;

  bool WaitFor(Waker& w, Duration d) { return WaitUntil(w, AddSaturating(Mono(), d)); }
  void SleepUntil(MonoTime deadline);
  void SleepFor(Duration d) { SleepUntil(AddSaturating(Mono(), d)); }
};

// The process's real clock.
class SystemClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(Waker& w, MonoTime deadline) override;
};

// The one real clock, for components built without a test clock.
Clock& RealClock();

// A clock for tests: time stands still until Advance moves it, and every wait
// whose deadline has come is woken then. Wall and monotonic time move together.
class FakeClock final : public Clock {
 public:
  // 2024-01-02 15:30:00 UTC, a made-up start.
  static constexpr int64_t kDefaultStartUnixSeconds = 1704209400;

  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(kDefaultStartUnixSeconds)));

  WallTime Now() override;
  MonoTime Mono() override;
  bool WaitUntil(Waker& w, MonoTime deadline) override;

  // Moves time forward by `d` and wakes the waits that are due.
  void Advance(Duration d);
  // Number of threads blocked in WaitUntil with a deadline still ahead.
  size_t Waiters();
  // Blocks (in real time) until at least `n` threads wait on this clock.
  // Lets a test advance time only once the code under test is waiting.
  void AwaitWaiters(size_t n);

 private:
  struct Entry {
    Waker* waker;
    MonoTime deadline;
  };
  const WallTime wall_start_;
  std::atomic<int64_t> elapsed_ns_{0};
  Mutex mu_;
  CondVar waiters_changed_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace hx

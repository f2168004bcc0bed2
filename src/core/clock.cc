#include "core/clock.h"

#include <algorithm>
#include <limits>

namespace hx {

void Waker::Notify() {
  {
    MutexLock lock(mu_);
    notified_ = true;
    cv_.NotifyAll();
  }
  if (on_notify_) on_notify_();
}

void Waker::Wait() {
  MutexLock lock(mu_);
  while (!notified_) cv_.Wait(mu_);
  // Reset under the lock that saw the flag set, so no later notification is lost.
  notified_ = false;
}

void Clock::SleepUntil(MonoTime deadline) {
  Waker w;  // never notified: only the deadline ends the wait
  while (Mono() < deadline) WaitUntil(w, deadline);
}

bool SystemClock::WaitUntil(Waker& w, MonoTime deadline) {
  MutexLock lock(w.mu_);
  // The flag is checked before the deadline, so a pending notification wins even when the deadline
  // has passed.
  while (!w.notified_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    w.cv_.WaitUntil(w.mu_, deadline);
  }
  w.notified_ = false;
  return true;
}

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used until exit
  return *clock;
}

FakeClock::FakeClock(WallTime start) : wall_start_(start) {}

WallTime FakeClock::Now() {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(
                           Duration(elapsed_ns_.load(std::memory_order_acquire)));
}

// Monotonic time starts at an arbitrary point well after the epoch.
MonoTime FakeClock::Mono() {
  return MonoTime(std::chrono::hours(1000) + Duration(elapsed_ns_.load(std::memory_order_acquire)));
}

bool FakeClock::WaitUntil(Waker& w, MonoTime deadline) {
  {
    // Listed before the deadline is checked, so an Advance from here on finds this waiter. The
    // lock is released before blocking, since Advance needs it.
    MutexLock lock(mu_);
    entries_.push_back({&w, deadline});
    waiters_changed_.NotifyAll();
  }
  bool notified;
  {
    MutexLock lock(w.mu_);
    while (!w.notified_ && Mono() < deadline) w.cv_.Wait(w.mu_);
    notified = w.notified_;
    w.notified_ = false;
  }
  MutexLock lock(mu_);
  // Searched afresh, because other waiters may have moved the entries meanwhile.
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.waker == &w; });
  if (it != entries_.end()) entries_.erase(it);
  waiters_changed_.NotifyAll();
  return notified;
}

void FakeClock::Advance(Duration d) {
  MutexLock lock(mu_);
  elapsed_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
  MonoTime now = Mono();
  // Waiters deregister under mu_, so every waker listed here is alive.
  for (const Entry& e : entries_) {
    if (e.deadline <= now) {
      // Without this lock the wake-up could fall between the waiter's look at the time and its
      // wait, and be lost. The flag stays unset, so the wait returns false.
      MutexLock wl(e.waker->mu_);
      e.waker->cv_.NotifyAll();
    }
  }
}

size_t FakeClock::Waiters() {
  MutexLock lock(mu_);
  MonoTime now = Mono();
  return std::count_if(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.deadline > now; });
}

void FakeClock::AwaitWaiters(size_t n) {
  MutexLock lock(mu_);
  for (;;) {
    MonoTime now = Mono();
    size_t waiting = std::count_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.deadline > now; });
    if (waiting >= n) return;
    waiters_changed_.Wait(mu_);
  }
}

}  // namespace hx

namespace hx {

MonoTime AddSaturating(MonoTime t, Duration d) {
  const auto since = t.time_since_epoch();
  // Compares against max - d because t + d itself could overflow.
  if (d > Duration::zero() && since > Duration::max() - d) return MonoTime(Duration::max());
  if (d < Duration::zero() && since < Duration::min() - d) return MonoTime(Duration::min());
  return t + d;
}

int CeilMillisClamped(Duration d) {
  if (d <= Duration::zero()) return 0;
  constexpr Duration kMax = std::chrono::milliseconds(std::numeric_limits<int>::max());
  if (d >= kMax) return std::numeric_limits<int>::max();
  // Rounding up turns 1 ns into 1 ms, not into a zero time-out that ends the wait early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace hx

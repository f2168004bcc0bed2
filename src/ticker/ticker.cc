/*
 * Delivers wall-clock ticks to named subscribers at a fixed period. Ticks come from the ticker's
 * own thread or from timers on an event loop; both paths align to the offset first, then hand the
 * time to the subscribers under the ticker's mutex, which guards their state too. A tick still
 * untaken when the next is due is replaced and counted as lost. Stop only signals: the thread or
 * the loop then closes the queues, and the finish event waits for the last subscriber to leave.
 */
#include "ticker/ticker.h"

#include <bit>
#include <utility>

#include "core/error.h"
#include "core/thread_name.h"
#include "core/wait.h"

namespace hx::ticker {

namespace {

// Outcomes a history must hold before a lost tick can close the queue.
constexpr uint32_t kMaxSamples = 31;

}  // namespace

void MovingAverage::Record(bool delivered) {
  val = (val << 1) | (delivered ? 1u : 0u);
  if (samples < kMaxSamples) ++samples;
}

// Divides by 32 however few outcomes are recorded, so a short history reads low: 8 deliveries give
// 25.
int64_t MovingAverage::Percent() const { return int64_t{std::popcount(val)} * 100 / 32; }

// ---- Ticker ----

std::shared_ptr<Ticker> Ticker::New(Clock& clock, Duration period, Duration offset) {
  // Run takes a remainder by the period, so zero must be refused here.
  if (period <= Duration::zero()) throw Panic("non-positive interval for ticker");
  std::shared_ptr<Ticker> t(new Ticker(clock, period, offset));
  // The thread uses the ticker without owning it: the destructor joins it.
  t->thread_ = std::thread([raw = t.get()] {
    NameThisThread("hx-ticker");
    raw->Run();
  });
  return t;
}

std::shared_ptr<Ticker> Ticker::OnLoop(loop::Loop& loop, Duration period, Duration offset) {
  if (period <= Duration::zero()) throw Panic("non-positive interval for ticker");
  std::shared_ptr<Ticker> t(new Ticker(RealClock(), period, offset));
  t->loop_ = &loop;
  loop.Post([weak = t->weak_from_this()] {
    if (auto self = weak.lock()) self->StartOnLoop();
  });
  return t;
}

Ticker::Ticker(Clock& clock, Duration period, Duration offset)
    : clock_(clock), period_(period), offset_(offset) {}

Ticker::~Ticker() {
  // Run leaves its loop on the stop signal, so joining first would hang.
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Ticker::Run() {
  if (offset_ >= Duration::zero()) {
    // For a period of 10 and an offset of 3, a clock at phase 7 waits 6 and one at phase 1 waits
    // 2. The first tick comes a full period after that point.
    const int64_t p = period_.count();
    const int64_t o = offset_.count();
    int64_t c = std::chrono::duration_cast<Duration>(clock_.Now().time_since_epoch()).count() % p;
    // Times before the epoch give a negative remainder: -3 becomes 7 for a period of 10.
    if (c < 0) c += p;
    if (c != o) {
      // Stop cuts the wait short: a ticker stopped while aligning never ticks.
      (void)WaitAny(clock_, {&stop_ch_},
                    AddSaturating(clock_.Mono(), Duration(c < o ? o - c : o + p - c)));
    }
  }
  {
    MutexLock lock(mu_);
    if (stop_ch_closed_) {
      CloseAllLocked();
      return;
    }
    timer_running_ = true;
  }
  // Deadlines saturate: a period as long as the type allows waits for Stop.
  MonoTime next = AddSaturating(clock_.Mono(), period_);
  for (;;) {
    if (WaitAny(clock_, {&stop_ch_}, next) != kTimedOut) break;
    // Late: skip the periods missed, keeping the phase. The periods missed
    // fit in `now - next`, so only adding the last one can overflow.
    const MonoTime now = clock_.Mono();
    // Period 10, deadline 100, now 125: two whole periods are skipped and the next deadline is
    // 130. One tick goes out, and the skipped ones do not count as dropped.
    next = AddSaturating(next + period_ * ((now - next) / period_), period_);
    const WallTime t = clock_.Now();
    MutexLock lock(mu_);
    // Stop may have come between the timeout and the lock; once it has returned, no tick goes out.
    if (!timer_running_) break;
    TickLocked(t);
  }
  MutexLock lock(mu_);
  CloseAllLocked();
}

void Ticker::StartOnLoop() {
  Duration wait{0};
  if (offset_ >= Duration::zero()) {
    const int64_t p = period_.count();
    const int64_t o = offset_.count();
    int64_t c = std::chrono::duration_cast<Duration>(clock_.Now().time_since_epoch()).count() % p;
    if (c < 0) c += p;
    if (c != o) wait = Duration(c < o ? o - c : o + p - c);
  }
  timer_ = loop_->At(AddSaturating(clock_.Mono(), wait), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->AlignedOnLoop();
  });
}

void Ticker::AlignedOnLoop() {
  {
    MutexLock lock(mu_);
    if (stop_ch_closed_) {
      CloseAllLocked();
      return;
    }
    timer_running_ = true;
  }
  next_ = AddSaturating(clock_.Mono(), period_);
  timer_ = loop_->At(next_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TickOnLoop();
  });
}

void Ticker::TickOnLoop() {
  const MonoTime now = clock_.Mono();
  next_ = AddSaturating(next_ + period_ * ((now - next_) / period_), period_);
  const WallTime t = clock_.Now();
  {
    MutexLock lock(mu_);
    if (!timer_running_) {
      CloseAllLocked();
      return;
    }
    TickLocked(t);
  }
  timer_ = loop_->At(next_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->TickOnLoop();
  });
}

void Ticker::TickLocked(WallTime t) {
  // A subscriber may close its queue here but is not erased, so the iteration stays valid.
  for (auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    sub->TickLocked(t);
  }
}

void Ticker::CloseAllLocked() {
  for (auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    sub->CloseLocked();
  }
}

// Called from both Stop and Unsubscribe, since either can come last.
void Ticker::MaybeFinishLocked() {
  if (stop_ch_closed_ && !finish_ch_closed_ && subscribers_.empty()) {
    finish_ch_closed_ = true;
    finish_ch_.Raise();
  }
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) {
  return SubscribeInternal(name, /*dry=*/false);
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  return SubscribeInternal(name, /*dry=*/true);
}

std::shared_ptr<Subscriber> Ticker::SubscribeInternal(const std::string& name, bool dry) {
  MutexLock lock(mu_);
  int64_t dropped = 0;
  if (auto it = subscribers_.find(name); it != subscribers_.end()) {
    Subscriber* old = it->second;
    old->AssertOwnerLockHeld();
    dropped = old->dropped_;
    old->CloseLocked();
    // Keeps the old subscriber's own Unsubscribe from erasing the new entry under the same name.
    old->unsubscribed_ = true;
    subscribers_.erase(it);
  }
  std::shared_ptr<Subscriber> sub(new Subscriber(shared_from_this(), name, dropped));
  sub->AssertOwnerLockHeld();
  // Still registered under its name, but its closed queue never gets a tick.
  if (stop_ch_closed_ || dry) sub->CloseLocked();
  subscribers_[name] = sub.get();
  return sub;
}

bool Ticker::IsSubscribed(const std::string& name) {
  MutexLock lock(mu_);
  return subscribers_.contains(name);
}

void Ticker::Stop() {
  MutexLock lock(mu_);
  if (stop_ch_closed_) return;
  stop_ch_closed_ = true;
  stop_ch_.Raise();
  timer_running_ = false;
  MaybeFinishLocked();
  // The loop's timer ends as the thread does: the queues close once it is gone.
  // (From the destructor there is nothing left to close.)
  if (loop_) {
    // Runs on the loop, where timer_ is set, so cancelling cannot overlap with a tick.
    loop_->Post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->loop_->Cancel(self->timer_);
      MutexLock lock(self->mu_);
      self->CloseAllLocked();
    });
  }
}

bool Ticker::Stopped() {
  MutexLock lock(mu_);
  return stop_ch_closed_;
}

int64_t Ticker::Dropped() {
  MutexLock lock(mu_);
  return dropped_;
}

// The subscriber counts can add up to less than the total, which keeps the losses of those that
// have left.
std::map<std::string, int64_t> Ticker::DroppedDetails() {
  MutexLock lock(mu_);
  std::map<std::string, int64_t> details;
  for (auto& [name, sub] : subscribers_) {
    sub->AssertOwnerLockHeld();
    details[name] = sub->dropped_;
  }
  details["ticker"] = dropped_;
  return details;
}

// ---- Subscriber ----

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name, int64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

Subscriber::~Subscriber() { Unsubscribe(); }

// Until this is called, ticks are neither queued nor counted as lost.
BoundedQueue<WallTime>& Subscriber::C() {
  MutexLock lock(owner_->mu_);
  started_ = true;
  return ch_;
}

void Subscriber::SetPeriod(int64_t period, int64_t offset) {
  MutexLock lock(owner_->mu_);
  bool changed;
  if (period < 1) {
    // A negative skip count only keeps decreasing: nothing is delivered.
    period_ = 0;
    ticks_to_skip_ = -1;
    changed = true;
  } else {
    changed = period != period_;
    period_ = period;
    // Period 5 with offset 1 skips 3 ticks and delivers the fourth; an offset out of range
    // delivers the next one.
    ticks_to_skip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  if (changed && started_ && !ch_closed_) {
    // A tick left from the old rate is discarded without counting as lost, and it shortens the
    // wait by one tick.
    if (ch_.TryTake() && ticks_to_skip_ > 0) --ticks_to_skip_;
  }
}

void Subscriber::Nuke() {
  MutexLock lock(owner_->mu_);
  CloseLocked();
}

void Subscriber::NukeOnDroppedRate(int64_t max_dropped_pct) {
  MutexLock lock(owner_->mu_);
  if (max_dropped_pct >= 1 && max_dropped_pct <= 99) {
    min_success_pct_ = 100 - max_dropped_pct;
    success_pct_.emplace();
  } else {
    min_success_pct_ = 0;
    success_pct_.reset();
  }
  last_tick_lost_ = false;
}

bool Subscriber::NukedByDroppedRate() {
  MutexLock lock(owner_->mu_);
  return nuked_by_lost_ticks_;
}

void Subscriber::Unsubscribe() {
  MutexLock lock(owner_->mu_);
  // Erasing by name is right only while the entry is still this subscriber's.
  if (!unsubscribed_) {
    unsubscribed_ = true;
    owner_->subscribers_.erase(name_);
  }
  CloseLocked();
  owner_->MaybeFinishLocked();
}

void Subscriber::CloseLocked() {
  if (ch_closed_) return;
  ch_closed_ = true;
  ch_.Close();
}

void Subscriber::TickLocked(WallTime t) {
  if (!started_ || ch_closed_) return;
  if (ticks_to_skip_ != 0) {
    --ticks_to_skip_;
    return;
  }
  ticks_to_skip_ = period_ - 1;
  if (ch_.TryTake()) {
    ++dropped_;
    ++owner_->dropped_;
    // A run of losses enters the history once, until a tick is taken again; dropped_ still counts
    // each.
    if (success_pct_ && !last_tick_lost_) {
      last_tick_lost_ = true;
      // Read before recording, so the closing loss is at least the 32nd outcome. With at most 20
      // percent lost allowed, 25 of 32 delivered gives 78, below 80, and closes the queue; 26
      // gives 81 and leaves it open.
      const bool judged = success_pct_->samples >= kMaxSamples;
      success_pct_->Record(false);
      if (judged && success_pct_->Percent() < min_success_pct_) {
        nuked_by_lost_ticks_ = true;
        CloseLocked();
        return;
      }
    }
  } else if (success_pct_) {
    last_tick_lost_ = false;
    success_pct_->Record(true);
  }
  // Cannot fail: only this lock's holder puts, and the slot was just emptied.
  (void)ch_.TryPut(t);
}

}  // namespace hx::ticker

// The agent's one clock for periodic work: a ticker that hands each tick to
// every named subscriber through the subscriber's own one-slot queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "core/thread_annotations.h"

namespace hx::ticker {

class Subscriber;

// Ticks every `period`, starting at a fixed phase of the wall clock, and
// delivers each tick (its wall time) to every started subscriber. Delivery
// never waits: a tick that finds the previous one unread replaces it, and the
// replaced tick counts as dropped, for the subscriber and in the total.
//
// Every operation may be called from any thread. One lock guards the ticker
// and all its subscribers; it is held only for non-blocking work, and the tick
// thread holds it while it visits all subscribers for one tick.
//
// Lifetime: the ticker lives while its creator or any subscriber holds it.
// Its destructor stops it and joins its thread.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  // Creates the ticker and starts its thread, which first waits until the
  // wall time is `offset` past a multiple of `period` (a negative offset:
  // no such wait; an offset of a whole period: the next multiple), then
  // ticks every `period`, the first tick one period after that. A tick that
  // comes late does not shift the later ones; missed periods are skipped.
  // `clock` must outlive the ticker. Panics when `period` is not positive.
  [[nodiscard]] static std::shared_ptr<Ticker> New(Clock& clock, Duration period, Duration offset);
  // The same ticker on the real clock, its waits timers of `loop` instead of
  // a thread: ticks are delivered on the loop. `loop` must outlive it.
  [[nodiscard]] static std::shared_ptr<Ticker> OnLoop(loop::Loop& loop, Duration period, Duration offset);

  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // A new subscriber under `name`. One already registered under that name is
  // replaced: its dropped count carries over, its queue is closed, and it no
  // longer holds the name. After Stop the new subscriber's queue is closed.
  [[nodiscard]] std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  // As Subscribe, but the queue is closed from the start: the subscriber holds
  // its name, is listed and keeps FinishCh from firing, and gets no ticks.
  [[nodiscard]] std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  // Whether a subscriber (open, closed or dry) holds `name`.
  [[nodiscard]] bool IsSubscribed(const std::string& name);

  // Raises StopCh, ends the tick thread (which closes every queue) and raises
  // FinishCh at once when no subscriber is registered. Idempotent.
  void Stop();
  [[nodiscard]] bool Stopped();
  // Raised by the first Stop.
  OneShot& StopCh() { return stop_ch_; }
  // Raised once stopped and no subscriber remains registered.
  OneShot& FinishCh() { return finish_ch_; }

  // Ticks dropped over all subscribers since creation, including those of
  // subscribers that are gone.
  [[nodiscard]] int64_t Dropped();
  // Each registered subscriber's dropped count by name, plus "ticker" with
  // the total.
  [[nodiscard]] std::map<std::string, int64_t> DroppedDetails();

 private:
  friend class Subscriber;

  Ticker(Clock& clock, Duration period, Duration offset);

  // The tick thread: alignment, then the tick loop.
  void Run();
  // The same on the loop: the alignment's timer, then one timer per tick.
  void StartOnLoop();
  void AlignedOnLoop();
  void TickOnLoop();
  std::shared_ptr<Subscriber> SubscribeInternal(const std::string& name, bool dry);
  void TickLocked(WallTime t) REQUIRES(mu_);
  void CloseAllLocked() REQUIRES(mu_);
  void MaybeFinishLocked() REQUIRES(mu_);

  Clock& clock_;
  const Duration period_;
  const Duration offset_;

  Mutex mu_;
  // Entries are removed (under mu_) before their subscriber is destroyed,
  // since a subscriber unsubscribes on destruction.
  std::map<std::string, Subscriber*> subscribers_ GUARDED_BY(mu_);
  // The tick loop runs (and may deliver) only while set; cleared by Stop.
  bool timer_running_ GUARDED_BY(mu_) = false;
  OneShot stop_ch_;
  OneShot finish_ch_;
  bool stop_ch_closed_ GUARDED_BY(mu_) = false;
  bool finish_ch_closed_ GUARDED_BY(mu_) = false;
  int64_t dropped_ GUARDED_BY(mu_) = 0;

  // Set once by New before the ticker is shared; joined by the destructor.
  std::thread thread_;
  // Set once by OnLoop before the ticker is shared; the rest is the loop's.
  loop::Loop* loop_ = nullptr;
  loop::TimerId timer_ = loop::kNoTimer;
  MonoTime next_{};
};

// The success history of the dropped-rate rule: the latest 32 delivery
// outcomes, newest in bit 0 (1: delivered into an empty queue, 0: a tick was
// lost), and how many were recorded, capped at 31.
struct MovingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;

  void Record(bool delivered);
  // Share of delivered outcomes among the 32 bits, in whole percent (floor).
  [[nodiscard]] int64_t Percent() const;
};

// One named subscription to a Ticker. Obtained from Ticker::Subscribe or
// DrySubscribe; any thread may use it. Destroying it unsubscribes, so a
// registration never outlives its handle.
//
// The usual pattern: subscribe under the task's own name, call C once, take
// ticks until the queue ends, unsubscribe.
class Subscriber {
 public:
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscriber started (no tick is delivered before) and gives its
  // queue of ticks, which holds at most the newest tick. The queue ends
  // (Take gives nullopt) once closed by Nuke, by the dropped-rate rule, by a
  // replacement under the same name, by Unsubscribe or by the ticker's Stop.
  // Valid while this handle lives.
  [[nodiscard]] BoundedQueue<WallTime>& C();
  const std::string& Name() const { return name_; }

  // Delivers every `period`-th tick. With 0 <= offset < period the next
  // delivery is the (period - offset)-th tick from now, otherwise the next
  // tick. A period below 1 suspends delivery until a later SetPeriod with a
  // positive period. When the period changes, an unread tick is discarded
  // (not counted as dropped) and counts as one of the ticks passed over.
  void SetPeriod(int64_t period, int64_t offset);
  // Closes the queue; the subscriber stays registered until Unsubscribe.
  void Nuke();
  // For 1 to 99, closes the queue once the subscriber loses more than that
  // percentage of its latest 32 delivery outcomes (judged from the 32nd
  // outcome on; a run of consecutive lost ticks is one outcome). Any other
  // value switches the rule off. Either way starts a fresh history.
  void NukeOnDroppedRate(int64_t max_dropped_pct);
  // Whether the dropped-rate rule closed the queue.
  [[nodiscard]] bool NukedByDroppedRate();
  // Gives up the name (unless a replacement took it already) and closes the
  // queue; raises the ticker's FinishCh when it is stopped and this was the
  // last subscriber. Idempotent.
  void Unsubscribe();

 private:
  friend class Ticker;

  Subscriber(std::shared_ptr<Ticker> owner, std::string name, int64_t dropped);

  // Tells the lock analysis what the ticker knows: the caller holds the
  // ticker's lock, which is the lock of each of its subscribers.
  void AssertOwnerLockHeld() const HX_THREAD_ANNOTATION(assert_capability(owner_->mu_)) {}

  void CloseLocked() REQUIRES(owner_->mu_);
  // This subscriber's part of one tick at wall time `t`.
  void TickLocked(WallTime t) REQUIRES(owner_->mu_);

  BoundedQueue<WallTime> ch_{1};
  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  bool started_ GUARDED_BY(owner_->mu_) = false;
  bool ch_closed_ GUARDED_BY(owner_->mu_) = false;
  bool unsubscribed_ GUARDED_BY(owner_->mu_) = false;
  bool nuked_by_lost_ticks_ GUARDED_BY(owner_->mu_) = false;
  bool last_tick_lost_ GUARDED_BY(owner_->mu_) = false;
  int64_t dropped_ GUARDED_BY(owner_->mu_);
  int64_t period_ GUARDED_BY(owner_->mu_) = 1;
  int64_t ticks_to_skip_ GUARDED_BY(owner_->mu_) = 0;
  int64_t min_success_pct_ GUARDED_BY(owner_->mu_) = 0;
  std::optional<MovingAverage> success_pct_ GUARDED_BY(owner_->mu_);
};

}  // namespace hx::ticker

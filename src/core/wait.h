// Waiting for whichever comes first of several sources.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace hx {

// Something a thread can wait on: a queue with something to take (or closed),
// a raised signal. A source notifies every registered waker whenever it may
// have become ready.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when waiting on the source would return at once. Never blocks.
  virtual bool Ready() = 0;
  virtual void AddWaker(Waker* w) = 0;
  virtual void RemoveWaker(Waker* w) = 0;
};

// The wakers registered with one source; guarded by the source's own lock.
class WakerList {
 public:
  void Add(Waker* w) { wakers_.push_back(w); }
  void Remove(Waker* w);
  void NotifyAll() {
    for (Waker* w : wakers_) w->Notify();
  }

 private:
  std::vector<Waker*> wakers_;
};

inline constexpr int kTimedOut = -1;

// Blocks until one of `sources` is ready and gives its index (the lowest
// index when several are), or gives kTimedOut once `clock` reaches
// `deadline`. Without a deadline it waits for a source alone.
int WaitAny(Clock& clock, std::initializer_list<Waitable*> sources,
            std::optional<MonoTime> deadline = std::nullopt);

}  // namespace hx

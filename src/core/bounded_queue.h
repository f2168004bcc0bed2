// A first-in first-out queue of fixed capacity, closable.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "core/mutex.h"
#include "core/wait.h"

namespace hx {

// Put waits while the queue is full; Take waits while it is empty. Close lets
// takers drain what is queued and then see the end (nullopt). Safe for any
// number of putters and takers. Producers must not put after closing: such a
// put is refused (false) and the value dropped.
template <class T>
class BoundedQueue final : public Waitable {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. False when the queue is (or becomes) closed.
  bool Put(T value) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) not_full_.Wait(mu_);
    if (closed_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Never blocks. Takes `value` only on success (true).
  bool TryPut(T&& value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }
  bool TryPut(const T& value) { return TryPut(T(value)); }

  // Blocks while empty and open. nullopt once closed and drained.
  std::optional<T> Take() {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) not_empty_.Wait(mu_);
    return PopLocked();
  }

  // Never blocks. nullopt when nothing is queued (see Ended for why).
  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Idempotent. Wakes every waiting putter and taker.
  void Close() {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    wakers_.NotifyAll();
  }

  bool Closed() {
    MutexLock lock(mu_);
    return closed_;
  }
  // Closed and drained: no take will ever give a value again.
  bool Ended() {
    MutexLock lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  // Ready when a take would not block: something is queued or the queue is closed.
  bool Ready() override {
    MutexLock lock(mu_);
    return closed_ || !items_.empty();
  }
  void AddWaker(Waker* w) override {
    MutexLock lock(mu_);
    wakers_.Add(w);
  }
  void RemoveWaker(Waker* w) override {
    MutexLock lock(mu_);
    wakers_.Remove(w);
  }

 private:
  void PushLocked(T&& value) REQUIRES(mu_) {
    items_.push_back(std::move(value));
    not_empty_.NotifyOne();
    wakers_.NotifyAll();
  }
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.NotifyOne();
    return v;
  }

  const size_t capacity_;
  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  WakerList wakers_ GUARDED_BY(mu_);
};

}  // namespace hx

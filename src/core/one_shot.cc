/*
 * Latches a flag under a mutex; the raise that sets it wakes the threads blocked in Wait and
 * notifies the registered wakers.
 */
#include "core/one_shot.h"

namespace hx {

bool OneShot::Raise() {
  MutexLock lock(mu_);
  if (raised_) return false;
  raised_ = true;
  cv_.NotifyAll();
  wakers_.NotifyAll();
  return true;
}

bool OneShot::Raised() {
  MutexLock lock(mu_);
  return raised_;
}

void OneShot::Wait() {
  MutexLock lock(mu_);
  while (!raised_) cv_.Wait(mu_);
}

bool OneShot::WaitUntil(Clock& clock, MonoTime deadline) {
  // This signal is the only source passed, hence index 0.
  return WaitAny(clock, {this}, deadline) == 0;
}

void OneShot::AddWaker(Waker* w) {
  MutexLock lock(mu_);
  wakers_.Add(w);
}

void OneShot::RemoveWaker(Waker* w) {
  MutexLock lock(mu_);
  wakers_.Remove(w);
}

}  // namespace hx

// A signal raised once and waited on by many.
#pragma once

#include "core/clock.h"
#include "core/mutex.h"
#include "core/wait.h"

namespace hx {

class OneShot final : public Waitable {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Raises the signal; later raises change nothing. True for the raise that counted.
  bool Raise();
  bool Raised();
  // Returns once raised.
  void Wait();
  // True when raised before `clock` reaches the deadline.
  bool WaitUntil(Clock& clock, MonoTime deadline);
  bool WaitFor(Clock& clock, Duration d) { return WaitUntil(clock, AddSaturating(clock.Mono(), d)); }

  bool Ready() override { return Raised(); }
  void AddWaker(Waker* w) override;
  void RemoveWaker(Waker* w) override;

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  WakerList wakers_ GUARDED_BY(mu_);
};

}  // namespace hx

#include "core/host_offset.h"

#include "core/ts.h"

namespace hx {

Duration HostOffset(uint64_t host) {
  // The check-in's hash of (second + seed) with no second to add.
  const Ts at = Ts{0}.RandomlyWithinNext(1000, {static_cast<uint32_t>(host)});
  return std::chrono::milliseconds(at.value);
}

Duration UntilHostOffset(WallTime now, Duration offset) {
  const Duration since_second = now - std::chrono::floor<std::chrono::seconds>(now);
  if (since_second <= offset) return offset - since_second;
  if (since_second - offset < kHostOffsetSlack) return Duration::zero();
  return std::chrono::seconds(1) - since_second + offset;
}

bool WaitForHostOffset(Clock& clock, Duration offset, Waitable* stop) {
  if (stop != nullptr && stop->Ready()) return false;
  const Duration wait = UntilHostOffset(clock.Now(), offset);
  if (wait <= Duration::zero()) return true;
  const MonoTime deadline = AddSaturating(clock.Mono(), wait);
  if (stop == nullptr) {
    clock.SleepUntil(deadline);
    return true;
  }
  return WaitAny(clock, {stop}, deadline) == kTimedOut;
}

}  // namespace hx

// Seconds since the process started.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace hx {

// Reads 1 during the first two seconds, then the whole seconds since it was
// created (what a counter reads that ignores its one-second timer's first
// tick and adds one on every later tick), worked out from the monotonic
// clock rather than counted by a task that would wake every second. Created
// once in main; read from any thread.
class Uptime {
 public:
  explicit Uptime(Clock& clock = RealClock()) : clock_(clock), start_(clock.Mono()) {}
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  uint32_t GetUptimeSeconds() const;

 private:
  Clock& clock_;
  const MonoTime start_;
};

}  // namespace hx

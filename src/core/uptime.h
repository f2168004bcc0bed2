// Seconds since the process started, counted by a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/clock.h"
#include "core/one_shot.h"

namespace hx {

// Reads 1 during the first two seconds, then about the whole seconds since
// it was created: its one-second timer ignores the first tick and adds one
// on every later tick. Created once in main; read from any thread.
class Uptime {
 public:
  explicit Uptime(Clock& clock = RealClock());
  // Stops the counting task and waits for it.
  ~Uptime();
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  uint32_t GetUptimeSeconds() const { return seconds_.load(std::memory_order_relaxed); }

 private:
  void Count();

  Clock& clock_;
  std::atomic<uint32_t> seconds_{1};
  OneShot stop_;
  std::thread thread_;
};

}  // namespace hx

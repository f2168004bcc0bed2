#include "core/uptime.h"

#include "core/wait.h"

namespace hx {

Uptime::Uptime(Clock& clock) : clock_(clock), thread_([this] { Count(); }) {}

Uptime::~Uptime() {
  stop_.Raise();
  thread_.join();
}

void Uptime::Count() {
  MonoTime next = clock_.Mono() + std::chrono::seconds(1);
  bool first = true;
  while (WaitAny(clock_, {&stop_}, next) == kTimedOut) {
    next += std::chrono::seconds(1);
    if (first) {
      first = false;
      continue;
    }
    seconds_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace hx

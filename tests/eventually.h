// Waiting in real time for what another thread or process will make true.
#pragma once

#include <chrono>
#include <thread>

namespace hx::testing {

// Looks at `cond` every `poll` until it holds (true) or `limit` has passed
// (false), which only a fault makes happen.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::microseconds poll = std::chrono::milliseconds(1)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace hx::testing

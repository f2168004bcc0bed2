// Helpers of the pipe and link tests.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hx::link::testing {

// How long a test waits for something that normally happens at once before
// it fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(10);

// True once thread `tid` of this process is blocked in poll(2): the way to
// know that an accept or a read is really waiting before a test wakes it.
inline bool AwaitBlockedInPoll(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(file);
    long nr = -1;
    if (in >> nr) {
#ifdef SYS_poll
      if (nr == SYS_poll) return true;
#endif
      if (nr == SYS_ppoll) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Texts recorded by handlers in the order they happened.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events once there are at least `n` (fewer when none came for a while).
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace hx::link::testing

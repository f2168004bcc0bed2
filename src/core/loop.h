// The agent's event loop: one thread that waits in epoll for its file
// descriptors, its timers (one timerfd for all of them) and work handed to it
// by other threads (one eventfd), and runs their callbacks one at a time.
//
// Periodic work lives here so that a second of the agent's life costs as few
// wake-ups as its work needs: a callback never blocks, and what may block
// (name lookups, a blocking reader, a call another thread waits for) runs on
// a thread of its own and posts its result back.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace hx::loop {

using TimerId = uint64_t;
// Never returned by At: "no timer".
inline constexpr TimerId kNoTimer = 0;

class Loop {
 public:
  // Panics when the kernel refuses the loop's descriptors.
  Loop();
  // Quits and joins a started thread. Callbacks still registered are dropped
  // without being run.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs the loop on the calling thread until Quit.
  void Run();
  // Runs the loop on a new thread with that name (at most 15 bytes kept).
  void Start(const char* thread_name);
  // Any thread: Run returns once the callback under way, if any, is done.
  void Quit();
  // Whether the calling thread is the one running the loop.
  [[nodiscard]] bool InLoop() const;

  // Any thread: runs `fn` on the loop, after the work posted before it. A
  // post from the loop itself runs before the loop waits again and costs no
  // system call.
  void Post(std::function<void()> fn);

  // Loop thread only, from here on.

  // Runs `fn` once steady time reaches `when` (at once if it has passed).
  // Timers due at the same time run in the order they were set.
  TimerId At(MonoTime when, std::function<void()> fn);
  TimerId After(Duration d, std::function<void()> fn) { return At(AddSaturating(Now(), d), std::move(fn)); }
  // Forgets a timer that has not run; kNoTimer and timers gone change nothing.
  void Cancel(TimerId id);
  // Steady time as the loop's timers read it.
  static MonoTime Now() { return std::chrono::steady_clock::now(); }

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT; level-triggered); `fn` is
  // given what epoll reported. Watching a descriptor again replaces its
  // events and callback. Unwatch before closing the descriptor.
  void Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn);
  void Unwatch(int fd);

  // Wake-ups of the loop so far: epoll_wait calls that returned something.
  [[nodiscard]] uint64_t WakeUps() const { return wake_ups_.load(std::memory_order_relaxed); }

 private:
  void Wake();
  void RunPosted();
  void RunDueTimers();
  void ArmTimerFd();

  const int epoll_fd_;
  const int event_fd_;
  const int timer_fd_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::atomic<uint64_t> wake_ups_{0};

  Mutex posted_mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(posted_mu_);
  // Loop thread only: the batch being run, its room kept from turn to turn.
  std::vector<std::function<void()>> running_;
  // Set while the eventfd holds an unread wake-up: further posts skip the write.
  bool wake_pending_ GUARDED_BY(posted_mu_) = false;

  // Loop thread only.
  std::map<std::pair<MonoTime, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, MonoTime> timer_due_;
  TimerId next_timer_ = 1;
  MonoTime armed_for_ = MonoTime::max();
  // Shared so that a callback may unwatch its own descriptor while it runs.
  std::unordered_map<int, std::shared_ptr<std::function<void(uint32_t)>>> watched_;
};

// The process's loop, started on its thread ("hx-loop") on first use and
// never stopped.
Loop& ProcessLoop();

}  // namespace hx::loop

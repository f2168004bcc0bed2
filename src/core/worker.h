// Threads for the blocking calls of the tasks that live on the event loop.
//
// A loop callback never blocks: a task that needs a blocking call (a request
// to the service API) hands it to the worker, and hears of the outcome
// through whatever the call posts back to the loop. One thread serves while
// the calls come one at a time, which is the usual case, and sleeps while
// there are none. A call given while every thread is busy gets a thread of
// its own (up to a limit), so one slow call never holds up the other tasks';
// such an extra thread ends once it has had nothing to do for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace hx::loop {

class Worker {
 public:
  static constexpr size_t kMaxThreads = 8;
  static constexpr Duration kExtraIdle = std::chrono::seconds(30);

  // The threads, named `name` (at most 15 bytes kept), start with the
  // first calls that need them.
  explicit Worker(std::string name, size_t max_threads = kMaxThreads,
                  Duration extra_idle = kExtraIdle);
  // Runs the jobs already given, then joins the threads.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread: runs `job` on one of the worker's threads; jobs start in the
  // order given. A job must not throw: what it may raise it catches and
  // passes on.
  void Submit(std::function<void()> job);

  // Threads running now, and those of them waiting for a job (for tests
  // and the thread budget).
  [[nodiscard]] size_t Threads();
  [[nodiscard]] size_t IdleThreads();

 private:
  void Run(bool first);
  void ReapLocked() REQUIRES(mu_);

  const std::string name_;
  const size_t max_threads_;
  const Duration extra_idle_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  // Extra threads that have ended, to be joined.
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool quit_ GUARDED_BY(mu_) = false;
};

// The process's worker ("hx-api"), never stopped.
Worker& ProcessWorker();

}  // namespace hx::loop

// A thread for the blocking calls of the tasks that live on the event loop.
//
// A loop callback never blocks: a task that needs a blocking call (a request
// to the service API) hands it to the worker, which runs the calls one at a
// time in the order given and sleeps while it has none. The task hears of
// the outcome through whatever the call posts back to the loop.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace hx::loop {

class Worker {
 public:
  // The thread, named `name` (at most 15 bytes kept), starts with the first job.
  explicit Worker(std::string name);
  // Runs the jobs already given, then joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread: runs `job` on the worker after the jobs given before it. A
  // job must not throw: what it may raise it catches and passes on.
  void Submit(std::function<void()> job);

 private:
  void Run();

  const std::string name_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The process's worker ("hx-api"), never stopped.
Worker& ProcessWorker();

}  // namespace hx::loop

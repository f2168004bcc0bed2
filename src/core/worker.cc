#include "core/worker.h"

#include <algorithm>
#include <utility>

#include "core/thread_name.h"

namespace hx::loop {

Worker::Worker(std::string name, size_t max_threads, Duration extra_idle)
    : name_(std::move(name)), max_threads_(std::max<size_t>(max_threads, 1)), extra_idle_(extra_idle) {}

Worker::~Worker() {
  std::list<std::thread> threads;
  {
    MutexLock lock(mu_);
    quit_ = true;
    cv_.NotifyAll();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void Worker::ReapLocked() {
  for (const std::thread::id id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it has left its loop: only its return is left
    threads_.erase(it);
  }
  ended_.clear();
}

void Worker::Submit(std::function<void()> job) {
  MutexLock lock(mu_);
  ReapLocked();
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.NotifyOne();
    return;
  }
  if (threads_.size() >= max_threads_) return;  // the next free thread takes it
  const bool first = threads_.empty();
  threads_.emplace_back([this, first] { Run(first); });
}

size_t Worker::Threads() {
  MutexLock lock(mu_);
  ReapLocked();
  return threads_.size();
}

size_t Worker::IdleThreads() {
  MutexLock lock(mu_);
  return idle_;
}

void Worker::Run(bool first) {
  NameThisThread(name_);
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      if (jobs_.empty() && !quit_) {
        ++idle_;
        if (first) {
          while (jobs_.empty() && !quit_) cv_.Wait(mu_);
        } else {
          const auto until = std::chrono::steady_clock::now() + extra_idle_;
          while (jobs_.empty() && !quit_ && std::chrono::steady_clock::now() < until) {
            cv_.WaitUntil(mu_, until);
          }
        }
        --idle_;
      }
      if (jobs_.empty()) {
        // Stopping, or an extra thread that had nothing to do for a while.
        if (!quit_) ended_.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Worker& ProcessWorker() {
  static Worker* const worker = new Worker("hx-api");  // never freed: jobs may run until the end
  return *worker;
}

}  // namespace hx::loop

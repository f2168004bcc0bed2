#include "core/worker.h"

#include <utility>

#include "core/thread_name.h"

namespace hx::loop {

Worker::Worker(std::string name) : name_(std::move(name)) {}

Worker::~Worker() {
  {
    MutexLock lock(mu_);
    quit_ = true;
    cv_.NotifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void Worker::Submit(std::function<void()> job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Run(); });
    return;
  }
  cv_.NotifyOne();
}

void Worker::Run() {
  NameThisThread(name_);
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (jobs_.empty() && !quit_) cv_.Wait(mu_);
      if (jobs_.empty()) return;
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

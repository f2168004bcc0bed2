#include "core/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/thread_name.h"

namespace hx::loop {
namespace {

// The loop the calling thread runs, if any: asking costs no system call.
thread_local const Loop* running_here = nullptr;

int Checked(int fd, const char* what) {
  if (fd < 0) throw Panic(std::string("event loop: ") + what + ": " + std::strerror(errno));
  return fd;
}

// Marks the timerfd's and eventfd's entries in epoll's reports.
constexpr uint64_t kEventTag = ~uint64_t{0};
constexpr uint64_t kTimerTag = ~uint64_t{0} - 1;

}  // namespace

Loop::Loop()
    : epoll_fd_(Checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      event_fd_(Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      timer_fd_(Checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK),
                        "timerfd_create")) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kEventTag;
  Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev), "epoll_ctl");
  ev.data.u64 = kTimerTag;
  Checked(::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev), "epoll_ctl");
}

Loop::~Loop() {
  Quit();
  if (thread_.joinable()) thread_.join();
  ::close(timer_fd_);
  ::close(event_fd_);
  ::close(epoll_fd_);
}

void Loop::Start(const char* thread_name) {
  thread_ = std::thread([this, name = std::string(thread_name)] {
    NameThisThread(name);
    Run();
  });
}

void Loop::Quit() {
  quit_.store(true, std::memory_order_release);
  Wake();
}

bool Loop::InLoop() const { return running_here == this; }

void Loop::Wake() {
  {
    MutexLock lock(posted_mu_);
    if (wake_pending_) return;
    wake_pending_ = true;
  }
  const uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  (void)!::write(event_fd_, &one, sizeof one);
}

void Loop::Post(std::function<void()> fn) {
  const bool in_loop = InLoop();
  {
    MutexLock lock(posted_mu_);
    posted_.push_back(std::move(fn));
    // The loop runs its own posts before it waits again.
    if (in_loop || wake_pending_) return;
    wake_pending_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof one);
}

void Loop::RunPosted() {
  // Only what was posted so far: work that posts more runs on the next turn,
  // after the descriptors and timers that became ready meanwhile.
  {
    MutexLock lock(posted_mu_);
    running_.swap(posted_);
  }
  for (auto& fn : running_) {
    if (quit_.load(std::memory_order_acquire)) break;
    fn();
  }
  running_.clear();
}

TimerId Loop::At(MonoTime when, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timer_due_.emplace(id, when);
  return id;
}

void Loop::Cancel(TimerId id) {
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return;
  timers_.erase({it->second, id});
  timer_due_.erase(it);
}

void Loop::RunDueTimers() {
  while (!timers_.empty() && !quit_.load(std::memory_order_acquire)) {
    auto first = timers_.begin();
    if (first->first.first > Now()) return;
    std::function<void()> fn = std::move(first->second);
    timer_due_.erase(first->first.second);
    timers_.erase(first);
    fn();
  }
}

void Loop::ArmTimerFd() {
  const MonoTime want = timers_.empty() ? MonoTime::max() : timers_.begin()->first.first;
  if (want == armed_for_) return;
  armed_for_ = want;
  itimerspec at{};
  if (want != MonoTime::max()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    // Zero would disarm: a time already past is the earliest one.
    at.it_value.tv_sec = ns > 0 ? ns / 1000000000 : 0;
    at.it_value.tv_nsec = ns > 0 ? ns % 1000000000 : 1;
  }
  (void)::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void Loop::Watch(int fd, uint32_t events, std::function<void(uint32_t)> fn) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(fd);
  auto [it, added] = watched_.try_emplace(fd);
  it->second = std::make_shared<std::function<void(uint32_t)>>(std::move(fn));
  if (::epoll_ctl(epoll_fd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
    watched_.erase(it);
    throw Panic(std::string("event loop: watching a descriptor: ") + std::strerror(errno));
  }
}

void Loop::Unwatch(int fd) {
  if (watched_.erase(fd) == 0) return;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::Run() {
  struct Here {
    const Loop* const outer = running_here;
    explicit Here(const Loop* l) { running_here = l; }
    ~Here() { running_here = outer; }
  } here(this);
  std::array<epoll_event, 32> events;
  while (!quit_.load(std::memory_order_acquire)) {
    RunPosted();
    RunDueTimers();
    {
      MutexLock lock(posted_mu_);
      // Posted by the callbacks just run: run them before waiting.
      if (!posted_.empty()) continue;
    }
    if (quit_.load(std::memory_order_acquire)) break;
    ArmTimerFd();
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Panic(std::string("event loop: epoll_wait: ") + std::strerror(errno));
    }
    wake_ups_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < n && !quit_.load(std::memory_order_acquire); ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kEventTag) {
        uint64_t count;
        (void)!::read(event_fd_, &count, sizeof count);
        MutexLock lock(posted_mu_);
        wake_pending_ = false;
      } else if (tag == kTimerTag) {
        // Fired: arming it again, or disarming it, also clears its count,
        // so the expiry need not be read.
        armed_for_ = MonoTime::min();
      } else {
        auto it = watched_.find(static_cast<int>(tag));
        if (it == watched_.end()) continue;  // unwatched by an earlier callback
        std::shared_ptr<std::function<void(uint32_t)>> fn = it->second;
        (*fn)(events[i].events);
      }
    }
  }
}

Loop& ProcessLoop() {
  static Loop* const loop = [] {
    auto* l = new Loop();  // never freed: callers may use it until the process ends
    l->Start("hx-loop");
    return l;
  }();
  return *loop;
}

}  // namespace hx::loop

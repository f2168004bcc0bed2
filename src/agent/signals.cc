#include "agent/signals.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "checkin/send.h"
#include "core/error.h"
#include "core/one_shot.h"
#include "core/stack_trace.h"
#include "core/thread_name.h"
#include "core/wait.h"
#include "log/log.h"

namespace hx::agent {
namespace {

// Process-wide, created on first use and never destroyed: the signal thread
// may use it while static destructors run.
struct SignalState {
  std::once_flag started;
  Mutex mu;
  // Set once, by InstallStandardSignals; runs the shutdown.
  std::function<void(int)>* handle GUARDED_BY(mu) = nullptr;
  bool handling GUARDED_BY(mu) = false;
  // While set and `handle` is not: what a stop signal raises instead.
  EarlyStop* early GUARDED_BY(mu) = nullptr;
  std::function<void()> reopen GUARDED_BY(mu);
};

SignalState& State() {
  static SignalState* state = new SignalState;
  return *state;
}

sigset_t ServedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process as `signo` would have had it not been blocked.
[[noreturn]] void DieOf(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  ::_exit(128 + signo);  // not reached: the default action ends the process
}

}  // namespace

// Called with the state's lock held, so the stop cannot end meanwhile.
void TakeStopSignal(EarlyStop& early, int signo) {
  int none = 0;
  if (early.signo_.compare_exchange_strong(none, signo)) early.stop_.Raise();
}

namespace {

// The signal thread: takes every served signal for the life of the process.
void TakeSignals() {
  NameThisThread("hx-signals");
  const sigset_t set = ServedSignals();
  SignalState& st = State();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGHUP) {
      std::function<void()> reopen;
      {
        MutexLock lock(st.mu);
        reopen = st.reopen;
      }
      if (reopen) {
        try {
          reopen();
        } catch (const std::exception& e) {
          log::Warnln("reopening the log failed:", e.what());
        }
      }
      continue;
    }
    std::function<void(int)>* handle;
    {
      MutexLock lock(st.mu);
      handle = st.handle;
      if (handle == nullptr) {
        if (st.early == nullptr) DieOf(signo);
        TakeStopSignal(*st.early, signo);
        continue;
      }
      if (st.handling) continue;  // only the first signal is ever handled
      st.handling = true;
    }
    // Handling ends the process; the signal thread stays free for SIGHUP.
    try {
      std::thread([handle, signo] {
        NameThisThread("hx-shutdown");
        (*handle)(signo);
      }).detach();
    } catch (const std::system_error&) {
      (*handle)(signo);  // no thread to be had: handle it here
    }
  }
}

// Writes out what stdio holds and ends the process without running static
// destructors under the threads that still work. A thread stuck inside
// stdio holds its stream's lock, so the flush has a second to finish.
void DefaultExit(int code) {
  std::thread([code] {
    RealClock().SleepFor(std::chrono::seconds(1));
    ::_exit(code);
  }).detach();
  std::fflush(nullptr);
  ::_exit(code);
}

// What the handler and its two tasks share; the tasks may outlive the handler.
struct Shutdown {
  OneShot event_done;
  OneShot hook_done;
  // Written by the hook's task before it raises hook_done.
  std::atomic<bool> clean{false};
  std::atomic<bool> hook_failed{false};
  StepMarker marker;
};

// Logs an unexpected failure caught on a shutdown task, at debug level.
void LogPanic(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    log::Debugf("PANIC: {}\n{}", p.what(), p.stack());
  } catch (const std::exception& e) {
    log::Debugf("PANIC: {}\n{}", e.what(), CurrentStackTrace());
  } catch (...) {
    log::Debugf("PANIC: {}\n{}", "unknown exception", CurrentStackTrace());
  }
}

}  // namespace

void BlockStandardSignals() {
  std::call_once(State().started, [] {
    const sigset_t set = ServedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Created after the block, so it inherits it as sigwait requires.
    std::thread(TakeSignals).detach();
  });
}

EarlyStop::EarlyStop() {
  BlockStandardSignals();
  SignalState& st = State();
  MutexLock lock(st.mu);
  if (st.early != nullptr) throw Panic("two early stops registered");
  st.early = this;
  registered_ = true;
}

int EarlyStop::End() {
  if (registered_) {
    SignalState& st = State();
    MutexLock lock(st.mu);
    st.early = nullptr;
    registered_ = false;
  }
  return signo_.load();
}

void SetReopenLog(std::function<void()> reopen) {
  SignalState& st = State();
  MutexLock lock(st.mu);
  st.reopen = std::move(reopen);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return fmt::format("signal {}", signo);
  }
}

void StepMarker::Set(std::string text) {
  auto value = std::make_shared<const std::function<std::string()>>(
      [text = std::move(text)] { return text; });
  MutexLock lock(mu_);
  value_ = std::move(value);
}

void StepMarker::SetDescribed(std::function<std::string()> describe) {
  auto value = std::make_shared<const std::function<std::string()>>(std::move(describe));
  MutexLock lock(mu_);
  value_ = std::move(value);
}

std::string StepMarker::Text() const {
  std::shared_ptr<const std::function<std::string()>> value;
  {
    MutexLock lock(mu_);
    value = value_;
  }
  if (!value || !*value) return "<nil>";
  return (*value)();
}

SignalHandler::SignalHandler(api::Client& client, uint64_t hostID, std::string name,
                             std::string version, ShutdownHook hook, SignalOptions options)
    : client_(client),
      host_(hostID),
      name_(std::move(name)),
      version_(std::move(version)),
      hook_(std::move(hook)),
      options_(std::move(options)) {
  if (!options_.exit) options_.exit = DefaultExit;
  if (!options_.start_task) {
    options_.start_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  if (!options_.send_event) {
    options_.send_event = [client = &client_, host = host_](const std::string& message) {
      checkin::SendShutdownEvent(*client, host, message);
    };
  }
}

void SignalHandler::Handle(int signo) {
  Clock& clock = options_.clock ? *options_.clock : RealClock();
  const MonoTime deadline = AddSaturating(clock.Mono(), options_.bound);
  auto sd = std::make_shared<Shutdown>();

  std::string message =
      fmt::format("{} {} stopped: signal received ({})", name_, version_, SignalName(signo));
  options_.start_task([sd, send = options_.send_event, message = std::move(message)] {
    try {
      send(message);
    } catch (...) {
      LogPanic(std::current_exception());
    }
    sd->event_done.Raise();
  });

  std::string extra;
  if (hook_) {
    options_.start_task([sd, hook = hook_, signo] {
      try {
        sd->clean.store(hook(signo, sd->marker));
      } catch (...) {
        sd->hook_failed.store(true);
        LogPanic(std::current_exception());
      }
      sd->hook_done.Raise();
    });
  }

  std::string event_tag = "[event:timeout]";
  bool hook_seen = !hook_;
  bool event_seen = false;
  while (!(hook_seen && event_seen)) {
    enum { kHook, kEvent, kTimer } got;
    if (!hook_seen && !event_seen) {
      const int i = WaitAny(clock, {&sd->hook_done, &sd->event_done}, deadline);
      got = i == 0 ? kHook : i == 1 ? kEvent : kTimer;
    } else if (!hook_seen) {
      got = WaitAny(clock, {&sd->hook_done}, deadline) == 0 ? kHook : kTimer;
    } else {
      got = WaitAny(clock, {&sd->event_done}, deadline) == 0 ? kEvent : kTimer;
    }
    if (got == kHook) {
      hook_seen = true;
      extra = sd->hook_failed.load() ? "[extra:panic]"
              : sd->clean.load()     ? "[extra:clean]"
                                     : "[extra:dirty]";
    } else if (got == kEvent) {
      event_seen = true;
      event_tag = "[event:sent]";
    } else {
      if (!hook_seen) {
        std::string step;
        try {
          step = sd->marker.Text();
        } catch (...) {
          step = "panic";
        }
        extra = "[extra:timeout:" + step + "]";
      }
      break;
    }
  }

  log::Println(name_, "version", version_, "exiting on", SignalName(signo), event_tag, extra);
  options_.exit(0);
}

void InstallStandardSignals(api::Client& client, uint64_t hostID, const std::string& name,
                            const std::string& version, ShutdownHook hook, SignalOptions options) {
  BlockStandardSignals();
  SignalState& st = State();
  std::function<void()> installed = std::move(options.on_installed);
  {
    MutexLock lock(st.mu);
    if (st.handle != nullptr) throw Panic("HandleStandardSignals called twice");
    // Both live as long as the process: the shutdown may run until it ends.
    auto* handler =
        new SignalHandler(client, hostID, name, version, std::move(hook), std::move(options));
    st.handle = new std::function<void(int)>([handler](int signo) { handler->Handle(signo); });
  }
  if (installed) installed();
}

void HandleStandardSignals(api::Client& client, uint64_t hostID, const std::string& name,
                           const std::string& version, ShutdownHook hook, SignalOptions options) {
  InstallStandardSignals(client, hostID, name, version, std::move(hook), std::move(options));
  OneShot never;
  for (;;) never.Wait();
}

}  // namespace hx::agent

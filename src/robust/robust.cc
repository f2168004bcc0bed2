/*
 * Runs a task again after each exception until it returns, and ends the process when failures stay
 * too frequent for too long. Run turns the time between failures into a rate, smooths it with a
 * moving average and compares it with the limit. TaskRunner puts Run on a thread, while FatalExit
 * and CatchPanic end the process with a status code.
 */
#include "robust/robust.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "core/error.h"
#include "core/stack_trace.h"
#include "gofmt/gofmt.h"
#include "robust/ewma.h"

namespace hx::robust {
namespace {

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The failure value and where it was raised (or caught, for exceptions that
// carry no stack of their own).
struct Caught {
  std::string value;
  std::string stack;
};

Caught Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return {p.what(), p.stack()};
  } catch (const std::exception& x) {
    return {x.what(), CurrentStackTrace(2)};
  } catch (...) {
    return {"unknown exception", CurrentStackTrace(2)};
  }
}

[[noreturn]] void GiveUp(const std::string& text) {
  std::string out = "panic: " + text + "\n\n" + CurrentStackTrace(1);
  (void)FdWriter(2).Write(out);
  std::_Exit(2);
}

}  // namespace

int Run(const std::function<void()>& body, std::optional<RunOptions> options, Clock& clock) {
  RunOptions o;
  o.RateLimit = 1.0;
  o.Timeout = std::chrono::seconds(1);
  if (options) {
    o = *options;
    if (o.RateLimit == 0) o.RateLimit = 1.0;
    if (o.Timeout == Duration(0)) o.Timeout = std::chrono::seconds(1);
    if (!o.Logger) {
      o.Logger = [](const std::string& s) { log::StandardLineWriter()->Write(s); };
    }
  }
  // The default time-out of 1 s gives decay 2 / (1 + 1) = 1, so after the ten warm-up samples only
  // the latest one counts.
  auto average = NewMovingAverage(Seconds(o.Timeout));
  MonoTime last_failure = clock.Mono();
  int failures = 0;
  bool within_limit = true;
  bool within_timeout = true;
  MonoTime exceeded_since{};
  WallTime exceeded_since_wall{};

  for (;;) {
    std::exception_ptr failure;
    try {
      body();
      return failures;
    } catch (...) {
      failure = std::current_exception();
    }
    ++failures;
    MonoTime now = clock.Mono();
    double elapsed = Seconds(now - last_failure);
    // Failures at the same clock reading have no finite rate, so they are counted but leave the
    // average alone. Failures 0.5 s apart give a sample of 2 per second.
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      if (average->Value() > o.RateLimit) {
        // Only the crossing sets the start, so later failures are measured from it; falling back
        // to the limit starts over.
        if (within_limit) {
          exceeded_since = now;
          exceeded_since_wall = clock.Now();
        }
        // The time-out may be as long as the type allows: no overflow.
        within_timeout = now < AddSaturating(exceeded_since, o.Timeout);
        within_limit = false;
      } else {
        within_limit = true;
      }
    }
    // Taken before the pause, so RetryDelay is part of the next interval: a 2 s delay keeps
    // samples near or below 0.5 per second.
    last_failure = now;
    if (!within_limit && !within_timeout) {
      GiveUp(fmt::format("giving up after {} errors at {}/sec since {}", failures,
                         gofmt::Fixed2(average->Value()), gofmt::Time(exceeded_since_wall)));
    }
    if (o.PrintStack) {
      Caught c = Describe(failure);
      o.Logger(fmt::format("[robustly] {}\n{}", c.value, c.stack));
    }
    if (o.RetryDelay > Duration(0)) clock.SleepFor(o.RetryDelay);
  }
}

RunOptions TaskRunner::AgentOptions(double rate, Duration timeout) {
  RunOptions o;
  o.RateLimit = rate;
  o.Timeout = timeout;
  o.PrintStack = true;
  o.Logger = [](const std::string& s) { log::Warnln(s); };
  return o;
}

std::thread TaskRunner::GoRobust(std::function<void()> body) const {
  // The thread owns its options and body and may outlive the TaskRunner, but the clock is held by
  // reference and must last as long as the thread.
  return std::thread([o = options_, &clock = clock_, body = std::move(body)] { Run(body, o, clock); });
}

void FatalExit(int code, const std::string& text, const std::source_location& where,
               Clock& clock) {
  // Started before the write, which may block. It is detached because _Exit normally ends the
  // process while it still sleeps.
  std::thread([code, &clock] {
    clock.SleepFor(std::chrono::seconds(5));
    std::_Exit(code);
  }).detach();
  if (log::GetLevel() != log::kDisabled) {
    log::GetOutput()->Write(fmt::format("[FATAL] pid[{}] {}", ::getpid(), text), where);
  }
  std::_Exit(code);
}

void CatchPanic(const std::string& value, const std::string& stack) {
  FatalExit(125, log::JoinLn("PANIC:", value, stack), std::source_location::current());
}

}  // namespace hx::robust

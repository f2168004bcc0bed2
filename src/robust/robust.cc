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

FailureRule::FailureRule(std::optional<RunOptions> options, Clock& clock) : clock_(clock) {
  o_.RateLimit = 1.0;
  o_.Timeout = std::chrono::seconds(1);
  if (options) {
    o_ = *options;
    if (o_.RateLimit == 0) o_.RateLimit = 1.0;
    if (o_.Timeout == Duration(0)) o_.Timeout = std::chrono::seconds(1);
    if (!o_.Logger) {
      o_.Logger = [](const std::string& s) { log::StandardLineWriter()->Write(s); };
    }
  }
  average_ = NewMovingAverage(Seconds(o_.Timeout));
  last_failure_ = clock_.Mono();
}

FailureRule::~FailureRule() = default;

void FailureRule::Failed(std::exception_ptr failure) {
  ++failures_;
  MonoTime now = clock_.Mono();
  double elapsed = Seconds(now - last_failure_);
  if (elapsed > 0) {
    average_->Add(1 / elapsed);
    if (average_->Value() > o_.RateLimit) {
      if (within_limit_) {
        exceeded_since_ = now;
        exceeded_since_wall_ = clock_.Now();
      }
      // The time-out may be as long as the type allows: no overflow.
      within_timeout_ = now < AddSaturating(exceeded_since_, o_.Timeout);
      within_limit_ = false;
    } else {
      within_limit_ = true;
    }
  }
  last_failure_ = now;
  if (!within_limit_ && !within_timeout_) {
    GiveUp(fmt::format("giving up after {} errors at {}/sec since {}", failures_,
                       gofmt::Fixed2(average_->Value()), gofmt::Time(exceeded_since_wall_)));
  }
  if (o_.PrintStack) {
    Caught c = Describe(failure);
    o_.Logger(fmt::format("[robustly] {}\n{}", c.value, c.stack));
  }
}

int Run(const std::function<void()>& body, std::optional<RunOptions> options, Clock& clock) {
  FailureRule rule(std::move(options), clock);
  for (;;) {
    try {
      body();
      return rule.failures();
    } catch (...) {
      rule.Failed(std::current_exception());
    }
    if (rule.options().RetryDelay > Duration(0)) clock.SleepFor(rule.options().RetryDelay);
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

// Running tasks robustly, and the agent's fatal exits.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include "core/clock.h"
#include "log/log.h"

namespace hx::robust {

// How a run treats unexpected failures of its body.
struct RunOptions {
  // Highest tolerated average failure rate, per second; 0 reads as 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before the run gives up; also
  // the age of the moving average. 0 reads as one second.
  Duration Timeout{0};
  // Pause after each caught failure; 0 or less: none.
  Duration RetryDelay{0};
  // Report each caught failure with its stack through Logger.
  bool PrintStack = false;
  // Where failure reports go; empty: the standard line writer.
  std::function<void(const std::string&)> Logger;
};

// Runs `body` until it returns normally and gives the number of unexpected
// failures (exceptions) caught meanwhile, running it again after each. When
// the failure rate stays above the limit for longer than the time-out it ends
// the process with status 2 and "giving up after N errors at R/sec since T".
// Holds no locks; called on the thread it protects.
int Run(const std::function<void()>& body, std::optional<RunOptions> options = std::nullopt,
        Clock& clock = RealClock());

// The failure-rate rule of Run, for tasks whose failures are caught elsewhere
// (a task on the event loop): counts each failure, ends the process with
// status 2 and "giving up after ..." when the rate stays above the limit for
// longer than the time-out, and otherwise reports the failure as Run does.
class MovingAverage;

class FailureRule {
 public:
  explicit FailureRule(std::optional<RunOptions> options = std::nullopt, Clock& clock = RealClock());
  ~FailureRule();
  FailureRule(const FailureRule&) = delete;
  FailureRule& operator=(const FailureRule&) = delete;

  // Records the failure `e`, just caught; returns only when the run goes on.
  void Failed(std::exception_ptr e);
  // Failures recorded so far.
  [[nodiscard]] int failures() const { return failures_; }
  // The options in force, the defaults filled in.
  [[nodiscard]] const RunOptions& options() const { return o_; }

 private:
  RunOptions o_;
  Clock& clock_;
  std::unique_ptr<MovingAverage> average_;
  MonoTime last_failure_;
  int failures_ = 0;
  bool within_limit_ = true;
  bool within_timeout_ = true;
  MonoTime exceeded_since_{};
  WallTime exceeded_since_wall_{};
};

// Starts tasks under Run with the agent's options, fixed before the first task.
class TaskRunner {
 public:
  explicit TaskRunner(RunOptions options, Clock& clock = RealClock())
      : options_(std::move(options)), clock_(clock) {}

  // The agent's options: rate and time-out as given, no pause, stacks
  // printed, reports as warning lines.
  static RunOptions AgentOptions(double rate, Duration timeout);

  // Starts `body` on a new thread under Run. The caller joins or detaches it.
  [[nodiscard]] std::thread GoRobust(std::function<void()> body) const;

  const RunOptions& options() const { return options_; }
  Clock& clock() const { return clock_; }

 private:
  const RunOptions options_;
  Clock& clock_;
};

// Writes `text` as a fatal line ("[FATAL] pid[N] text", with the caller's
// position when positions are shown; nothing at level DISABLED) and ends the
// process with `code`. A watchdog ends it with the same code after 5 s if
// writing hangs.
[[noreturn]] void FatalExit(int code, const std::string& text, const std::source_location& where,
                            Clock& clock = RealClock());

// The exit code of a fatal exit, with the caller's position.
struct ExitCode {
  ExitCode(int c, std::source_location w = std::source_location::current()) : code(c), where(w) {}
  int code;
  std::source_location where;
};

// The operands joined with spaces and a final newline, as a fatal line.
template <class... Args>
[[noreturn]] void Fatalln(ExitCode code, const Args&... args) {
  FatalExit(code.code, log::JoinLn(args...), code.where);
}

template <class... Args>
[[noreturn]] void Fatalf(int code, std::type_identity_t<log::internal::Fmt<Args...>> f,
                         Args&&... args) {
  FatalExit(code, fmt::format(f.str, std::forward<Args>(args)...), f.where);
}

// The entry's last resort for an unexpected failure with `value`: writes
// "PANIC: <value> <stack>" as a fatal line and exits with code 125.
[[noreturn]] void CatchPanic(const std::string& value, const std::string& stack);

}  // namespace hx::robust

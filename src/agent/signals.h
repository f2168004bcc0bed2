// Signals and the orderly shutdown of the agent.
//
// SIGINT and SIGTERM both stop the agent: on the first of them the shutdown
// event is sent and the entry's shutdown hook runs, side by side, for at most
// 5.5 s; one line then says how far each got and the process exits with 0.
//
// Every signal the agent serves is blocked in every thread and taken by one
// thread with sigwait(2). That is why BlockStandardSignals must be the first
// thing main does, before any thread exists: threads inherit the signal mask
// of the thread that creates them. (So do programs started with exec: a
// child that needs these signals must unblock them.)
//
//   int main(int argc, char** argv) {
//     hx::agent::BlockStandardSignals();
//     ...
//     hx::agent::SetReopenLog([] { /* reopen the log file */ });
//     std::thread([&] {
//       hx::agent::HandleStandardSignals(client, host, name, version, hook);
//     }).detach();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/client.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/one_shot.h"

namespace hx::agent {

// How long the shutdown may take from the signal to the exit.
inline constexpr Duration kShutdownBound = std::chrono::milliseconds(5500);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it creates later), ignores SIGPIPE and starts the thread that takes
// the blocked signals. Until HandleStandardSignals is installed, SIGINT and
// SIGTERM end the process at once with the signal's usual status, as if they
// were not blocked (unless an EarlyStop takes them); SIGHUP is ignored until
// a reopen callback is set. Later calls do nothing.
void BlockStandardSignals();

// What SIGHUP does from now on: `reopen` runs on the signal thread (the
// convention of log rotation: reopen the log file by its name). An empty
// function makes SIGHUP do nothing again.
void SetReopenLog(std::function<void()> reopen);

// A signal's name as texts show it: "interrupt", "terminated", "hangup",
// else "signal <n>".
std::string SignalName(int signo);

// The step the shutdown hook is waiting on, printed when the hook does not
// finish in time. Empty at first ("<nil>"); the hook's thread sets it, the
// handler's thread reads it; either sees a whole value.
class StepMarker {
 public:
  // A fixed text.
  void Set(std::string text);
  // An object, shown by `describe`, called only when the marker is printed
  // (on the handler's thread, concurrently with the hook). A describe that
  // throws is shown as "panic".
  void SetDescribed(std::function<std::string()> describe);
  // The marker's textual form; throws what the describing function throws.
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<const std::function<std::string()>> value_ GUARDED_BY(mu_);
};

// The entry's shutdown hook: given the signal and the step marker, gives true
// when it completed its steps. May be empty (no hook).
using ShutdownHook = std::function<bool(int signo, StepMarker& marker)>;

struct SignalOptions {
  // Times the bound; null: the real clock.
  Clock* clock = nullptr;
  Duration bound = kShutdownBound;
  // Ends the process; empty: write out stdio buffers (for at most a
  // second), then _exit(code): no static destructors run under threads that
  // are still working. The log needs no flush: it writes each line at once.
  std::function<void(int code)> exit;
  // Sends the shutdown event with the given message and returns when the
  // send has; empty: checkin::SendShutdownEvent through the client.
  std::function<void(const std::string& message)> send_event;
  // Starts each of the two shutdown tasks (the event's first, then the
  // hook's); empty: each on a detached thread.
  std::function<void(std::function<void()> task)> start_task;
  // Called by HandleStandardSignals once it takes the signals over, before
  // it waits for one (a probe of the tests says "ready" here).
  std::function<void()> on_installed;
};

// Serves one shutdown. Built by HandleStandardSignals; tests build one to run
// Handle on their own thread with a fake clock and a fake exit.
class SignalHandler {
 public:
  // `client` is used only by the default send_event and must outlive the
  // handler's event task.
  SignalHandler(api::Client& client, uint64_t hostID, std::string name, std::string version,
                ShutdownHook hook, SignalOptions options = {});

  // The shutdown for `signo`: the event and the hook on tasks of their own,
  // at most `bound` of waiting, the last line, exit with code 0. Returns only
  // when the exit does (a test's). The tasks keep what they use alive, so
  // they may outlive the handler.
  void Handle(int signo);

 private:
  api::Client& client_;
  const uint64_t host_;
  const std::string name_;
  const std::string version_;
  const ShutdownHook hook_;
  SignalOptions options_;
};

// A stop asked for before the handler is installed, while the process still
// waits on something it can give up (the first fetch of its configuration).
// While one is registered, the first SIGINT or SIGTERM before
// InstallStandardSignals raises stop() instead of ending the process with
// the signal's default; later ones do nothing more. One at a time per
// process; registering starts the signal thread if BlockStandardSignals has
// not. Once ended (or destroyed), such a signal ends the process at once
// again, as before.
class EarlyStop {
 public:
  EarlyStop();
  ~EarlyStop() { End(); }
  EarlyStop(const EarlyStop&) = delete;
  EarlyStop& operator=(const EarlyStop&) = delete;

  // Raised by the first stop signal.
  OneShot& stop() { return stop_; }
  // Unregisters; gives the signal that raised stop(), 0 if none did. No
  // signal falls between: one that came before is given here, one after
  // ends the process. Later calls give the same.
  int End();

 private:
  friend void TakeStopSignal(EarlyStop& early, int signo);
  OneShot stop_;
  std::atomic<int> signo_{0};
  bool registered_ = false;
};

// Installs the handler and serves SIGINT and SIGTERM for the rest of the
// process's life: the first one runs the shutdown (SignalHandler::Handle) on
// a thread started for it, later ones start nothing; until then no thread
// waits for the handler. Returns once installed. A second call in the same
// process is a programming error: it throws Panic("HandleStandardSignals
// called twice"). Starts the signal thread if BlockStandardSignals has not,
// but only threads created after that call have the signals blocked.
void InstallStandardSignals(api::Client& client, uint64_t hostID, const std::string& name,
                            const std::string& version, ShutdownHook hook,
                            SignalOptions options = {});

// InstallStandardSignals, then blocks for good (on a thread of its own, a
// second call's Panic ends the process).
[[noreturn]] void HandleStandardSignals(api::Client& client, uint64_t hostID,
                                        const std::string& name, const std::string& version,
                                        ShutdownHook hook, SignalOptions options = {});

}  // namespace hx::agent

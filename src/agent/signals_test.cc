/*
 * Tests the shutdown on two levels. In-process runs call SignalHandler::Handle on a thread of
 * their own with a fake clock and an exit that only records its code, then compare the end of the
 * final log line. Whole-process runs spawn a probe program, send it real signals, and judge it by
 * its output lines, its standard error and its wait status. Both kinds first wait for a sign that
 * the other side has got far enough, a OneShot or a printed line, and only then move the clock or
 * send the next signal; without that order the outcomes would depend on thread timing.
 */
#include "agent/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "fake_api_peer.h"
#include "log_capture.h"

extern char** environ;

namespace hx::agent {
namespace {

using hx::testing::Eventually;
using hx::testing::LogCapture;

constexpr char kFinal[] = "[INFO] du-ze-reraror version 1.7.902 exiting on ";

// ---- The handler in this process, timed by a fake clock ----

// One shutdown run on a thread of its own. Its tasks run on threads the
// test joins, and say when they are over; the exit only records its code.
class InProcess {
 public:
  // The values index over_ and so must follow the order in which Handle starts its tasks: the
  // event's first, then the hook's.
  enum Task { kEvent = 0, kHook = 1 };

  InProcess(ShutdownHook hook, std::function<void(const std::string&)> send_event)
      : client_("token") {
    SignalOptions o;
    o.clock = &clock_;
    // Returns instead of ending the process, which lets Handle return and its thread be joined.
    // The code is stored before the raise, so whoever sees exited_ raised also sees the code.
    o.exit = [this](int code) {
      code_ = code;
      exited_.Raise();
    };
    o.send_event = std::move(send_event);
    // The count of tasks so far picks the slot: 0 for the first task (kEvent), 1 for the second
    // (kHook). The slot is raised only after the task's function has returned, which is what
    // AwaitTask relies on.
    o.start_task = [this](std::function<void()> task) {
      MutexLock lock(mu_);
      OneShot* over = &over_[tasks_.size()];
      tasks_.emplace_back([task = std::move(task), over] {
        task();
        over->Raise();
      });
    };
    handler_ = std::make_unique<SignalHandler>(client_, 7, "du-ze-reraror", "1.7.902",
                                               std::move(hook), std::move(o));
  }
  // Whatever a task waits on must have been let go by now.
  ~InProcess() {
    // Finish has usually joined this thread already. It goes first because it is the one that adds
    // to tasks_; the tasks follow while the members they use still exist.
    if (thread_.joinable()) thread_.join();
    MutexLock lock(mu_);
    for (std::thread& t : tasks_) t.join();
  }

  // Call once per object: assigning to a thread that is still joinable ends the program.
  void Start(int signo) {
    thread_ = std::thread([this, signo] { handler_->Handle(signo); });
  }
  // Returns once the task has ended (and the handler can see that it has).
  void AwaitTask(Task t) { over_[t].Wait(); }
  // The final line, once the handler has exited.
  std::string Finish() {
    // Handle returns only after the exit function has, so past this join both the code and the
    // final line are in place.
    thread_.join();
    EXPECT_EQ(code_.load(), 0);
    for (const std::string& line : log_.Lines()) {
      // sizeof counts the terminating zero, hence the - 1. A line ending in "exiting on terminated
      // [event:sent] " gives "terminated [event:sent] ", trailing space included.
      if (line.starts_with(kFinal)) return line.substr(sizeof kFinal - 1);
    }
    return "(no final line)";
  }

  FakeClock clock_;
  OneShot exited_;
  // Captures down to debug level, since the report of a hook's panic is a [DEBUG] line.
  LogCapture log_{log::kDebug};

 private:
  api::Client client_;
  std::unique_ptr<SignalHandler> handler_;
  std::thread thread_;
  // Starts at -1 so that an exit that was never called cannot pass for code 0.
  std::atomic<int> code_{-1};
  OneShot over_[2];
  Mutex mu_;
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);
};

void Sent(const std::string&) {}

TEST(SignalHandler, OutcomesOfHookAndEventThatReturn) {
  struct Case {
    const char* name;
    ShutdownHook hook;
    const char* tail;
  };
  // Without a hook the line has no [extra:...] part but keeps the space before it, so that tail
  // ends in a blank.
  const std::vector<Case> cases = {
      {"clean", [](int, StepMarker&) { return true; }, "terminated [event:sent] [extra:clean]"},
      {"dirty", [](int, StepMarker&) { return false; }, "terminated [event:sent] [extra:dirty]"},
      {"panic", [](int, StepMarker&) -> bool { throw Panic("boom"); },
       "terminated [event:sent] [extra:panic]"},
      {"no hook", nullptr, "terminated [event:sent] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    // The fake clock is never advanced in this test: Handle has to finish because both tasks
    // ended, not because the bound was reached. `message` is declared before `run` and so outlives
    // the event task that writes it.
    InProcess run(c.hook, [&](const std::string& m) { message = m; });
    run.Start(SIGTERM);
    EXPECT_EQ(run.Finish(), c.tail);
    EXPECT_EQ(message, "du-ze-reraror 1.7.902 stopped: signal received (terminated)");
    if (std::string(c.name) == "panic") {
      const auto lines = run.log_.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[DEBUG] PANIC: boom\n");
      })) << run.log_.Text();
    }
  }
}

TEST(SignalHandler, StuckHookIsReportedByItsStepAfterFiveAndAHalfSeconds) {
  // Declared before `run`, so they are destroyed after it: the hook still uses them until the
  // destructor of `run` has joined its thread.
  OneShot marked, release;
  InProcess run(
      [&](int signo, StepMarker& marker) {
        EXPECT_EQ(signo, SIGINT);
        marker.Set("sendToAggrExited");
        marked.Raise();
        release.Wait();
        return true;
      },
      Sent);
  run.Start(SIGINT);
  // The event must be over and the marker set before time moves; otherwise the line could show an
  // event timeout or a marker without its text.
  run.AwaitTask(InProcess::kEvent);
  marked.Wait();
  // Time moves only once the handler is waiting on the clock, so the whole advance counts against
  // its bound.
  run.clock_.AwaitWaiters(1);
  // Stops one nanosecond short of the bound. The 50 ms of real time that follow give a premature
  // exit the chance to show itself; the last nanosecond then has to bring the exit.
  run.clock_.Advance(std::chrono::milliseconds(5500) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(run.exited_.WaitFor(RealClock(), std::chrono::milliseconds(50)));
  run.clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(run.Finish(), "interrupt [event:sent] [extra:timeout:sendToAggrExited]");
  // Comes after Finish, so the hook is still stuck when the line is written, and before `run` is
  // destroyed, whose destructor would otherwise wait for the hook forever.
  release.Raise();
}

TEST(SignalHandler, UnfinishedWorkAtTheBound) {
  struct Case {
    const char* name;
    std::function<void(StepMarker&)> mark;  // null: the event is the one that hangs
    const char* tail;
  };
  const std::vector<Case> cases = {
      {"event hangs", nullptr, "[event:timeout] [extra:clean]"},
      {"marker never set", [](StepMarker&) {}, "[event:sent] [extra:timeout:<nil>]"},
      {"marker's text fails",
       [](StepMarker& m) { m.SetDescribed([]() -> std::string { throw Panic("no text"); }); },
       "[event:sent] [extra:timeout:panic]"},
      {"marker describes an object",
       [](StepMarker& m) { m.SetDescribed([] { return std::string("ticker(1s)"); }); },
       "[event:sent] [extra:timeout:ticker(1s)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot marked, release;
    ShutdownHook hook = [](int, StepMarker&) { return true; };
    std::function<void(const std::string&)> send = Sent;
    // Exactly one of the two tasks hangs in each case: the hook when there is a mark function,
    // else the event. The other returns at once, so its outcome is fixed before the clock moves.
    if (c.mark) {
      hook = [&](int, StepMarker& m) {
        c.mark(m);
        marked.Raise();
        release.Wait();
        return true;
      };
    } else {
      send = [&](const std::string&) { release.Wait(); };
    }
    InProcess run(hook, send);
    run.Start(SIGTERM);
    // Waits for the task that does end; for a hanging hook also until its mark function has run,
    // as the marker's text is part of the expected tail.
    if (c.mark) {
      run.AwaitTask(InProcess::kEvent);
      marked.Wait();
    } else {
      run.AwaitTask(InProcess::kHook);
    }
    run.clock_.AwaitWaiters(1);
    run.clock_.Advance(kShutdownBound);
    EXPECT_EQ(run.Finish(), std::string("terminated ") + c.tail);
    release.Raise();
  }
}

// ---- Whole processes: the probe ----

// The probe started with pipes to its standard streams.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    // The bitwise | makes all three calls run, and the result is 0 only if each succeeded.
    // O_CLOEXEC keeps the pipes' original descriptors out of the child; the copies made by dup2 at
    // 0, 1 and 2 stay open in it.
    EXPECT_EQ(pipe2(in, O_CLOEXEC) | pipe2(out, O_CLOEXEC) | pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Must precede the loop below: argv holds pointers into the strings of `args`, which an
    // insertion would move.
    args.insert(args.begin(), HX_SUPPORT_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept a write end open, reading that pipe would
    // never reach its end, and Line and Wait would block after the child is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
    err_ = err[0];
  }
  ~Probe() {
    // Wait sets pid_ to -1 once the child is reaped. The check matters because kill(-1, ...)
    // addresses every process the caller may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    fclose(out_);
    close(err_);
  }

  // The next line of standard output, without its newline ("" at its end).
  std::string Line() {
    char buf[512];
    if (!fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Only for use before Wait, while pid_ still names the child.
  void Send(int signo) { kill(pid_, signo); }
  // Adds no newline; the caller supplies it, as in "go\n".
  void Tell(const std::string& line) { (void)!write(in_, line.data(), line.size()); }
  // True once no signal waits for the process's signal thread.
  bool NothingPending() {
    // Reads Linux's /proc. A pending SIGTERM (15) sets bit 14 and shows as 0000000000004000,
    // giving false. An unreadable file also gives false, so a caller that polls keeps trying.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string l; std::getline(status, l);) {
      // "ShdPnd:\t0000000000000000": the mask of signals sent to the process
      if (l.starts_with("ShdPnd:")) return std::stoull(l.substr(7), nullptr, 16) == 0;
    }
    return false;
  }
  // Waits for the end; gives the wait status, and the standard error.
  int Wait(std::string* err) {
    char buf[4096];
    // Reads to the end of the stream before waitpid: a child blocked on a full pipe would never
    // exit. The text is appended to what `err` already holds.
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err->append(buf, n);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  int err_ = -1;
};

// Counts occurrences that do not overlap: "aa" is found once in "aaa". `what` must not be empty,
// or the search position would never advance.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(StandardSignals, TermSendsTheEventRunsTheHookAndExitsZero) {
  hx::testing::FakeApiPeer api;
  ASSERT_GT(api.port(), 0) << api.first_line();
  Probe p({"signals", "clean", "5500", api.BaseURI()});
  ASSERT_EQ(p.Line(), "READY");
  p.Send(SIGHUP);
  // Waiting for the callback's line before SIGTERM keeps the exit from overtaking it; it also
  // shows that SIGHUP does not stop the process.
  EXPECT_EQ(p.Line(), "REOPEN");
  p.Send(SIGTERM);
  std::string err;
  const int status = p.Wait(&err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(err.find("du-ze-reraror version 1.7.902 exiting on terminated [event:sent] "
                     "[extra:clean]\n"),
            std::string::npos)
      << err;
  // Counted after the process has ended, so no later request can be missed. Requests to other
  // paths are ignored.
  int events = 0;
  for (const auto& r : api.Requests()) {
    if (r.method == "POST" && r.path == "/api/v2/events") {
      ++events;
      EXPECT_NE(r.body.find("\"Agent Shutdown\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("du-ze-reraror 1.7.902 stopped: signal received (terminated)"),
                std::string::npos)
          << r.body;
    }
  }
  EXPECT_EQ(events, 1);
}

TEST(StandardSignals, SignalBeforeInstallKillsWithThatSignal) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(SignalName(signo));
    Probe p({"early"});
    ASSERT_EQ(p.Line(), "READY");
    p.Send(signo);
    std::string err;
    const int status = p.Wait(&err);
    // The process must have died of the signal itself, which the wait status tells apart from an
    // exit with a code.
    ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << err;
    EXPECT_EQ(WTERMSIG(status), signo);
  }
}

// While an early stop is registered a stop signal raises it instead of
// killing; once it has ended, the next one kills as before.
TEST(StandardSignals, AnEarlyStopTakesTheSignalUntilItEnds) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(SignalName(signo));
    Probe p({"early-stop"});
    ASSERT_EQ(p.Line(), "READY");
    p.Send(signo);
    EXPECT_EQ(p.Line(), "STOPPED " + SignalName(signo));
    // Sent before this line, the second signal could still find the early stop registered and be
    // absorbed.
    ASSERT_EQ(p.Line(), "ENDED");
    // SIGTERM in both rounds: in the SIGINT round, the status then proves that the second signal
    // killed the process, not the first.
    p.Send(SIGTERM);
    std::string err;
    const int status = p.Wait(&err);
    ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << err;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

TEST(StandardSignals, SecondSignalDuringShutdownStartsNothing) {
  Probe p({"signals", "wait", "5500", "-"});
  ASSERT_EQ(p.Line(), "READY");
  p.Send(SIGINT);
  ASSERT_EQ(p.Line(), "HOOK");
  p.Send(SIGTERM);
  p.Send(SIGINT);
  // Both later signals must have been taken while the hook is still held. If the hook were let go
  // earlier, the process could exit before it saw them, and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return p.NothingPending(); }));
  p.Tell("go\n");
  EXPECT_EQ(p.Line(), "");  // no second "HOOK"
  std::string err;
  const int status = p.Wait(&err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Count(err, "exiting on"), 1) << err;
  // The line names SIGINT, the signal that started the shutdown, although SIGTERM came during it.
  EXPECT_NE(err.find("exiting on interrupt [event:sent] [extra:clean]\n"), std::string::npos)
      << err;
}

// Runs on real time and never tells the probe to go on: the exit has to come with the hook
// unfinished, and still with code 0.
TEST(StandardSignals, StuckHookStillExitsZeroAtTheBound) {
  Probe p({"signals", "stuck", "2000", "-"});
  ASSERT_EQ(p.Line(), "READY");
  p.Send(SIGTERM);
  std::string err;
  const int status = p.Wait(&err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(err.find("exiting on terminated [event:sent] [extra:timeout:sendToAggrExited]\n"),
            std::string::npos)
      << err;
}

TEST(StandardSignals, InstallingTwiceIsAProgrammingError) {
  Probe p({"twice"});
  // No signal is sent here; the probe reports the panic and ends by itself, with a status distinct
  // from the 0 of a shutdown.
  EXPECT_EQ(p.Line(), "PANIC HandleStandardSignals called twice");
  std::string err;
  const int status = p.Wait(&err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace hx::agent

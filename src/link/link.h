// Agent links: a long-lived local connection between two agents of one host,
// over which a list of handlers runs.
//
// One side is active (it dials the other), the other passive (it listens and
// takes each connection the peer makes). The link connects, reconnects after
// failures, lets a newer connection of the peer pre-empt the older one,
// restarts handlers and ends in order on request.
//
// Reading a byte stream per connection on the passive side:
//
//   link::AgentLink l = link::ConnectAgents(
//       "/var/run/halvex/du-ze-reraror_123", "connectToSniffer", /*active=*/false,
//       runner, {[&](link::PipeConn& conn, OneShot& stop) {
//         char buf[4096];
//         while (auto n = conn.Read(buf)) Consume(std::string_view(buf, *n));
//         return link::CommFuncRestart;  // wait for the peer's next connection
//       }},
//       {.checkins = &table});
//   ...
//   l.Close();  // at shutdown
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "core/clock.h"
#include "core/one_shot.h"
#include "link/pipe.h"

namespace hx::link {

// What a handler's return does to the link.
using CommFuncExitcode = uint8_t;
// The connection is closed; the handler runs again on the next connection.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// The handler is dropped; the connection stays open for the others. The
// link ends when no handler is left.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// (And any other value.) The connection is closed and the whole link ends.
inline constexpr CommFuncExitcode CommFuncExit = 2;

// A handler: runs on a thread of its own with the link's current connection
// and that connection's stop signal, raised when the handler must stop (the
// connection is closed then too, so a blocked read or write fails). The
// link keeps both alive until the handler returns. An exception that escapes
// a handler is logged as a warning and counts as CommFuncRestart.
using CommFunc = std::function<CommFuncExitcode(PipeConn& conn, OneShot& stop)>;

// A boolean that many threads read and set.
class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : word_(initial ? 1 : 0) {}
  bool Get() const { return word_.load(std::memory_order_acquire) != 0; }
  // Gives the value before.
  bool Set(bool value) { return word_.exchange(value ? 1 : 0, std::memory_order_acq_rel) != 0; }

 private:
  std::atomic<uint32_t> word_;
};

// Starts a function of no arguments in the background; must start it
// exactly once.
using Runner = std::function<void(std::function<void()>)>;

// The caller's side of a link.
struct AgentLink {
  // Raise to end the link (at most once is needed; more is harmless).
  std::shared_ptr<OneShot> exitRequest;
  // Raised once the link has ended: every handler has returned, every
  // connection and the listener are closed, and the link's check-in says
  // "Exited". Nothing of the link touches the LinkEnv's objects afterwards.
  std::shared_ptr<OneShot> exitCompleted;

  // Raises exitRequest and waits for exitCompleted.
  void Close() const {
    exitRequest->Raise();
    exitCompleted->Wait();
  }
};

// What a link uses besides its arguments; all must outlive exitCompleted.
struct LinkEnv {
  // Where the link's check-ins go; none when null.
  checkin::Table* checkins = nullptr;
  // For the dial time-out, the pauses after failures and the deadlines of
  // the connections.
  Clock* clock = &RealClock();
  // The fatal exit for an unusable link name, a run directory that cannot
  // be made and a listener that cannot be opened; empty: log the text as a
  // fatal line and end the process with `code` (robust::FatalExit). Tests
  // give one that returns: the link then ends as if asked to.
  std::function<void(int code, const std::string& text)> fatal;
};

// The dial time-out of the active side, the pause after a failed dial or
// accept, and how often such failures are logged (every 240th of a link).
inline constexpr Duration kLinkDialTimeout = std::chrono::milliseconds(100);
inline constexpr Duration kLinkRetryPause = std::chrono::milliseconds(250);
inline constexpr uint32_t kLinkWarnEvery = 240;

// Opens a link and returns at once. `socket` is the link name (the socket's
// path); `checkinName` the task name of its check-ins ("Started", then "OK"
// or "Error" after every dial or accept, then "Exited"; none when empty);
// `active` the role; `runner` starts the link's task (empty: a detached
// thread under robust::Run with default options); `handlers` run on every
// connection, each on its own thread.
//
// With no handlers nothing is started and exitCompleted is already raised.
//
// The active side dials with a 100 ms time-out; after a failure it records
// "Error", pauses 250 ms and dials again, logging the warning
// "error dialing connection: <error>" on every 240th failure (the count
// runs over the link's whole life). Once the connection's handlers have all
// returned it dials again.
//
// The passive side first makes the run directory (the link name's directory
// part) with mode 0700 when it is missing, then listens (see Listen: the
// socket is made 0600, a live one is never taken over, a stale one is
// replaced). It then takes connections one at a time: a newer connection of
// the peer closes the older one at once, and the handlers start on it once
// all handlers of the older one have returned. Failed accepts are treated as
// failed dials are, with "error accepting connection: <error>".
//
// Fatal: a link name that gives no pipe address ("error resolving address:
// <name> invalid socket name", active side); a name whose directory part is
// empty, "." or "/" ("invalid socket path <name>"), a run directory that
// cannot be made ("error creating run dir: <error>") or a listener that
// cannot be opened ("<error>"), passive side. All with exit status 1.
AgentLink ConnectAgents(const std::string& socket, const std::string& checkinName, bool active,
                        Runner runner, std::vector<CommFunc> handlers, LinkEnv env = {});

// The run directory of a passive link: the directory part of `socket`, or
// the error "invalid socket path <socket>".
Result<std::string> RunDirOf(const std::string& socket);
// Makes `dir` and its missing parents with mode 0700; what exists is left
// as it is. Errors as "mkdir <path>: <reason>".
Result<> MakeRunDir(const std::string& dir);

}  // namespace hx::link

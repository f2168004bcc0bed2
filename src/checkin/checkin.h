// The table of long-running tasks and their statuses, sent as check-ins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/ts.h"

namespace hx::checkin {

// Status texts stored in the table.
inline constexpr char kStarted[] = "Started";
inline constexpr char kOk[] = "OK";
inline constexpr char kWarn[] = "Warn";
inline constexpr char kError[] = "Error";
inline constexpr char kUnfinished[] = "Unfinished";
inline constexpr char kExited[] = "Exited";
inline constexpr char kExitedOk[] = "ExitedOK";
inline constexpr char kExitedWarn[] = "ExitedWarn";

// One task's entry: its name, status, the message given with the status, and
// the second of the last change.
struct TaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  Ts Timestamp;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

// The agent's own part of a check-in.
struct AgentStatus {
  int Pid = 0;
  std::string Version;
  Ts Started;
  std::string Sha;
  Ts Timestamp;  // of the last check-in, or of Setup before the first
};

// What one check-in carries, copied under the table's lock.
struct Snapshot {
  std::string AgentName;
  AgentStatus Agent;
  std::vector<TaskStatus> Tasks;
};

class Table;

// A task's handle on its entry. Copies share one state. Status changes hold
// the state's lock, then the table's; a subscribed callback runs under the
// state's lock and must not call this State.
class State {
 public:
  const std::string& Name() const;
  // The task's stored status.
  std::string Get() const;

  void Ok();
  void CondOk(bool ok);
  void Warn(const std::string& message);
  void Error(const std::string& message = "");
  void Unfinished(const std::string& message);
  // Marks the task ended ("ExitedOK", "ExitedWarn" or "Exited" from the status
  // before). With `failing`, records "Error" first: the task is ending on an
  // unexpected failure. Any status set after Exit is a programming error:
  // it raises Panic("checkin <status> for exited <name>").
  void Exit(bool failing = false);
  // Replaces the callback that receives every status stored through this State.
  void Subscribe(std::function<void(const std::string&)> cb);

 private:
  friend class Table;
  struct Shared;
  State(Table* table, std::shared_ptr<Shared> shared) : table_(table), shared_(std::move(shared)) {}
  void Set(const std::string& status, const std::string& message);

  Table* table_;
  std::shared_ptr<Shared> shared_;
};

// Calls Exit on the State when the scope ends, as a failing exit when the
// scope is left by an exception of any type (which then goes on to the task
// runner). Never throws: an exception from recording the exit is logged as a
// warning.
class ExitOnReturn {
 public:
  explicit ExitOnReturn(State state);
  ~ExitOnReturn();
  ExitOnReturn(const ExitOnReturn&) = delete;
  ExitOnReturn& operator=(const ExitOnReturn&) = delete;

 private:
  State state_;
  int uncaught_;
};

// The process-wide table. Created once in main and passed to the tasks.
class Table {
 public:
  explicit Table(Clock& clock = RealClock());

  // Records the agent's identity. `build` is the build description: its part
  // after the last blank (when that blank is not its first character) is the Sha.
  void Setup(const std::string& agent_name, const std::string& version, const std::string& build);

  // Registers a task as "Started" and gives its handle. Starting a name twice
  // gives two handles on one entry.
  State Start(const std::string& name);

  // Stores a status (an "Exited" becomes one of the three exited forms) and
  // gives the status stored.
  std::string Update(const std::string& name, const std::string& status,
                     const std::string& message);

  std::string Get(const std::string& name);

  // Stamps the agent status with the current second and copies it with every
  // task entry, for one check-in.
  Snapshot TakeSnapshot();

  Clock& clock() { return clock_; }

 private:
  Clock& clock_;
  Mutex mu_;
  std::string agent_name_ GUARDED_BY(mu_);
  AgentStatus agent_ GUARDED_BY(mu_);
  std::map<std::string, TaskStatus> tasks_ GUARDED_BY(mu_);
};

}  // namespace hx::checkin

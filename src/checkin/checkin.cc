/*
 * Keeps one status entry per task name, written through State handles. A State call goes through
 * Set, which checks the exited flag, has Table::Update store the status and passes the stored form
 * to the subscriber, all under the Shared lock. ExitOnReturn records the end of a task's scope by
 * the same path.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <exception>

#include "core/error.h"
#include "log/log.h"

namespace hx::checkin {

struct State::Shared {
  explicit Shared(std::string n) : name(std::move(n)) {}
  const std::string name;
  Mutex mu;  // taken before the table's lock, never after
  std::function<void(const std::string&)> cb GUARDED_BY(mu);
  // Belongs to one handle and its copies, not to the name: a later Start of the same name makes a
  // new Shared and can set statuses again.
  bool exited GUARDED_BY(mu) = false;
};

const std::string& State::Name() const { return shared_->name; }

std::string State::Get() const { return table_->Get(shared_->name); }

void State::Set(const std::string& status, const std::string& message) {
  MutexLock lock(shared_->mu);
  if (shared_->exited) throw Panic("checkin " + status + " for exited " + shared_->name);
  std::string stored = table_->Update(shared_->name, status, message);
  // Set before the callback runs, so a subscriber that throws cannot leave an ended task open to
  // further statuses.
  if (status == kExited) shared_->exited = true;
  if (shared_->cb) shared_->cb(stored);
}

void State::Ok() { Set(kOk, ""); }
void State::CondOk(bool ok) { ok ? Ok() : Error(""); }
void State::Warn(const std::string& message) { Set(kWarn, message); }
void State::Error(const std::string& message) { Set(kError, message); }
void State::Unfinished(const std::string& message) { Set(kUnfinished, message); }

void State::Exit(bool failing) {
  // Update derives the exited form from the entry's current status, so storing Error first makes
  // the next line store plain Exited.
  if (failing) Set(kError, "");
  Set(kExited, "");
}

void State::Subscribe(std::function<void(const std::string&)> cb) {
  MutexLock lock(shared_->mu);
  shared_->cb = std::move(cb);
}

ExitOnReturn::ExitOnReturn(State state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitOnReturn::~ExitOnReturn() {
  // Nothing may leave a destructor: while the task's own exception unwinds
  // the stack that would end the process instead of reaching the runner. So
  // whatever recording the exit throws is reported and dropped, and Exited
  // is stored even when storing Error threw (a subscriber may throw).
  auto guarded = [](const auto& record) {
    try {
      record();
    } catch (const std::exception& e) {
      log::Warnln(e.what());  // a second Exit, say: a Panic
    } catch (...) {
      log::Warnln("checkin: unknown exception while recording an exit");
    }
  };
  // Compared with the count from construction rather than with zero, so a guard built while
  // another exception is unwinding still takes a normal exit as normal.
  if (std::uncaught_exceptions() > uncaught_) guarded([this] { state_.Error(); });
  guarded([this] { state_.Exit(); });
}

Table::Table(Clock& clock) : clock_(clock) {}

void Table::Setup(const std::string& agent_name, const std::string& version,
                  const std::string& build) {
  std::string sha;
  // In "built by ci 4f2a9c" the last blank is at index 11 and the Sha is "4f2a9c".
  if (auto blank = build.rfind(' '); blank != std::string::npos && blank != 0) {
    sha = build.substr(blank + 1);
  }
  MutexLock lock(mu_);
  agent_name_ = agent_name;
  agent_.Pid = ::getpid();
  agent_.Version = version;
  agent_.Started = agent_.Timestamp = Ts::Now(clock_);
  agent_.Sha = sha;
}

State Table::Start(const std::string& name) {
  log::Debugln("checkin start for", name);
  State state(this, std::make_shared<State::Shared>(name));
  Update(name, kStarted, "");
  return state;
}

std::string Table::Update(const std::string& name, const std::string& status,
                          const std::string& message) {
  MutexLock lock(mu_);
  std::string stored = status;
  if (status == kExited) {
    auto it = tasks_.find(name);
    const std::string before = it == tasks_.end() ? "" : it->second.Status;
    // The exited forms map to themselves, so a repeated Exited keeps the first outcome. After
    // Error or Unfinished neither branch applies and plain Exited is stored.
    if (before.empty() || before == kOk || before == kStarted || before == kExitedOk) {
      stored = kExitedOk;
    } else if (before == kWarn || before == kExitedWarn) {
      stored = kExitedWarn;
    }
  }
  // Replaces the whole entry, so an exit, whose message is empty, also drops the text given with
  // the Warn or Error before it.
  tasks_[name] = TaskStatus{name, stored, message, Ts::Now(clock_)};
  return stored;
}

std::string Table::Get(const std::string& name) {
  MutexLock lock(mu_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? "" : it->second.Status;
}

Snapshot Table::TakeSnapshot() {
  MutexLock lock(mu_);
  agent_.Timestamp = Ts::Now(clock_);
  Snapshot s{agent_name_, agent_, {}};
  s.Tasks.reserve(tasks_.size());
  for (const auto& [name, t] : tasks_) s.Tasks.push_back(t);
  return s;
}

}  // namespace hx::checkin

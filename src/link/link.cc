#include "link/link.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/loop.h"
#include "core/mutex.h"
#include "core/wait.h"
#include "log/log.h"
#include "robust/robust.h"

namespace hx::link {
namespace {

// One link's state, shared by the link task, its watcher and the handler
// tasks. The link task owns the other threads and joins them before it
// raises exitCompleted.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string socket, std::string checkin_name, bool active, std::vector<CommFunc> handlers,
       LinkEnv env, AgentLink signals)
      : socket_(std::move(socket)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        env_(std::move(env)),
        clock_(*env_.clock),
        signals_(std::move(signals)) {
    for (CommFunc& f : handlers) handlers_.emplace_back(std::move(f));
  }

  // The link task. Never throws: the signals it was given are used up when
  // it returns, so running it again could only misbehave.
  void Run();

 private:
  void ActiveLoop();
  void PassiveLoop();
  void Watch();
  void RunHandler(std::shared_ptr<PipeConn> conn, std::shared_ptr<OneShot> stop, size_t slot,
                  CommFunc handler);

  void Checkin(const char* status) {
    if (env_.checkins != nullptr && !checkin_name_.empty()) {
      env_.checkins->Update(checkin_name_, status, "");
    }
  }
  void Fatal(const std::string& text) {
    if (env_.fatal) {
      env_.fatal(1, text);
    } else {
      robust::FatalExit(1, text, std::source_location::current());
    }
  }
  // Counts a failed dial or accept, warns on every 240th, and pauses (less
  // when the link ends meanwhile).
  void Failed(const char* what, const Error& err) {
    Checkin(checkin::kError);
    if (++failures_ % kLinkWarnEvery == 0) log::Warnln(what, err.message());
    end_.WaitFor(clock_, kLinkRetryPause);
  }

  // The watcher is no thread: a waker on the exit request and on the link's
  // end brings Watch onto the process's loop when either is raised.
  void StartWatcher() {
    watcher_ = std::make_unique<Waker>([weak = weak_from_this()] {
      loop::ProcessLoop().Post([weak] {
        if (auto self = weak.lock()) self->Watch();
      });
    });
    signals_.exitRequest->AddWaker(watcher_.get());
    end_.AddWaker(watcher_.get());
    // Raised before the waker came: nothing would notify it.
    if (signals_.exitRequest->Raised() || end_.Raised()) watcher_->Notify();
  }
  void StopWatcher() {
    if (!watcher_) return;
    signals_.exitRequest->RemoveWaker(watcher_.get());
    end_.RemoveWaker(watcher_.get());
  }
  // Closes what the link's tasks wait on; idempotent.
  void CloseAll() EXCLUDES(mu_);
  // Blocks until no handler task (nor accept) is counted, then joins the
  // handler threads, all of which have finished or are finishing.
  void WaitIdle() EXCLUDES(mu_);
  // Removes emptied handler slots; ends the link when none is left. Only
  // while no handler runs, so that running handlers' slot numbers hold.
  void CompactHandlers() EXCLUDES(mu_);
  // Starts one task per handler on `conn` with a fresh stop signal.
  void StartHandlers(const std::shared_ptr<PipeConn>& conn) REQUIRES(mu_);
  static void CloseConnOnce(std::shared_ptr<PipeConn>& slot) {
    if (slot) {
      slot->Close();
      slot.reset();
    }
  }

  const std::string socket_;
  const std::string checkin_name_;
  const bool active_;
  const LinkEnv env_;
  Clock& clock_;
  const AgentLink signals_;
  OneShot end_;  // the link's end; raised on every way out

  // Set before the watcher starts, closed by the watcher and on the way out.
  std::unique_ptr<PipeListener> listener_;
  std::unique_ptr<Waker> watcher_;
  uint32_t failures_ = 0;  // link task only; never reset

  Mutex mu_;
  CondVar idle_;
  std::vector<std::optional<CommFunc>> handlers_ GUARDED_BY(mu_);
  std::shared_ptr<PipeConn> current_ GUARDED_BY(mu_);
  std::shared_ptr<PipeConn> previous_ GUARDED_BY(mu_);  // passive side
  std::shared_ptr<OneShot> stop_ GUARDED_BY(mu_) = std::make_shared<OneShot>();
  int running_ GUARDED_BY(mu_) = 0;  // handler tasks, and an accept under way
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);
};

void Link::Run() {
  Checkin(checkin::kStarted);
  try {
    active_ ? ActiveLoop() : PassiveLoop();
  } catch (const std::exception& e) {
    log::Warnln("agent link", socket_, "failed:", e.what());
  } catch (...) {
    log::Warnln("agent link", socket_, "failed");
  }
  end_.Raise();
  StopWatcher();
  CloseAll();
  WaitIdle();
  if (listener_) listener_->Close();
  {
    MutexLock lock(mu_);
    CloseConnOnce(current_);
    CloseConnOnce(previous_);
    if (stop_) stop_->Raise();
  }
  Checkin(checkin::kExited);
  signals_.exitCompleted->Raise();
}

void Link::ActiveLoop() {
  auto addr = ResolvePipeAddr(socket_);
  if (!addr) return Fatal("error resolving address: " + socket_ + " " + addr.error().message());
  StartWatcher();
  for (;;) {
    WaitIdle();
    CompactHandlers();
    {
      MutexLock lock(mu_);
      CloseConnOnce(current_);
      stop_->Raise();
      if (end_.Raised()) return;
    }
    // Dialing needs no lock: the result is put in place only under it, and
    // closed at once when the link ended meanwhile.
    auto conn = DialTimeout(*addr, kLinkDialTimeout, clock_);
    {
      MutexLock lock(mu_);
      if (conn && !end_.Raised()) current_ = std::move(*conn);
    }
    if (end_.Raised()) return;
    if (!conn) {
      Failed("error dialing connection:", conn.error());
      continue;
    }
    Checkin(checkin::kOk);
    MutexLock lock(mu_);
    if (current_ && !end_.Raised()) StartHandlers(current_);
  }
}

void Link::PassiveLoop() {
  auto dir = RunDirOf(socket_);
  if (!dir) return Fatal(dir.error().message());
  if (auto made = MakeRunDir(*dir); !made) {
    return Fatal("error creating run dir: " + made.error().message());
  }
  auto addr = ResolvePipeAddr(socket_);
  if (!addr) return Fatal(addr.error().message());
  auto listener = Listen(*addr, clock_);
  if (!listener) return Fatal(listener.error().message());
  listener_ = std::move(*listener);
  StartWatcher();
  while (!end_.Raised()) {
    {
      MutexLock lock(mu_);
      previous_ = std::move(current_);
      current_.reset();
      ++running_;
    }
    auto conn = listener_->Accept();
    {
      MutexLock lock(mu_);
      if (--running_ == 0) idle_.NotifyAll();
      if (conn) {
        if (end_.Raised()) {
          (*conn)->Close();
        } else {
          current_ = std::move(*conn);
        }
      }
      // The newer connection pre-empts the older: its handlers see their
      // reads and writes fail and return.
      CloseConnOnce(previous_);
    }
    WaitIdle();
    CompactHandlers();
    if (end_.Raised()) return;
    if (!conn) {
      Failed("error accepting connection:", conn.error());
      continue;
    }
    Checkin(checkin::kOk);
    MutexLock lock(mu_);
    if (current_ && !end_.Raised()) StartHandlers(current_);
  }
}

void Link::Watch() {
  if (signals_.exitRequest->Raised()) {
    end_.Raise();
  } else if (!end_.Raised()) {
    return;
  }
  CloseAll();
}

void Link::CloseAll() {
  MutexLock lock(mu_);
  if (listener_) listener_->Close();
  CloseConnOnce(current_);
  CloseConnOnce(previous_);
  stop_->Raise();
}

void Link::WaitIdle() {
  std::vector<std::thread> finished;
  {
    MutexLock lock(mu_);
    while (running_ > 0) idle_.Wait(mu_);
    finished.swap(tasks_);
  }
  for (std::thread& t : finished) t.join();
}

void Link::CompactHandlers() {
  MutexLock lock(mu_);
  std::erase_if(handlers_, [](const std::optional<CommFunc>& h) { return !h.has_value(); });
  if (handlers_.empty()) end_.Raise();
}

void Link::StartHandlers(const std::shared_ptr<PipeConn>& conn) {
  stop_ = std::make_shared<OneShot>();
  for (size_t i = 0; i < handlers_.size(); ++i) {
    if (!handlers_[i]) continue;
    ++running_;
    try {
      tasks_.emplace_back([self = shared_from_this(), conn, stop = stop_, i, f = *handlers_[i]] {
        self->RunHandler(conn, stop, i, f);
      });
    } catch (...) {
      --running_;
      throw;
    }
  }
}

void Link::RunHandler(std::shared_ptr<PipeConn> conn, std::shared_ptr<OneShot> stop, size_t slot,
                      CommFunc handler) {
  CommFuncExitcode code = CommFuncRestart;
  try {
    code = handler(*conn, *stop);
  } catch (const std::exception& e) {
    log::Warnln("agent link", socket_, "handler failed:", e.what());
  } catch (...) {
    log::Warnln("agent link", socket_, "handler failed");
  }
  MutexLock lock(mu_);
  if (code == CommFuncDone) {
    handlers_[slot].reset();
    bool none_left = true;
    for (const auto& h : handlers_) none_left = none_left && !h.has_value();
    if (!active_ && none_left) end_.Raise();
  } else {
    conn->Close();
    stop->Raise();
    if (code != CommFuncRestart) end_.Raise();
  }
  if (--running_ == 0) idle_.NotifyAll();
}

}  // namespace

AgentLink ConnectAgents(const std::string& socket, const std::string& checkinName, bool active,
                        Runner runner, std::vector<CommFunc> handlers, LinkEnv env) {
  AgentLink signals{std::make_shared<OneShot>(), std::make_shared<OneShot>()};
  if (handlers.empty()) {
    signals.exitCompleted->Raise();
    return signals;
  }
  if (env.clock == nullptr) env.clock = &RealClock();
  auto link = std::make_shared<Link>(socket, checkinName, active, std::move(handlers),
                                     std::move(env), signals);
  std::function<void()> body = [link] { link->Run(); };
  if (runner) {
    runner(std::move(body));
  } else {
    std::thread([body = std::move(body)] { robust::Run(body); }).detach();
  }
  return signals;
}

Result<std::string> RunDirOf(const std::string& socket) {
  // The directory part without its trailing slashes; none, "." and the root
  // are refused.
  const size_t slash = socket.rfind('/');
  size_t end = slash == std::string::npos ? 0 : slash;
  while (end > 0 && socket[end - 1] == '/') --end;
  if (end == 0 || socket.compare(0, end, ".") == 0) {
    return Fail(fmt::format("invalid socket path {}", socket));
  }
  return socket.substr(0, end);
}

Result<> MakeRunDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // Each missing piece from the top down; a piece made meanwhile by someone
  // else is as good as ours.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), 0700) != 0) {
        const int err = errno;
        if (err != EEXIST) return Fail(PathError("mkdir", part, err));
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return Fail(PathError("mkdir", part, ENOTDIR));
        }
      }
    }
    if (end == std::string::npos) return {};
  }
}

}  // namespace hx::link

#include "link/pipe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/sample.h"
#include "core/strings.h"

namespace hx::link {
namespace {

using std::chrono::milliseconds;

constexpr Duration kDialRetry = milliseconds(100);
constexpr int kBacklog = 64;

Error PipeError(std::string message, int code) {
  return Error(std::move(message), kPipeErrorKind, code);
}

Error TimedOutWaiting(const PipeAddr& addr) {
  return PipeError(fmt::format("Timed out waiting for pipe '{}' to come available", addr.String()),
                   ETIMEDOUT);
}

Error IoTimedOut(const PipeAddr& addr) {
  return PipeError(fmt::format("Pipe IO timed out waiting for '{}'", addr.String()), ETIMEDOUT);
}

// "read unix /var/run/halvex/x: connection reset by peer"
Error SystemError(std::string_view op, const PipeAddr& addr, int err) {
  return Error(fmt::format("{} unix {}: {}", op, addr.Path(), ErrnoText(err)), "*net.OpError", err);
}

// "listen unix /var/run/halvex/x: path exists and is not a socket"
Error NotASocketError(const PipeAddr& addr) {
  return Error(fmt::format("listen unix {}: path exists and is not a socket", addr.Path()),
               "*net.OpError", EADDRINUSE);
}

// The socket address of `addr`, or nothing when the path cannot be one.
std::optional<sockaddr_un> SocketAddress(const PipeAddr& addr) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& path = addr.Path();
  if (path.empty() || path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Connects `fd`; 0 or the errno.
int ConnectTo(int fd, const sockaddr_un& sa) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The mask is process-wide; this lock keeps two listeners of this layer
// from restoring each other's mask.
Mutex g_umask_mu;

// Binds `fd` so that the socket file is born with mode 0600: there is no
// moment in which another user could connect to it.
int BindPrivate(int fd, const sockaddr_un& sa) {
  MutexLock lock(g_umask_mu);
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  const int err = errno;
  ::umask(old);
  return rc == 0 ? 0 : err;
}

enum class Occupant { kNone, kLive, kStale, kNotSocket, kOther };

// What is at `path`: a live socket is one that takes a connection.
Occupant Inspect(const sockaddr_un& sa) {
  struct stat st;
  if (::lstat(sa.sun_path, &st) != 0) return errno == ENOENT ? Occupant::kNone : Occupant::kOther;
  if (!S_ISSOCK(st.st_mode)) return Occupant::kNotSocket;
  int probe = NewSocket();
  if (probe < 0) return Occupant::kOther;
  const int err = ConnectTo(probe, sa);
  ::close(probe);
  if (err == ECONNREFUSED) return Occupant::kStale;
  if (err == ENOENT) return Occupant::kNone;
  return Occupant::kLive;  // connected, or a full queue: someone listens
}

// Holds an exclusive lock on the directory of `path` while alive (none when
// the directory cannot be opened: binding there then fails on its own).
class DirLock {
 public:
  explicit DirLock(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

bool IsSystemClock(Clock& clock) { return dynamic_cast<SystemClock*>(&clock) != nullptr; }

// Waits until `fd` is ready for `events` or has hung up (true), or until
// `deadline` on `clock` has come (false). Errors of poll other than an
// interruption count as ready: the call that follows reports them.
bool AwaitFd(int fd, short events, std::optional<MonoTime> deadline, Clock& clock) {
  if (deadline && clock.Mono() >= *deadline) return false;
  pollfd p{fd, events, 0};
  if (!deadline || IsSystemClock(clock)) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        MonoTime now = clock.Mono();
        if (now >= *deadline) return false;
        timeout = CeilMillisClamped(*deadline - now);
      }
      int n = ::poll(&p, 1, timeout);
      if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
  }
  // Another clock (a test's) decides when the deadline comes: a timer
  // thread waits on it and wakes the poll through an eventfd.
  int timer_fd = ::eventfd(0, EFD_CLOEXEC);
  if (timer_fd < 0) return true;  // the call goes on and reports what fails
  Waker done;
  std::thread timer([&] {
    if (!clock.WaitUntil(done, *deadline)) {
      uint64_t one = 1;
      (void)!::write(timer_fd, &one, sizeof(one));
    }
  });
  pollfd ps[2] = {{fd, events, 0}, {timer_fd, POLLIN, 0}};
  bool ready = true;
  for (;;) {
    int n = ::poll(ps, 2, -1);
    if (n > 0) {
      ready = ps[0].revents != 0;
      break;
    }
    if (n < 0 && errno != EINTR) break;
  }
  done.Notify();
  timer.join();
  ::close(timer_fd);
  return ready;
}

}  // namespace

Result<PipeAddr> ResolvePipeAddr(std::string_view name) {
  std::string clean = ScrubMetricNameComponent(TrimSpace(name));
  if (clean.empty() || clean.find('?') != std::string::npos) return Fail("invalid socket name");
  return PipeAddr(std::string(name), "\\\\.\\pipe\\" + clean);
}

Error InvalidAddressError(const PipeAddr& addr) {
  return PipeError(fmt::format("Invalid pipe address '{}'.", addr.String()), EINVAL);
}

Error PipeClosedError() { return PipeError("Pipe has been closed.", ECANCELED); }

bool IsTimeout(const Error& e) { return e.kind() == kPipeErrorKind && e.code() == ETIMEDOUT; }
bool IsPipeClosed(const Error& e) { return e.kind() == kPipeErrorKind && e.code() == ECANCELED; }

Error EofError() { return Error("EOF", Error::kDefaultKind); }
bool IsEof(const Error& e) { return e == EofError(); }

namespace internal {

SharedFd::~SharedFd() {
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

int SharedFd::Enter() {
  MutexLock lock(mu_);
  if (closed_.load(std::memory_order_relaxed) || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void SharedFd::Leave() {
  MutexLock lock(mu_);
  if (--users_ == 0 && closed_.load(std::memory_order_relaxed) && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SharedFd::Close() {
  MutexLock lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  return true;
}

}  // namespace internal

namespace {

// One call's use of a shared descriptor.
class FdUse {
 public:
  explicit FdUse(internal::SharedFd& shared) : shared_(shared), fd_(shared.Enter()) {}
  ~FdUse() {
    if (fd_ >= 0) shared_.Leave();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  internal::SharedFd& shared_;
  const int fd_;
};

}  // namespace

PipeConn::PipeConn(int fd, PipeAddr addr, Clock& clock)
    : fd_(fd), addr_(std::move(addr)), clock_(clock) {}

Result<size_t> PipeConn::Read(std::span<char> buf) {
  FdUse use(fd_);
  if (!use) return Fail(PipeClosedError());
  if (buf.empty()) return 0;
  const std::optional<MonoTime> deadline = Load(read_deadline_);
  for (;;) {
    ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    const int err = n == 0 ? 0 : errno;
    if (err == EINTR) continue;
    // A shut-down socket reads as ended: tell our own Close from the peer's.
    if (fd_.Closed()) return Fail(PipeClosedError());
    if (n == 0 || err == ECONNRESET) return Fail(EofError());
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SystemError("read", addr_, err));
    if (!AwaitFd(use.fd(), POLLIN, deadline, clock_)) return Fail(IoTimedOut(addr_));
  }
}

Result<size_t> PipeConn::Write(std::string_view data) {
  FdUse use(fd_);
  if (!use) return Fail(PipeClosedError());
  const std::optional<MonoTime> deadline = Load(write_deadline_);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(use.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (fd_.Closed()) return Fail(PipeClosedError());
    if (err == EPIPE || err == ECONNRESET) return Fail(EofError());
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(SystemError("write", addr_, err));
    if (!AwaitFd(use.fd(), POLLOUT, deadline, clock_)) return Fail(IoTimedOut(addr_));
  }
  return done;
}

Result<> PipeConn::Close() {
  fd_.Close();
  return {};
}

void PipeConn::Store(std::atomic<int64_t>& slot, std::optional<MonoTime> t) {
  slot.store(t ? t->time_since_epoch().count() : kNoDeadline, std::memory_order_release);
}

std::optional<MonoTime> PipeConn::Load(const std::atomic<int64_t>& slot) {
  const int64_t v = slot.load(std::memory_order_acquire);
  if (v == kNoDeadline) return std::nullopt;
  return MonoTime(Duration(v));
}

void PipeConn::SetDeadline(std::optional<MonoTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void PipeConn::SetReadDeadline(std::optional<MonoTime> t) { Store(read_deadline_, t); }
void PipeConn::SetWriteDeadline(std::optional<MonoTime> t) { Store(write_deadline_, t); }

PipeListener::PipeListener(int fd, int wake_fd, PipeAddr addr, dev_t dev, ino_t ino, Clock& clock)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)), dev_(dev), ino_(ino), clock_(clock) {}

PipeListener::~PipeListener() {
  Close();
  ::close(wake_fd_);
}

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
  FdUse use(fd_);
  if (!use) return Fail(PipeClosedError());
  for (;;) {
    const int conn = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) {
      if (!fd_.Closed()) return std::make_unique<PipeConn>(conn, addr_, clock_);
      ::close(conn);
      return Fail(PipeClosedError());
    }
    const int err = errno;
    if (fd_.Closed()) return Fail(PipeClosedError());
    // ECONNABORTED: the client left before it was taken.
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) {
      return Fail(SystemError("accept", addr_, err));
    }
    pollfd ps[2] = {{use.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (::poll(ps, 2, -1) < 0 && errno == EINTR) {
    }
  }
}

Result<> PipeListener::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // The file goes first, so that no client queues on a listener that is
  // going away; and only our own file: another agent may have replaced it.
  {
    DirLock dir(addr_.Path());
    struct stat st;
    if (::lstat(addr_.Path().c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(addr_.Path().c_str());
    }
  }
  fd_.Close();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  return {};
}

Result<std::unique_ptr<PipeListener>> Listen(const PipeAddr& addr, Clock& clock) {
  const std::optional<sockaddr_un> sa = SocketAddress(addr);
  if (!sa) return Fail(InvalidAddressError(addr));
  const int fd = NewSocket();
  if (fd < 0) return Fail(SystemError("listen", addr, errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("listen", addr, err));
  }
  auto fail = [&](int err) -> std::unexpected<Error> {
    ::close(fd);
    ::close(wake_fd);
    return Fail(SystemError("listen", addr, err));
  };
  struct stat st {};
  {
    DirLock dir(addr.Path());
    int err = BindPrivate(fd, *sa);
    if (err == EADDRINUSE) {
      switch (Inspect(*sa)) {
        case Occupant::kStale:
          if (::unlink(sa->sun_path) == 0 || errno == ENOENT) err = BindPrivate(fd, *sa);
          break;
        case Occupant::kNone:  // gone meanwhile
          err = BindPrivate(fd, *sa);
          break;
        case Occupant::kNotSocket:
          // Not "address already in use", which points at another agent:
          // this is a file of someone's, and it stays.
          ::close(fd);
          ::close(wake_fd);
          return Fail(NotASocketError(addr));
        case Occupant::kLive:
        case Occupant::kOther:
          break;
      }
    }
    if (err != 0) return fail(err);
    if (::lstat(sa->sun_path, &st) != 0 || ::listen(fd, kBacklog) != 0) {
      err = errno;
      ::unlink(sa->sun_path);
      return fail(err);
    }
  }
  return std::unique_ptr<PipeListener>(
      new PipeListener(fd, wake_fd, addr, st.st_dev, st.st_ino, clock));
}

Result<std::unique_ptr<PipeConn>> DialTimeout(const PipeAddr& addr, Duration timeout,
                                              Clock& clock) {
  const std::optional<sockaddr_un> sa = SocketAddress(addr);
  if (!sa) return Fail(InvalidAddressError(addr));
  const MonoTime deadline = AddSaturating(clock.Mono(), timeout);
  for (;;) {
    const int fd = NewSocket();
    if (fd < 0) return Fail(SystemError("dial", addr, errno));
    const int err = ConnectTo(fd, *sa);
    if (err == 0) return std::make_unique<PipeConn>(fd, addr, clock);
    ::close(fd);
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) {
      return Fail(SystemError("dial", addr, err));
    }
    const MonoTime now = clock.Mono();
    if (now >= deadline) return Fail(TimedOutWaiting(addr));
    clock.SleepUntil(std::min(deadline, AddSaturating(now, kDialRetry)));
  }
}

}  // namespace hx::link

// Local pipes between agents of one host: Unix-domain stream sockets with a
// listener whose accept can be cancelled, a dial that waits for the listener
// to appear, and connections with read and write deadlines.
//
// A pipe lives at a link name's own path (for example
// "/var/run/halvex/du-ze-reraror_123"); its printable name is the pipe form
// "\\.\pipe\var_run_halvex_du_ze_reraror_123", which the errors of this layer
// show. System errors name the socket's path instead, so that the file at
// fault is known.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace hx::link {

// A pipe's address: where its socket lives and the name it is shown by.
class PipeAddr {
 public:
  PipeAddr(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}
  std::string_view Network() const { return "pipe"; }
  // "\\.\pipe\..." : the printable name.
  const std::string& String() const { return name_; }
  // The socket file.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string name_;
};

// The address of the link name `name`: the name with surrounding blanks
// removed and cleaned like a metric name component gives the printable name
// "\\.\pipe\<cleaned>"; a cleaned name that is empty or holds "?" fails with
// "invalid socket name". The socket's path is `name` as given.
Result<PipeAddr> ResolvePipeAddr(std::string_view name);

// The kind of the errors this layer makes itself (see the texts below);
// their code tells them apart: EINVAL, ETIMEDOUT or ECANCELED.
inline constexpr char kPipeErrorKind[] = "*link.PipeError";
// "Invalid pipe address '%s'.": a path that no socket address can hold.
Error InvalidAddressError(const PipeAddr& addr);
// "Pipe has been closed.": the listener or connection was closed by its owner.
Error PipeClosedError();
// True for the errors of a dial that gave up or of a read or write that
// passed its deadline.
bool IsTimeout(const Error& e);
bool IsPipeClosed(const Error& e);

// The end of the stream: the peer closed its end (or went away).
Error EofError();
bool IsEof(const Error& e);

namespace internal {

// One descriptor shared by the calls in progress on it. Close marks it
// closed, shuts the socket down, which wakes every call blocked on it, and
// closes the descriptor once, when the last call inside has left: a number
// that the system hands out again is never touched by a late call.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  // Starts a call: the descriptor, or -1 once closed. Pair with Leave.
  int Enter();
  void Leave();
  // True the first time.
  bool Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace internal

// One end of a connected pipe. Owns its socket. Any thread may call any
// method; a read and a write may run at the same time in different threads.
class PipeConn {
 public:
  // Takes ownership of the connected, non-blocking socket `fd`.
  PipeConn(int fd, PipeAddr addr, Clock& clock);
  ~PipeConn() { Close(); }
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Waits for at least one byte and gives how many were read into `buf`.
  // Errors: EofError at the end of the stream (the peer closed or reset its
  // end), "Pipe IO timed out waiting for '%s'" once the read deadline has
  // passed with nothing to read, PipeClosedError when Close came first or
  // during the wait. An empty `buf` gives 0 at once.
  Result<size_t> Read(std::span<char> buf);
  // Writes all of `data` and gives its size, or the error that stopped it
  // (what had been written then is not reported). Errors as for Read, with
  // EofError when the peer no longer reads.
  Result<size_t> Write(std::string_view data);
  // Idempotent; wakes the reads and writes under way, and the peer sees the
  // end of the stream. Always succeeds.
  Result<> Close();

  // Deadlines are points of the connection's clock; nullopt removes one.
  // They bound the calls that start after they are set: a call under way
  // keeps the deadline it started with. A deadline that has passed times a
  // call out as soon as it would wait.
  void SetDeadline(std::optional<MonoTime> t);
  void SetReadDeadline(std::optional<MonoTime> t);
  void SetWriteDeadline(std::optional<MonoTime> t);

  const PipeAddr& LocalAddr() const { return addr_; }
  const PipeAddr& RemoteAddr() const { return addr_; }

 private:
  static constexpr int64_t kNoDeadline = INT64_MIN;
  static void Store(std::atomic<int64_t>& slot, std::optional<MonoTime> t);
  static std::optional<MonoTime> Load(const std::atomic<int64_t>& slot);

  internal::SharedFd fd_;
  const PipeAddr addr_;
  Clock& clock_;
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
};

// A listening pipe. Any thread may call any method; the owner destroys it
// only once no call is under way.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next connection. A client that connected before the call
  // is taken at once. Fails with PipeClosedError when the listener is
  // closed, before or during the wait; a client that went away before it
  // was taken is skipped.
  Result<std::unique_ptr<PipeConn>> Accept();
  // Idempotent: wakes every Accept under way and removes the socket file
  // when it is still the one this listener made. Always succeeds.
  Result<> Close();
  const PipeAddr& Addr() const { return addr_; }

 private:
  friend Result<std::unique_ptr<PipeListener>> Listen(const PipeAddr& addr, Clock& clock);
  PipeListener(int fd, int wake_fd, PipeAddr addr, dev_t dev, ino_t ino, Clock& clock);

  internal::SharedFd fd_;
  const int wake_fd_;  // an eventfd, readable from Close on
  const PipeAddr addr_;
  const dev_t dev_;  // the socket file made by Listen
  const ino_t ino_;
  Clock& clock_;  // for the connections' deadlines
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Opens a listener at `addr`. The socket file is made with mode 0600 (a
// process-wide mask is set around its creation, under a lock of this layer;
// files that other threads create in that instant are made no wider than
// 0600 either). What is already at the path decides:
//   - nothing: the socket is made;
//   - a live socket, one that takes a connection: refused with the system's
//     error ("listen unix <path>: address already in use"). The probe
//     connection is a real one: the live listener accepts it and sees it end
//     at once;
//   - a stale socket, one that refuses connections: replaced;
//   - anything else (a file, a directory, a symbolic link): refused with
//     "listen unix <path>: path exists and is not a socket", and never
//     removed.
// Listeners made in one directory at once are serialised by a lock on the
// directory, so two agents never both replace one stale socket.
// A path that a socket address cannot hold gives InvalidAddressError.
// Connections accepted take `clock` for their deadlines.
Result<std::unique_ptr<PipeListener>> Listen(const PipeAddr& addr, Clock& clock = RealClock());

// Connects to the listener at `addr`, trying again at most every 100 ms
// (on `clock`) while there is none yet, until `timeout` has passed; the last
// try is made when it has just passed. It tries again while the socket file
// does not exist (ENOENT), while the file is there but nothing listens on it
// or it is no socket (ECONNREFUSED), and while the listener's queue of
// connections is full (EAGAIN). Other system errors are given at once.
// Giving up gives "Timed out waiting for pipe '%s' to come available".
Result<std::unique_ptr<PipeConn>> DialTimeout(const PipeAddr& addr, Duration timeout,
                                              Clock& clock = RealClock());

}  // namespace hx::link

/*
 * Takes an flock on a named file without waiting and parks the descriptor in a process-wide list,
 * so the lock lasts as long as the process. The directory is made first, then the file is opened,
 * then locked. A lock held by another open of the file is reported with one fixed message, which
 * IsHeldElsewhere compares to tell it from system errors.
 */
#include "agent/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/make_dirs.h"
#include "core/mutex.h"
#include "log/log.h"

namespace hx::agent {
namespace {

constexpr char kCannotLock[] = "Cannot lock file";

// The descriptors that hold the process's locks; never closed.
Mutex held_mu;
std::vector<int>* held GUARDED_BY(held_mu) = new std::vector<int>;

}  // namespace

std::string LockName(const std::string& program, uint64_t hostID) {
  return fmt::format("{}_{}", program, hostID);
}

bool IsHeldElsewhere(const Error& e) { return e.message() == kCannotLock; }

Result<> LockProcess(const std::string& dir, const std::string& name) {
  if (auto made = MakeDirs(dir, 0755); !made) {
    log::Fatalf("error creating locking directory ({}): {}", dir, made.error());
  }
  const std::string path = dir + "/" + name;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(kCannotLock);
    return Fail(PathError("flock", path, err));
  }
  MutexLock lock(held_mu);
  // From here the descriptor stays open: closing it would release the lock.
  held->push_back(fd);
  return {};
}

}  // namespace hx::agent

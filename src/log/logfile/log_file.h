// The agent's log file: an append-only file rotated by size. Before each write
// the writer checks the live file; when the write would make it larger than the
// limit, the file is moved to a backup named after the UTC minute of the
// rotation ("path.YYYYMMDD.HHMM", then ".1", ".2", ... for further rotations in
// that minute), backups beyond the allowed number are deleted, and a fresh file
// is started. When that move fails the writer keeps appending to the live file
// and tries again only once it has grown by another MaxSize, or a minute later.
// A live file deleted, moved away or replaced from outside (its name now
// belongs to another file) is reopened by name on the next write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/writer.h"

namespace hx::logfile {

struct Options {
  // Size limit of the live file in bytes; 0 or less: never rotate.
  int64_t MaxSize = 0;
  // Backups kept: a rotation deletes old backups so that, with the file just
  // rotated, at most this many remain. Below 1: backups are never deleted.
  int MaxBackups = 0;
  // Point the process's standard error (fd 2) / standard output (fd 1) at the
  // live file after every open of it, so that crash output and anything else
  // written there lands in the log, and follows it across rotations.
  bool CaptureStderr = false;
  bool CaptureStdout = false;
  // When not 0: New first creates the live file's directory and its missing
  // parents with this mode (before the umask). A directory that goes missing
  // later is not made again.
  unsigned DirMode = 0;
};

// Not synchronised: the writer takes no lock of its own. The logger's line
// writer serialises all writes, so at most one write or rotation runs at a time.
class Writer final : public hx::Writer {
 public:
  // Opens (creating when missing, mode 0640 before the umask) the live file at
  // `path`; gives the open error ("open PATH: no such file or directory") when
  // that fails, or the error of making its directory ("mkdir DIR: permission
  // denied"). `clock` gives the time of rotations and must outlive the writer.
  static Result<std::unique_ptr<Writer>> New(std::string path, Options opts,
                                             hx::Clock& clock = hx::RealClock());

  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Checks the live file for `bytes.size()` more bytes (reopening or rotating
  // it), then appends all of `bytes`. When the live file cannot be opened,
  // nothing is written and the open error is returned; the next call tries again.
  Result<> Write(std::string_view bytes) override;

  // Closes the live file; the next Write opens it again.
  void Close();
  // The same: after an outside rotation moved the file, the next line goes
  // to a new file by the configured name.
  void Reopen() override { Close(); }

 private:
  // A backup's name after "path.": `ts` is "YYYYMMDD.HHMM" (UTC), `index` 0 for
  // the first backup of that minute.
  struct BackupInfo {
    std::string ts;
    int64_t index = 0;
    std::string path;  // where the listing found it; empty for a remembered one
  };

  Writer(std::string path, Options opts, hx::Clock& clock);

  // When a rotation may be tried again after its move failed: once the live
  // file has reached `size` bytes, or the monotonic time `at`.
  struct RetryAfter {
    int64_t size;
    MonoTime at;
  };

  Result<> Check(size_t n);
  Result<> Open();
  // Moves the live file to its backup name; false when the move failed.
  bool Rotate(WallTime t);
  // Existing backups, newest first.
  std::vector<BackupInfo> ListBackups() const;

  const std::string file_name_;
  int fd_ = -1;
  const Options opts_;
  std::optional<BackupInfo> last_backup_;
  std::optional<RetryAfter> retry_;  // set while a failed rotation is held back
  hx::Clock& clock_;
};

}  // namespace hx::logfile

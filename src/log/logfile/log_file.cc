#include "log/logfile/log_file.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/make_dirs.h"

namespace hx::logfile {
namespace {

// The path as a glob(3) pattern that matches only itself.
std::string GlobEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD.HHMM" of `t` in UTC.
std::string BackupTs(WallTime t) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

Writer::Writer(std::string path, Options opts, hx::Clock& clock)
    : file_name_(std::move(path)), opts_(opts), clock_(clock) {}

Writer::~Writer() { Close(); }

Result<std::unique_ptr<Writer>> Writer::New(std::string path, Options opts, hx::Clock& clock) {
  if (const size_t slash = path.rfind('/');
      opts.DirMode != 0 && slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirs(path.substr(0, slash), static_cast<mode_t>(opts.DirMode)); !made) {
      return Fail(std::move(made.error()));
    }
  }
  std::unique_ptr<Writer> w(new Writer(std::move(path), opts, clock));
  if (auto r = w->Check(0); !r) return Fail(std::move(r.error()));
  return w;
}

Result<> Writer::Write(std::string_view bytes) {
  if (auto r = Check(bytes.size()); !r) return r;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", file_name_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Writer::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

Result<> Writer::Check(size_t n) {
  if (fd_ >= 0) {
    struct stat cur;
    const bool have_cur = ::fstat(fd_, &cur) == 0;
    struct stat st;
    if (::stat(file_name_.c_str(), &st) != 0) {
      // Deleted or moved away from outside: start a new file under the name.
      if (errno == ENOENT) Close();
    } else if (have_cur && (st.st_dev != cur.st_dev || st.st_ino != cur.st_ino)) {
      // Rotated from outside: the name now belongs to another file; use it.
      Close();
    }
    if (fd_ >= 0 && have_cur && opts_.MaxSize > 0) {
      const int64_t size = cur.st_size;
      // size + n > MaxSize, without overflow for any n.
      const bool due = n > static_cast<uint64_t>(opts_.MaxSize) ||
                       size > opts_.MaxSize - static_cast<int64_t>(n);
      if (due && !(retry_ && size < retry_->size && clock_.Mono() < retry_->at)) {
        Close();
        if (Rotate(clock_.Now())) {
          retry_.reset();
        } else {
          // The move failed and will most likely fail again at once: retrying
          // it before every write would list, delete and rename for every
          // line. Keep appending to the file until it has grown by another
          // MaxSize or a minute has passed, whichever comes first.
          retry_ = RetryAfter{size > INT64_MAX - opts_.MaxSize ? INT64_MAX : size + opts_.MaxSize,
                              AddSaturating(clock_.Mono(), std::chrono::minutes(1))};
        }
      }
    }
  }
  if (fd_ < 0) return Open();
  return {};
}

Result<> Writer::Open() {
  int fd = ::open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(PathError("open", file_name_, errno));
  fd_ = fd;
  // Text still buffered in stdio belongs to the file it was written for: push
  // it out before the standard streams move. dup2 leaves fd 1 and 2 without
  // close-on-exec, so child processes write into the log as well.
  if (opts_.CaptureStdout && fd_ != STDOUT_FILENO) {
    std::fflush(stdout);
    ::dup2(fd_, STDOUT_FILENO);
  }
  if (opts_.CaptureStderr && fd_ != STDERR_FILENO) {
    std::fflush(stderr);
    ::dup2(fd_, STDERR_FILENO);
  }
  return {};
}

bool Writer::Rotate(WallTime t) {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups();
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    // With the file about to be rotated, MaxBackups remain.
    for (size_t i = keep; i < listed->size(); ++i) ::unlink((*listed)[i].path.c_str());
  }

  const std::string ts = BackupTs(t);
  std::string backup = file_name_ + "." + ts;
  if (!last_backup_) {
    if (!listed) listed = ListBackups();
    last_backup_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  if (ts == last_backup_->ts) {
    ++last_backup_->index;
    backup += "." + std::to_string(last_backup_->index);
  } else {
    last_backup_ = BackupInfo{ts, 0, ""};
  }
  // A failed move is not an error: the next open then appends to the file
  // that stayed, or creates a fresh one. The backup's index stays taken, so a
  // retry tries the next name.
  return ::rename(file_name_.c_str(), backup.c_str()) == 0 || errno == ENOENT;
}

std::vector<Writer::BackupInfo> Writer::ListBackups() const {
  std::vector<BackupInfo> out;
  const std::string pattern = GlobEscape(file_name_) + ".????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // Every match lies in the live file's directory; compare the names there.
    const std::string prefix = std::string(BaseName(file_name_)) + ".";
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string_view path = g.gl_pathv[i];
      std::string_view rest = BaseName(path);
      if (!rest.starts_with(prefix)) continue;
      rest.remove_prefix(prefix.size());
      // Exactly "DDDDDDDD.DDDD" with an optional ".D...": the date and minute,
      // then the index of a further rotation in that minute.
      if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) ||
          !AllDigits(rest.substr(9, 4))) {
        continue;
      }
      BackupInfo b{std::string(rest.substr(0, 13)), 0, std::string(path)};
      if (rest.size() > 13) {
        const std::string_view index = rest.substr(14);
        if (rest[13] != '.' || index.empty() || !AllDigits(index)) continue;
        // Digits that do not fit the index drop the entry.
        auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), b.index);
        if (ec != std::errc() || end != index.data() + index.size()) continue;
      }
      out.push_back(std::move(b));
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

}  // namespace hx::logfile

#include "log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "core/mutex.h"

namespace hx::log {
namespace {

constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::atomic<int> g_level{kInfo};
Mutex g_level_mu;   // held by SetLevel while it changes the level and the decoration
Mutex g_syslog_mu;  // held by UseSyslog while it chooses and installs an identity

std::atomic<std::shared_ptr<LineWriter>>& Output() {
  // Never destroyed: threads may log until the process ends.
  static auto* out = new std::atomic<std::shared_ptr<LineWriter>>(
      std::make_shared<LineWriter>(std::make_unique<FdWriter>(2), false));
  return *out;
}

// Hands each line to syslog(3), at the priority of the line's level (a bare
// line, of no level, is informational). syslog stamps the time itself.
class SyslogWriter final : public Writer {
 public:
  Result<> Write(std::string_view bytes) override { return WriteLevel(0, bytes); }
  Result<> WriteLevel(int level, std::string_view bytes) override {
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    syslog(Priority(level), "%.*s", static_cast<int>(bytes.size()), bytes.data());
    return {};
  }

 private:
  static int Priority(int level) {
    switch (level) {
      case kFatal: return LOG_CRIT;
      case kError: return LOG_ERR;
      case kWarn: return LOG_WARNING;
      case kDebug:
      case kSource: return LOG_DEBUG;
      default: return LOG_INFO;  // INFO, VERBOSE and bare lines
    }
  }
};

// The fatal errors of the layers below the logger are written like its own
// fatal lines. Installed when the logger is linked in; before any destination
// is chosen the log goes to standard error, as those errors do without it.
[[maybe_unused]] const bool g_fatal_report_installed =
    (SetFatalReport([](const std::string& text, const std::source_location& where) {
       internal::Emit(kFatal, internal::kFatalName, text, where);
     }),
     true);

}  // namespace

std::string_view LevelName(int level) {
  if (level < kDisabled || level > kSource) {
    throw Panic("log: invalid level " + std::to_string(level));
  }
  return kNames[level];
}

void SetLevel(int level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  MutexLock lock(g_level_mu);
  GetOutput()->set_show_source(level == kSource);
  g_level.store(level == kSource ? kDebug : level, std::memory_order_relaxed);
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

std::shared_ptr<LineWriter> GetOutput() { return Output().load(); }

void SetOutput(std::shared_ptr<LineWriter> out) { Output().store(std::move(out)); }

std::shared_ptr<LineWriter> StandardLineWriter() {
  static auto* std_writer =
      new std::shared_ptr<LineWriter>(std::make_shared<LineWriter>(std::make_unique<FdWriter>(2), false));
  return *std_writer;
}

Result<> UseLogfile(const std::string& path, std::optional<logfile::Options> options) {
  auto current = GetOutput();
  auto file = logfile::Writer::New(path, options.value_or(logfile::Options{}), current->clock());
  if (!file) return Fail(file.error());
  SetOutput(std::make_shared<LineWriter>(std::move(*file), current->show_source(),
                                         current->clock()));
  return {};
}

Result<> UseSyslog(const std::string& tag) {
  {
    // openlog keeps the pointer, and another thread's syslog may be reading
    // the current identity while this call runs: an identity once given is
    // never freed or changed. Each distinct one is kept until the process
    // ends, in a set, whose elements never move; a process uses very few.
    static auto* idents = new std::set<std::string>();
    MutexLock lock(g_syslog_mu);
    const auto it = idents->insert(tag).first;
    openlog(it->c_str(), LOG_NDELAY | LOG_PID, LOG_DAEMON);
  }
  auto current = GetOutput();
  SetOutput(std::make_shared<LineWriter>(std::make_unique<SyslogWriter>(), current->show_source(),
                                         current->clock(), /*dated=*/false));
  return {};
}

namespace internal {

void Emit(int threshold, std::string_view name, std::string_view message,
          const std::source_location& where) {
  int level = GetLevel();
  if (level < threshold) return;
  std::string text =
      level < kInfo ? fmt::format("[{}] {}", name, message)
                    : fmt::format("[{}] pid[{}] {}", name, ::getpid(), message);
  GetOutput()->Write(text, where, threshold);
}

void ExitFatal() { std::_Exit(1); }

}  // namespace internal
}  // namespace hx::log

/*
 * Builds each line as a private string before taking the lock, then hands it to the destination in
 * one call under the mutex that Reopen also takes.
 */
#include "log/line_writer.h"

#include <fmt/format.h>

#include <ctime>
#include <string>

namespace hx::log {

void AppendLogTime(std::string& out, WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would share one static buffer between
  // the threads that log.
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

LineWriter::LineWriter(std::unique_ptr<Writer> dest, bool show_source, Clock& clock, bool dated)
    : dest_(std::move(dest)), show_source_(show_source), clock_(clock), dated_(dated) {}

void LineWriter::Write(std::string_view text, std::source_location where, int level) {
  std::string line;
  line.reserve(text.size() + 64);
  if (dated_) {
    AppendLogTime(line, clock_.Now());
    line += ' ';
  }
  if (show_source()) {
    std::string_view file = where.file_name();
    // Keeps what follows the last slash, so "src/log/log.cc" is shown as "log.cc"; a name without
    // a slash stays whole.
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (file.empty()) file = "???";
    fmt::format_to(std::back_inserter(line), "{}:{}: ", file, where.line());
  }
  line += text;
  if (line.back() != '\n') line += '\n';
  MutexLock lock(mu_);
  (void)dest_->WriteLevel(level, line);
}

void LineWriter::Reopen() {
  MutexLock lock(mu_);
  dest_->Reopen();
}

}  // namespace hx::log

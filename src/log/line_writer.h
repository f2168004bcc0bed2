// The bare line writer: date and time in front of each line, one write a line.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/writer.h"

namespace hx::log {

// Appends "YYYY/MM/DD hh:mm:ss", `t` in local time: the form that begins
// every log line.
void AppendLogTime(std::string& out, WallTime t);

// Writes "YYYY/MM/DD hh:mm:ss " (local time; left out when not `dated`, for
// destinations that stamp lines themselves), optionally "file.cc:123: ", then
// the text and a newline unless the text ends with one. Each line goes to the
// destination in one write, under the writer's lock, so lines of different
// threads never interleave. Write errors are ignored.
class LineWriter {
 public:
  LineWriter(std::unique_ptr<Writer> dest, bool show_source, Clock& clock = RealClock(),
             bool dated = true);

  // `level` is the logger's level of the line, 0 for a bare line.
  void Write(std::string_view text, std::source_location where = std::source_location::current(),
             int level = 0);
  // Has the destination let go of what it writes to (SIGHUP after rotation).
  void Reopen();

  bool show_source() const { return show_source_.load(std::memory_order_relaxed); }
  void set_show_source(bool on) { show_source_.store(on, std::memory_order_relaxed); }
  Clock& clock() const { return clock_; }

 private:
  Mutex mu_;
  const std::unique_ptr<Writer> dest_ PT_GUARDED_BY(mu_);
  std::atomic<bool> show_source_;
  Clock& clock_;
  const bool dated_;
};

}  // namespace hx::log

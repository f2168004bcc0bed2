// A run of failed attempts of a repeated task, and the one line that says it
// has ended.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "log/line_writer.h"
#include "log/log.h"

namespace hx::log {

// "2027/01/01 04:05:06": `t` in local time, in the form that begins every log
// line, so that a time named in a message reads like the lines around it.
inline std::string LogTime(WallTime t) {
  std::string out;
  AppendLogTime(out, t);
  return out;
}

// "<done> after 12 failed <unit>s since 2027/01/01 04:05:06" ("1 failed
// <unit>" for one).
inline std::string RecoveryText(std::string_view done, uint64_t failed, std::string_view unit,
                                WallTime since) {
  return fmt::format("{} after {} failed {}{} since {}", done, failed, unit, failed == 1 ? "" : "s",
                     LogTime(since));
}

// Counts the failures since the last success. Belongs to one thread. The
// success path costs one comparison while nothing failed.
class FailureRun {
 public:
  // One failed attempt; the first of a run notes `at` as its start.
  void Failed(WallTime at) {
    if (failed_++ == 0) since_ = at;
  }
  // A successful attempt. After failures it logs one INFO line
  // (RecoveryText) and forgets them; true when it did.
  bool Succeeded(std::string_view done, std::string_view unit) {
    if (failed_ == 0) return false;
    Printf("{}", RecoveryText(done, failed_, unit, since_));
    failed_ = 0;
    return true;
  }
  uint64_t failed() const { return failed_; }

 private:
  uint64_t failed_ = 0;
  WallTime since_{};
};

}  // namespace hx::log

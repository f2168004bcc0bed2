// Sends the process log to memory for the life of a test.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "core/clock.h"
#include "log/log.h"

namespace hx::testing {

// While alive, the process log goes to memory at `level`, its lines dated by
// `clock`; the previous writer and level come back afterwards.
class LogCapture {
 public:
  explicit LogCapture(int level = log::kInfo, Clock& clock = RealClock())
      : saved_(log::GetOutput()), level_(log::GetLevel()) {
    auto capture = std::make_unique<CaptureWriter>();
    capture_ = capture.get();
    log::SetOutput(std::make_shared<log::LineWriter>(std::move(capture), false, clock));
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetLevel(level_);
    log::SetOutput(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line without its date, time, process id and newline: "[WARN] text".
  std::vector<std::string> Lines() const {
    const std::string pid = "pid[" + std::to_string(::getpid()) + "] ";
    std::vector<std::string> out;
    for (std::string w : capture_->writes()) {
      w.erase(0, sizeof("2024/01/02 15:30:00 ") - 1);
      if (size_t at = w.find(pid); at != std::string::npos) w.erase(at, pid.size());
      if (!w.empty() && w.back() == '\n') w.pop_back();
      out.push_back(std::move(w));
    }
    return out;
  }
  // Everything written, as written.
  std::string Text() const { return capture_->text(); }
  std::vector<std::string> Writes() const { return capture_->writes(); }
  void Clear() { capture_->Clear(); }

 private:
  std::shared_ptr<log::LineWriter> saved_;
  int level_;
  CaptureWriter* capture_ = nullptr;
};

}  // namespace hx::testing

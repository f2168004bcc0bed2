// Captures the process log for the tests of this folder.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "log/log.h"

namespace hx::conn::testing {

// Sends the process log to memory at `level` while alive; restores the
// previous writer and level afterwards.
class LogCapture {
 public:
  explicit LogCapture(int level = log::kInfo) : saved_(log::GetOutput()), level_(log::GetLevel()) {
    auto capture = std::make_unique<hx::testing::CaptureWriter>();
    capture_ = capture.get();
    log::SetOutput(std::make_shared<log::LineWriter>(std::move(capture), false));
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetLevel(level_);
    log::SetOutput(saved_);
  }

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
  std::string Text() const { return capture_->text(); }

 private:
  std::shared_ptr<log::LineWriter> saved_;
  int level_;
  hx::testing::CaptureWriter* capture_ = nullptr;
};

}  // namespace hx::conn::testing

// A destination for log lines that keeps each write, for tests.
#pragma once

#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/writer.h"

namespace hx::testing {

class CaptureWriter final : public Writer {
 public:
  Result<> Write(std::string_view bytes) override {
    MutexLock lock(mu_);
    writes_.emplace_back(bytes);
    return {};
  }
  // One entry per write.
  std::vector<std::string> writes() {
    MutexLock lock(mu_);
    return writes_;
  }
  void Clear() {
    MutexLock lock(mu_);
    writes_.clear();
  }
  // Everything written, run together.
  std::string text() {
    MutexLock lock(mu_);
    std::string out;
    for (const auto& w : writes_) out += w;
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
};

}  // namespace hx::testing

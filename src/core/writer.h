// Where bytes go: the log's destinations implement this.
#pragma once

#include <string_view>

#include "core/error.h"

namespace hx {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or gives the error that stopped it.
  virtual Result<> Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard error, for one).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<> Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace hx

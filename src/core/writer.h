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
  // Writes one line of the logger's `level` (its number, 0 when none
  // applies). Destinations that rank lines, the system log, override it.
  virtual Result<> WriteLevel(int level, std::string_view bytes) {
    (void)level;
    return Write(bytes);
  }
  // Lets go of the destination, so that the next write opens it again by its
  // name (after log rotation moved it). Most destinations have none to let go.
  virtual void Reopen() {}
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

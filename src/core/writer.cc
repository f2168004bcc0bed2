/*
 * Hands bytes to a descriptor through repeated write calls, resuming after short and interrupted
 * ones, until none is left or one fails.
 */
#include "core/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hx {

Result<> FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("write: " + ErrnoText(errno), "*fs.PathError"));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace hx

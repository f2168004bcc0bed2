/*
 * Creates a directory by recursing to its parent first, so missing levels are made from the top
 * down.
 */
#include "core/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace hx {

Result<> MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes go first: the parent of "/a/b/" is "/a", not "/a/b".
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(parent.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because lstat may overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace hx

// Making a directory with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace hx {

// Creates `path` and its missing parents with `mode`; an existing directory
// is fine, a file in the way is "not a directory" ("mkdir PATH: ...").
Result<> MakeDirs(const std::string& path, mode_t mode);

}  // namespace hx

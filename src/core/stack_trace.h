#pragma once

#include <string>

namespace hx {

// The calling thread's stack, one frame a line, innermost first, with
// demangled names where the binary exports them. `skip` drops that many
// innermost frames besides this function's own.
std::string CurrentStackTrace(int skip = 0);

}  // namespace hx

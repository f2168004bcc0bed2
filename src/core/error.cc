#include "core/error.h"

#include "core/stack_trace.h"

namespace hx {

Panic::Panic(const std::string& value) : std::runtime_error(value), stack_(CurrentStackTrace(1)) {}

}  // namespace hx

#include "core/error.h"

#include "core/stack_trace.h"

#include <cstring>

namespace hx {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), "*fs.PathError");
}

Panic::Panic(const std::string& value) : std::runtime_error(value), stack_(CurrentStackTrace(1)) {}

}  // namespace hx

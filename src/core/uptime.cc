#include "core/uptime.h"

#include <algorithm>

namespace hx {

uint32_t Uptime::GetUptimeSeconds() const {
  const int64_t whole = std::chrono::floor<std::chrono::seconds>(clock_.Mono() - start_).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(whole, 1, UINT32_MAX));
}

}  // namespace hx

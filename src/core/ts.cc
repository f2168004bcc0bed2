#include "core/ts.h"

#include <string>

#include "core/error.h"
#include "core/ident.h"

namespace hx {
namespace {

void CheckPeriod(uint32_t period) {
  if (period == 0) throw Panic("Ts: period must be above zero");
}

}  // namespace

Ts Ts::FromTime(WallTime t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts{static_cast<uint32_t>(static_cast<uint64_t>(secs))};
}

WallTime Ts::Time() const { return WallTime(std::chrono::seconds(value)); }

Ts Ts::Floor(uint32_t period) const {
  CheckPeriod(period);
  return Ts{value - value % period};
}

Ts Ts::Ceil(uint32_t period) const {
  CheckPeriod(period);
  uint32_t rem = value % period;
  return rem == 0 ? *this : Ts{value - rem + period};
}

Ts Ts::RandomlyWithin(uint32_t period, std::initializer_list<uint32_t> seeds) const {
  return Floor(period).RandomlyWithinNext(period, seeds);
}

Ts Ts::RandomlyWithinNext(uint32_t period, std::initializer_list<uint32_t> seeds) const {
  CheckPeriod(period);
  uint32_t x = value;
  if (seeds.size() > 0) x += *seeds.begin();
  const char be[4] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16),
                      static_cast<char>(x >> 8), static_cast<char>(x)};
  auto d = Md5(std::string_view(be, 4));
  uint32_t h = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return Ts{value + h % period};
}

}  // namespace hx

// A whole Unix second in 32 bits: the timestamp of metric samples.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>

#include "core/clock.h"

namespace hx {

struct Ts {
  uint32_t value = 0;

  static Ts Now(Clock& clock) { return FromTime(clock.Now()); }
  // The whole seconds of `t`'s Unix time, wrapped to 32 bits.
  static Ts FromTime(WallTime t);
  // The start of this second.
  WallTime Time() const;

  // `period` must be above 0 (a Panic otherwise).
  Ts Floor(uint32_t period) const;
  Ts Ceil(uint32_t period) const;
  // A second in [Floor(period), Floor(period) + period), fixed by the period
  // that holds this second and the first seed.
  Ts RandomlyWithin(uint32_t period, std::initializer_list<uint32_t> seeds = {}) const;
  // A second in [this, this + period), fixed by this second and the first seed.
  Ts RandomlyWithinNext(uint32_t period, std::initializer_list<uint32_t> seeds = {}) const;

  friend auto operator<=>(Ts, Ts) = default;
};

}  // namespace hx

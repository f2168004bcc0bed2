/*
 * Folds samples into a running average in constant space, either from the first sample or after a
 * warm-up.
 */
#include "robust/ewma.h"

namespace hx::robust {

void SimpleEWMA::Add(double x) {
  constexpr double kDecay = 2.0 / 31;
  // A value of 0 doubles as "no sample yet". With 4 held, adding 35 gives (70 + 116) / 31 = 6.
  value_ = value_ == 0 ? x : x * kDecay + value_ * (29.0 / 31);
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmUpSamples) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmUpSamples) {
    // The count stops at 11, so it cannot wrap.
    ++count_;
    value_ = (value_ / kWarmUpSamples) * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace hx::robust

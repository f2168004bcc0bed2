// Exponentially weighted moving averages of a failure rate.
#pragma once

#include <cstdint>
#include <memory>

namespace hx::robust {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
};

// The average over about 30 samples, without warm-up: the first sample
// becomes the value.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// The average over about `age` samples. Reads 0 until more than ten samples
// were added; the eleventh starts the average from the mean of the first ten.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double x) override;
  double Value() const override { return count_ <= kWarmUpSamples ? 0 : value_; }

 private:
  static constexpr uint8_t kWarmUpSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// SimpleEWMA for an age of exactly 30, VariableEWMA otherwise.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace hx::robust

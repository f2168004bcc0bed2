/*
 * Checks both averages against values worked out by hand, created through NewMovingAverage so that
 * the choice by age is tested too.
 */
#include "robust/ewma.h"

#include <gtest/gtest.h>

namespace hx::robust {
namespace {

TEST(MovingAverage, AgeThirtyIsSimpleAndStartsAtTheFirstSample) {
  auto a = NewMovingAverage(30);
  ASSERT_NE(dynamic_cast<SimpleEWMA*>(a.get()), nullptr);
  a->Add(4);
  EXPECT_EQ(a->Value(), 4);
  a->Add(35);
  EXPECT_DOUBLE_EQ(a->Value(), 35 * 2.0 / 31 + 4 * 29.0 / 31);
}

TEST(MovingAverage, VariableReadsZeroDuringWarmUpThenStartsFromTheMean) {
  auto a = NewMovingAverage(5);  // decay 1/3
  ASSERT_NE(dynamic_cast<VariableEWMA*>(a.get()), nullptr);
  for (int i = 1; i <= 10; ++i) {
    a->Add(i);
    EXPECT_EQ(a->Value(), 0) << i;
  }
  // The eleventh sample ends the warm-up: 11/3 + 20/3 = 31/3, about 10.33.
  a->Add(20);  // mean of 1..10 is 5.5
  EXPECT_DOUBLE_EQ(a->Value(), 5.5 * 2 / 3 + 20.0 / 3);
  // Ordinary decay from here: 62/9 + 6/9 = 68/9, about 7.56.
  a->Add(2);
  EXPECT_DOUBLE_EQ(a->Value(), (5.5 * 2 / 3 + 20.0 / 3) * 2 / 3 + 2.0 / 3);
}

}  // namespace
}  // namespace hx::robust

#include "core/ts.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace hx {
namespace {

TEST(Ts, FloorAndCeil) {
  EXPECT_EQ(Ts{120}.Ceil(60), Ts{120});
  EXPECT_EQ(Ts{121}.Ceil(60), Ts{180});
  EXPECT_EQ(Ts{179}.Floor(60), Ts{120});
  EXPECT_EQ(Ts{0}.Ceil(60), Ts{0});
  EXPECT_THROW(Ts{5}.Floor(0), Panic);
}

TEST(Ts, FromTimeTruncatesAndWraps) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(Ts::FromTime(WallTime(milliseconds(1700000000999))), Ts{1700000000});
  EXPECT_EQ(Ts::FromTime(WallTime(seconds((int64_t{1} << 32) + 7))), Ts{7});
  EXPECT_EQ(Ts{1700000000}.Time(), WallTime(seconds(1700000000)));
  FakeClock clock;
  EXPECT_EQ(Ts::Now(clock), Ts{FakeClock::kDefaultStartUnixSeconds});
}

TEST(Ts, RandomlyWithinIsFixedByPeriodAndSeed) {
  const Ts t{1704209400};  // a whole minute
  // MD5 of the big-endian seconds (plus seed), reduced modulo the period.
  EXPECT_EQ(t.RandomlyWithin(60, {12}), Ts{1704209409});
  EXPECT_EQ(t.RandomlyWithin(60), Ts{1704209445});
  // Any second of the same minute gives the same result.
  EXPECT_EQ(Ts{1704209437}.RandomlyWithin(60, {12}), Ts{1704209409});
  EXPECT_EQ(Ts{1704209459}.RandomlyWithin(60), Ts{1704209445});
  // Only the first seed counts.
  EXPECT_EQ(t.RandomlyWithin(60, {12, 99}), Ts{1704209409});
  for (uint32_t s = 0; s < 500; s += 7) {
    Ts r = Ts{s * 1000 + 17}.RandomlyWithin(60, {s});
    Ts base = Ts{s * 1000 + 17}.Floor(60);
    EXPECT_GE(r, base);
    EXPECT_LT(r.value, base.value + 60);
  }
}

}  // namespace
}  // namespace hx

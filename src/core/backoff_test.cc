#include "core/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace hx::backoff {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Backoff, FullJitterStaysWithinTheDoublingCeilingUpToTheCap) {
  Random r(1);
  // attempt -> ceiling for base 5 s, cap 5 min.
  const struct {
    int attempt;
    Duration ceiling;
  } cases[] = {{-1, seconds(5)}, {0, seconds(5)},  {1, seconds(10)}, {2, seconds(20)},
               {5, seconds(160)}, {6, minutes(5)}, {7, minutes(5)},  {1000, minutes(5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    Duration low = c.ceiling, high = Duration::zero();
    for (int i = 0; i < 2000; ++i) {
      const Duration d = FullJitter(r, c.attempt, seconds(5), minutes(5));
      ASSERT_GE(d, Duration::zero());
      ASSERT_LE(d, c.ceiling);
      low = std::min(low, d);
      high = std::max(high, d);
    }
    // The draws cover the range, not a corner of it.
    EXPECT_LT(low, c.ceiling / 20);
    EXPECT_GT(high, c.ceiling * 19 / 20);
  }
  EXPECT_EQ(FullJitter(r, 3, Duration::zero(), minutes(5)), Duration::zero());
}

TEST(Backoff, JitterKeepsEachDrawWithinTheSpreadAndVaries) {
  Random r(Random::HostSeed(42));
  for (Duration mean : {Duration(seconds(37)), Duration(seconds(5)), Duration(seconds(61)),
                        Duration(milliseconds(1))}) {
    SCOPED_TRACE(mean.count());
    std::set<Duration::rep> seen;
    double sum = 0;
    for (int i = 0; i < 20; ++i) {
      const Duration d = Jitter(r, mean, 0.2);
      EXPECT_GE(d, mean * 8 / 10);
      EXPECT_LE(d, mean * 12 / 10);
      seen.insert(d.count());
      sum += static_cast<double>(d.count());
    }
    EXPECT_GT(seen.size(), 1u) << "20 draws all alike";
    // The mean is kept (20 draws of a ±20% spread: well within ±10%).
    EXPECT_NEAR(sum / 20, static_cast<double>(mean.count()), 0.1 * static_cast<double>(mean.count()));
  }
  EXPECT_EQ(Jitter(r, seconds(37), 0), seconds(37));
  EXPECT_EQ(Jitter(r, Duration::zero()), Duration::zero());
}

// The waits of two hosts differ for the same entropy, as do two starts of
// one host; one seed gives one stream.
TEST(Backoff, StreamsDifferByHostAndByStart) {
  auto waits = [](uint64_t seed) {
    Random r(seed);
    std::vector<Duration> out;
    for (int k = 0; k < 8; ++k) out.push_back(FullJitter(r, k, seconds(5), minutes(5)));
    return out;
  };
  const uint64_t entropy = 0x1234;
  EXPECT_EQ(waits(Random::SeedFor(7, entropy)), waits(Random::SeedFor(7, entropy)));
  EXPECT_NE(waits(Random::SeedFor(7, entropy)), waits(Random::SeedFor(8, entropy)));
  EXPECT_NE(waits(Random::SeedFor(7, 0)), waits(Random::SeedFor(8, 0)));
  EXPECT_NE(waits(Random::HostSeed(7)), waits(Random::HostSeed(7)));
  // Neighbouring host ids (as a fleet numbers them) do not give neighbouring
  // first waits: over 200 hosts the first waits spread over the range.
  std::set<int64_t> tenths;
  for (uint64_t host = 1000; host < 1200; ++host) {
    Random r(Random::SeedFor(host, entropy));
    tenths.insert(FullJitter(r, 0, seconds(5), minutes(5)) / milliseconds(500));
  }
  EXPECT_GE(tenths.size(), 9u);
}

}  // namespace
}  // namespace hx::backoff

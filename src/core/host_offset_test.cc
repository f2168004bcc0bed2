#include "core/host_offset.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/one_shot.h"

namespace hx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The offset worked out here from the digest itself, not through Ts.
int64_t OffsetByDigest(uint32_t host) {
  const unsigned char be[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                               static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(be, sizeof be, d, &n, EVP_md5(), nullptr), 1);
  const uint32_t h = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return h % 1000;
}

TEST(HostOffset, IsTheDigestOfTheHostIdAndSpreadsHostsOverTheSecond) {
  const uint64_t hosts[] = {0, 1, 7, 12, 255, 256, 65536, 123456789, 0xdeadbeef, 0xffffffff};
  std::set<int64_t> seen;
  for (uint64_t host : hosts) {
    const int64_t want = OffsetByDigest(static_cast<uint32_t>(host));
    EXPECT_EQ(HostOffset(host), milliseconds(want)) << host;
    seen.insert(want);
  }
  EXPECT_GE(seen.size(), 9u);  // the ten hosts do not share a place
  // Only the low 32 bits count, as for the check-in's second.
  EXPECT_EQ(HostOffset(0x500000007ULL), HostOffset(7));

  // Over many hosts: always within the second, and all over it.
  std::set<int64_t> offsets;
  for (uint64_t host = 1000; host < 3000; ++host) {
    const Duration d = HostOffset(host);
    ASSERT_GE(d, Duration::zero());
    ASSERT_LT(d, seconds(1));
    offsets.insert(std::chrono::duration_cast<milliseconds>(d).count() / 100);
  }
  EXPECT_EQ(offsets.size(), 10u);  // every tenth of the second is someone's
}

TEST(HostOffset, WaitsForTheNextInstantAtTheOffset) {
  const WallTime second = WallTime(seconds(1704209400));
  const struct {
    int64_t now_ms;  // past the whole second
    int64_t offset_ms;
    int64_t wait_ms;
  } cases[] = {
      {0, 300, 300},    // a tick on the whole second
      {7, 300, 293},    // a tick a little late
      {300, 300, 0},    // at the instant
      {320, 300, 0},    // just after it: at once, not a second later
      {349, 300, 0},
      {350, 300, 950},  // well after it: the next second's
      {900, 300, 400},
      {5, 0, 0},        // an offset below the tick's lateness
      {999, 0, 1},
      {0, 999, 999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UntilHostOffset(second + milliseconds(c.now_ms), milliseconds(c.offset_ms)), milliseconds(c.wait_ms))
        << c.now_ms << " " << c.offset_ms;
  }
}

TEST(HostOffset, AWaitEndsAtTheOffsetOrAtOnceOnAStop) {
  FakeClock clock;  // on a whole second
  OneShot stop;
  std::atomic<int> result{-1};
  std::thread waiting([&] { result = WaitForHostOffset(clock, milliseconds(300), &stop) ? 1 : 0; });
  clock.AwaitWaiters(1);
  clock.Advance(milliseconds(299));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(result, -1);
  clock.Advance(milliseconds(1));
  waiting.join();
  EXPECT_EQ(result, 1);

  // A stop during the wait ends it with no time passing.
  std::thread stopped([&] { result = WaitForHostOffset(clock, milliseconds(200), &stop) ? 1 : 0; });
  clock.AwaitWaiters(1);
  stop.Raise();
  stopped.join();
  EXPECT_EQ(result, 0);
  // Raised already: no wait at all.
  EXPECT_FALSE(WaitForHostOffset(clock, milliseconds(900), &stop));
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace hx

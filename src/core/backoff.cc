#include "core/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace hx::backoff {
namespace {

// The finaliser of splitmix64: a bijection that spreads every input bit
// over the whole word.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

}  // namespace

Random::Random(uint64_t seed) : state_(seed) {}

uint64_t Random::SeedFor(uint64_t host, uint64_t entropy) {
  // Mix is one-to-one, so for one entropy distinct hosts give distinct seeds.
  return Mix(Mix(host + kGolden) ^ entropy);
}

uint64_t Random::Entropy() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
  return Mix(static_cast<uint64_t>(now) ^ Mix(static_cast<uint64_t>(wall)) ^
             (static_cast<uint64_t>(::getpid()) << 32));
}

uint64_t Random::Next() {
  MutexLock lock(mu_);
  state_ += kGolden;
  return Mix(state_);
}

uint64_t Random::UpTo(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t r = Next();
  if (n == UINT64_MAX) return r;
  // Multiply-and-shift: the bias is below n / 2^64, nothing for durations.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(r) * (n + 1)) >> 64);
}

Duration FullJitter(Random& random, int attempt, Duration base, Duration cap) {
  if (base <= Duration::zero() || cap <= Duration::zero()) return Duration::zero();
  Duration ceiling = std::min(base, cap);
  for (int k = 0; k < attempt && ceiling < cap; ++k) {
    ceiling = ceiling > cap / 2 ? cap : ceiling * 2;
  }
  ceiling = std::min(ceiling, cap);
  return Duration(static_cast<Duration::rep>(random.UpTo(static_cast<uint64_t>(ceiling.count()))));
}

Duration Jitter(Random& random, Duration mean, double spread) {
  if (mean <= Duration::zero() || !(spread > 0)) return mean;
  spread = std::min(spread, 1.0);
  const auto width = static_cast<uint64_t>(std::llround(static_cast<double>(mean.count()) * spread));
  const Duration low = mean - Duration(static_cast<Duration::rep>(width));
  return low + Duration(static_cast<Duration::rep>(random.UpTo(2 * width)));
}

}  // namespace hx::backoff

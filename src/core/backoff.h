// Random spreading of retries, so that agents which failed together (an
// outage of the service they all call) do not come back together.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/mutex.h"

namespace hx::backoff {

// A stream of pseudo-random numbers. Safe to share between threads.
class Random {
 public:
  // A fixed stream for `seed` (tests); see ForHost for the agent's.
  explicit Random(uint64_t seed);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // The seed of a process on `host`: the host id mixed with `entropy`, so
  // that two hosts never share a stream for the same entropy.
  static uint64_t SeedFor(uint64_t host, uint64_t entropy);
  // Fresh bits from the system's random source; the time and the process id
  // when that is not to be had (a spread that is a little worse is no reason
  // to fail).
  static uint64_t Entropy();
  // The seed for this process on `host`: agents of different hosts, and two
  // starts of one host, draw differently.
  static uint64_t HostSeed(uint64_t host) { return SeedFor(host, Entropy()); }

  uint64_t Next();
  // Uniform in [0, n]; 0 when n is 0.
  uint64_t UpTo(uint64_t n);

 private:
  Mutex mu_;
  uint64_t state_ GUARDED_BY(mu_);
};

// The wait before retry `attempt` (0 for the first retry) with exponential
// back-off and full jitter: uniform in [0, min(cap, base * 2^attempt)].
// A negative attempt counts as 0.
Duration FullJitter(Random& random, int attempt, Duration base, Duration cap);

// `mean` moved by a uniform share in [-spread, +spread] of itself (spread
// 0.2: [0.8 mean, 1.2 mean]). A mean of 0 or less, or a spread of 0 or
// less, is given back as it is.
Duration Jitter(Random& random, Duration mean, double spread = 0.2);

}  // namespace hx::backoff

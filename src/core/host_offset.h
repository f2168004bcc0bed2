// A host's own place within each second, so that a fleet's API calls, all
// driven by tickers aligned to whole seconds, do not arrive at the service
// within the same few milliseconds.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/wait.h"

namespace hx {

// A call that comes less than this after the host's instant in the second
// goes at once rather than a second later (a tick a few milliseconds late,
// a host whose offset is smaller than the tick's lateness).
inline constexpr Duration kHostOffsetSlack = std::chrono::milliseconds(50);

// Fixed by the host id as the check-in's second within the minute is: the
// first four bytes, big-endian, of the MD5 of the low 32 bits of `host` in
// big-endian order, modulo 1000, in milliseconds. In [0, 1000) ms.
Duration HostOffset(uint64_t host);

// How long from `now` until the next instant `offset` past a whole second
// (`offset` in [0, 1 s)): zero when this second's instant passed less than
// kHostOffsetSlack ago.
Duration UntilHostOffset(WallTime now, Duration offset);

// Waits on the calling thread until that instant, on `clock`; false at once
// when `stop` (may be null) is ready first, or already was.
bool WaitForHostOffset(Clock& clock, Duration offset, Waitable* stop);

}  // namespace hx

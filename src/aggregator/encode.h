// The two wire encodings of observations.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/sample.h"

namespace hx::aggregator {

// Largest datagram: a binary packet never exceeds it, and the text loop sends
// a datagram as soon as it reaches it.
inline constexpr size_t kMaxPacket = 508;
// Largest name a binary packet can carry: its length goes in one byte.
inline constexpr size_t kMaxBinaryName = 255;
inline constexpr size_t kPacketHeader = 16;
inline constexpr size_t kObservationHeader = 10;

// Appends the observation's text line, without a line end: "[host ]name value
// type", the host left out when 0, the value in plain decimal with the fewest
// digits that read back (a duration "t" as value/1000 followed by "us"). A
// type letter other than c, d, g, t is a programming error (Panic
// "unimplemented type X"). Does not allocate when `buf` has room.
void encodeObservation(const Observation& o, std::string& buf);

// Replaces `buf` with one binary packet holding as many leading observations
// as fit into `capacity` bytes, and gives how many. 0 means the first does
// not fit, or its name is longer than kMaxBinaryName. The header carries the
// first observation's host and timestamp. Does not allocate when `buf` has
// room for `capacity` bytes.
size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::string& buf,
                                size_t capacity = kMaxPacket);

}  // namespace hx::aggregator

// Random and derived identifiers.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

// `size` bytes from the system's random source as lower-case hex. The source
// failing is fatal: the process ends with status 1 (see FatalError).
std::string Rand(size_t size = 16);

// The first 8 bytes of the MD5 digest of `text`, big-endian.
uint64_t IDFromString(std::string_view text);

std::array<uint8_t, 16> Md5(std::string_view bytes);

namespace internal {

// The getrandom(2) call Rand reads through. Tests replace it with a failing
// one; gives the call it replaced.
using GetRandomFn = ssize_t (*)(void* buf, size_t len, unsigned flags);
GetRandomFn SetGetRandomForTest(GetRandomFn fn);

}  // namespace internal

}  // namespace hx

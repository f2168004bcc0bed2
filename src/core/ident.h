// Random and derived identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

// `size` bytes from the system's random source as lower-case hex. A failing
// source is not reported: the bytes it did not give stay zero.
std::string Rand(size_t size = 16);

// The first 8 bytes of the MD5 digest of `text`, big-endian.
uint64_t IDFromString(std::string_view text);

std::array<uint8_t, 16> Md5(std::string_view bytes);

}  // namespace hx

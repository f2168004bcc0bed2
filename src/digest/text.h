// Byte classes of the digest scanner. Only ASCII letters and digits are word
// bytes; every other byte, including those of multi-byte UTF-8 sequences, is
// punctuation to the scanner.
#pragma once

#include <cstdint>

namespace hx::digest {

// White space: every byte below 0x21 (NUL included) and 0xA0.
constexpr bool IsSpace(uint8_t c) { return c < 0x21 || c == 0xA0; }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsLowerAlpha(uint8_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsWordByte(uint8_t c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
constexpr bool IsHex(uint8_t c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsLowerHexLetter(uint8_t c) { return c >= 'a' && c <= 'f'; }
constexpr char Lower(uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace hx::digest

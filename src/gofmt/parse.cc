#include "gofmt/parse.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace hx::gofmt {
namespace {

constexpr char Lower(char c) { return static_cast<char>(c | 0x20); }  // ASCII letters only
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexLetter(char c) { return Lower(c) >= 'a' && Lower(c) <= 'f'; }

// Go's underscoreOK: "_" may stand only between two digits or between a base
// prefix and a digit. s is the whole number as read, sign and exponent
// included; any other character (".", "e", "p", ...) counts as a non-digit.
bool UnderscoresOk(std::string_view s) {
  // Class of the last character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ---- Floats -----------------------------------------------------------------

// Length of the common prefix of s and the lower-case word, ignoring case.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Go's special(): [+-]inf, [+-]infinity, nan. Sets v and returns true only
// when the whole of s is one of them.
bool ParseSpecial(std::string_view s, double& v) {
  if (s.empty()) return false;
  double sign = 1;
  size_t at = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    at = 1;
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {
      v = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const std::string_view rest = s.substr(at);
  const size_t n = CommonPrefixFold(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    v = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Go's readFloat, reduced to the syntax check: true when all of s is one
// decimal or hexadecimal floating-point literal. Appends it to out without
// its underscores, in a form strtod reads the same way.
bool ReadFloat(std::string_view s, std::string& out) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out.append(s.substr(i, 2));
    i += 2;
    hex = true;
  }
  bool saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      out.push_back(c);
    } else if (IsDigit(c) || (hex && IsHexLetter(c))) {
      saw_digits = true;
      out.push_back(c);
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    out.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        out.push_back(s[i]);
      }
    }
  } else if (hex) {
    return false;  // the binary exponent is mandatory
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoresOk(s);
}

// strtod in the "C" locale, whatever the process locale says about the
// decimal point. It rounds correctly, reads hexadecimal floats, and sets
// ERANGE both for overflow (returning ±HUGE_VAL) and for underflow (returning
// the rounded tiny value), which is exactly the information Go's rules need.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// ---- Integers ---------------------------------------------------------------

// Go's ParseUint(s, 0, 64), s without sign.
std::expected<uint64_t, ParseError> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseError::kSyntax);
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? Lower(s[1]) : 0;
    base = p == 'b' ? 2 : p == 'x' ? 16 : 8;
    s.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;  // smallest n for which n * base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return std::unexpected(ParseError::kSyntax);
    }
    if (d >= base) return std::unexpected(ParseError::kSyntax);
    if (n >= cutoff) return std::unexpected(ParseError::kRange);
    n *= base;
    if (n > kMax - d) return std::unexpected(ParseError::kRange);
    n += d;
  }
  if (underscores && !UnderscoresOk(s0)) return std::unexpected(ParseError::kSyntax);
  return n;
}

// ---- Durations --------------------------------------------------------------

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The time package's own quoting for error texts: '"' and '\' escaped, bytes
// below ' ' and all non-ASCII bytes as \xNN, one escape per byte.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      if (ch == '"' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::expected<bool, ParseError> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::unexpected(ParseError::kSyntax);
}

std::expected<uint64_t, ParseError> ParseUint(std::string_view s) { return ParseUnsigned(s); }

std::expected<int64_t, ParseError> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto u = ParseUnsigned(s);
  if (!u) return std::unexpected(u.error());
  if (*u > (neg ? kTwo63 : kTwo63 - 1)) return std::unexpected(ParseError::kRange);
  // Unsigned negation: 2^63 becomes INT64_MIN without signed overflow.
  return static_cast<int64_t>(neg ? 0 - *u : *u);
}

std::expected<double, ParseError> ParseFloat(std::string_view s) {
  double v;
  if (ParseSpecial(s, v)) return v;
  std::string text;
  text.reserve(s.size());
  if (!ReadFloat(s, text)) return std::unexpected(ParseError::kSyntax);
  char* end = nullptr;
  errno = 0;
  v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return std::unexpected(ParseError::kSyntax);
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(ParseError::kRange);
  return v;
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  const auto invalid = [orig] {
    return std::unexpected("time: invalid duration " + QuoteForError(orig));
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  // The magnitude is summed unsigned, up to 2^63 so that the most negative
  // duration can be written.
  uint64_t d = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();

    // Integer part; overflowing it is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kTwo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what fits in 63 bits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    // The unit runs up to the next number.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return std::unexpected("time: missing unit in duration " + QuoteForError(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return std::unexpected("time: unknown unit " + QuoteForError(u) + " in duration " +
                             QuoteForError(orig));
    }
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond;
      // the product is below one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    // Go compares only the sum with 2^63, so two terms of 2^63 each wrap to
    // zero there and are accepted as "0s"; refuse them instead.
    if (v > kTwo63 - d) return invalid();
    d += v;
  }
  if (!neg && d > kTwo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? 0 - d : d));
}

}  // namespace hx::gofmt

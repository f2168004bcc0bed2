#include "gofmt/gofmt.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace hx::gofmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// ---- Quote -----------------------------------------------------------------

struct RuneRange {
  char32_t lo, hi;
};

// Runes above U+00FF that Go's unicode.IsPrint rejects, as far as we can tell
// without carrying the Unicode tables. Go counts letters, marks, numbers,
// punctuation and symbols as printable; everything else (controls, format
// characters, separators other than ASCII space, surrogates, private use,
// noncharacters, unassigned code points) is escaped. This table lists the
// format characters, separators, surrogates, private-use areas and
// noncharacters, plus the wholly unassigned planes 4 to 13 and the
// unassigned parts of plane 14. Unassigned code points scattered inside the
// other planes are NOT listed, so those are kept as UTF-8 where Go would
// write \u or \U escapes. Sorted and disjoint.
constexpr RuneRange kNotPrint[] = {
    {0x0600, 0x0605},     // Arabic number signs (Cf)
    {0x061C, 0x061C},     // Arabic letter mark (Cf)
    {0x06DD, 0x06DD},     // Arabic end of ayah (Cf)
    {0x070F, 0x070F},     // Syriac abbreviation mark (Cf)
    {0x0890, 0x0891},     // Arabic pound / piastre mark above (Cf)
    {0x08E2, 0x08E2},     // Arabic disputed end of ayah (Cf)
    {0x1680, 0x1680},     // Ogham space mark (Zs)
    {0x180E, 0x180E},     // Mongolian vowel separator (Cf)
    {0x2000, 0x200F},     // spaces (Zs), zero-width and directional marks (Cf)
    {0x2028, 0x202F},     // line/paragraph separators, embeddings, narrow nbsp
    {0x205F, 0x206F},     // medium math space, word joiner, invisible operators
    {0x3000, 0x3000},     // ideographic space (Zs)
    {0xD800, 0xF8FF},     // surrogates, private use
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // byte order mark (Cf)
    {0xFFF0, 0xFFFB},     // unassigned, interlinear annotation (Cf)
    {0xFFFE, 0xFFFF},     // noncharacters
    {0x110BD, 0x110BD},   // Kaithi number sign (Cf)
    {0x110CD, 0x110CD},   // Kaithi number sign above (Cf)
    {0x13430, 0x1343F},   // Egyptian hieroglyph format controls (Cf)
    {0x1BCA0, 0x1BCA3},   // shorthand format controls (Cf)
    {0x1D173, 0x1D17A},   // musical symbol beam and phrase controls (Cf)
    {0x1FFFE, 0x1FFFF},   // noncharacters
    {0x2FFFE, 0x2FFFF},   // noncharacters
    {0x3FFFE, 0xE00FF},   // noncharacters, planes 4-13, tags (Cf)
    {0xE01F0, 0x10FFFF},  // rest of plane 14, private-use planes 15 and 16
};

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xFF) return r >= 0xA1 && r != 0xAD;
  const auto* it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it == std::begin(kNotPrint) || r > (it - 1)->hi;
}

// Decodes one UTF-8 sequence at the start of s (non-empty) the way Go's
// utf8.DecodeRuneInString does: returns the width, or 0 when the leading byte
// does not start a valid, shortest-form, non-surrogate encoding (Go's
// (RuneError, 1)).
int DecodeRune(std::string_view s, char32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < static_cast<size_t>(n)) return 0;
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  return n;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// ---- Floats ----------------------------------------------------------------

// Shortest round-trip decimal digits of a finite, non-negative double:
// value = 0.d[0]d[1]...d[nd-1] * 10^dp. Zero is the single digit "0", dp 1.
struct Digits {
  char d[24];
  int nd;
  int dp;
};

void ShortestDigits(double a, Digits& out) {
  // Fast path for the integral values counters produce. Below 2^53 every
  // integer is a double, so dropping any non-zero digit lands on another
  // double: the shortest digits are the integer's own, less trailing zeros.
  if (a < 0x1p53) {
    const auto i = static_cast<uint64_t>(a);
    if (static_cast<double>(i) == a) {
      const auto res = std::to_chars(out.d, out.d + sizeof out.d, i);
      out.dp = static_cast<int>(res.ptr - out.d);
      int nd = out.dp;
      while (nd > 1 && out.d[nd - 1] == '0') --nd;
      out.nd = nd;
      return;
    }
  }
  // to_chars without a precision yields the shortest digits that round-trip,
  // as "D[.DDD]e±XX".
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  int nd = 0;
  out.d[nd++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) out.d[nd++] = *p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p++ == '-';
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  out.nd = nd;
  out.dp = (neg_exp ? -e : e) + 1;
}

// Writes "NaN", "+Inf" or "-Inf" and returns the length, or 0 when v is finite.
size_t NonFinite(char* p, double v) {
  if (std::isnan(v)) {
    std::memcpy(p, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(p, v < 0 ? "-Inf" : "+Inf", 4);
    return 4;
  }
  return 0;
}

// Plain decimal layout of the digits, as strconv's 'f' with the shortest
// precision. Returns the end of the text.
char* LayoutPlain(char* p, const Digits& g) {
  if (g.dp > 0) {
    const int whole = std::min(g.dp, g.nd);
    std::memcpy(p, g.d, static_cast<size_t>(whole));
    p += whole;
    if (g.dp > g.nd) {
      std::memset(p, '0', static_cast<size_t>(g.dp - g.nd));
      p += g.dp - g.nd;
    }
  } else {
    *p++ = '0';
  }
  if (g.nd > g.dp) {
    *p++ = '.';
    int first = g.dp;
    if (first < 0) {
      std::memset(p, '0', static_cast<size_t>(-first));
      p += -first;
      first = 0;
    }
    std::memcpy(p, g.d + first, static_cast<size_t>(g.nd - first));
    p += g.nd - first;
  }
  return p;
}

// Exponent layout, as strconv's 'e' with the shortest precision:
// "d[.ddd]e±XX", at least two exponent digits.
char* LayoutExp(char* p, const Digits& g) {
  *p++ = g.d[0];
  if (g.nd > 1) {
    *p++ = '.';
    std::memcpy(p, g.d + 1, static_cast<size_t>(g.nd - 1));
    p += g.nd - 1;
  }
  *p++ = 'e';
  int e = g.dp - 1;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  } else {
    *p++ = '+';
  }
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    e %= 100;
  }
  *p++ = static_cast<char>('0' + e / 10);
  *p++ = static_cast<char>('0' + e % 10);
  return p;
}

// Longest plain text: "-0." and 323 zeros before the digit of 5e-324, or the
// 309 integer digits of the largest double.
constexpr size_t kPlainMax = 352;

// ---- Duration --------------------------------------------------------------

// Writes the fraction of v (the low `prec` decimal digits) right-aligned ending
// at `w`, without trailing zeros and with its dot, and returns the new start;
// v becomes the integer part.
char* FracBackward(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* IntBackward(char* w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

// ---- Time ------------------------------------------------------------------

void AppendPadded(std::string& out, long long v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = res.ptr - buf; n < width; ++n) out.push_back('0');
  out.append(buf, res.ptr);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    char32_t r = b;
    int width = 1;
    if (b >= 0x80) {
      width = DecodeRune(s, r);
      if (width == 0) {
        out += "\\x";
        AppendHex(out, b, 2);
        s.remove_prefix(1);
        continue;
      }
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data(), static_cast<size_t>(width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(width));
  }
  out.push_back('"');
  return out;
}

std::string Duration(std::chrono::nanoseconds d) {
  // Largest text: "-2562047h47m16.854775808s", 25 bytes.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negate in unsigned arithmetic so that the minimum int64 works too.
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < 1'000'000'000) {
    // Below one second: a single unit with a fraction, "1.5ms".
    if (u == 0) return "0s";
    int prec;
    *--w = 's';
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FracBackward(w, u, prec);
    w = IntBackward(w, u);
  } else {
    *--w = 's';
    w = FracBackward(w, u, 9);
    w = IntBackward(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = IntBackward(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = IntBackward(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

void AppendFloatV(std::string& out, double v) {
  char buf[40];
  char* p = buf;
  if (const size_t n = NonFinite(p, v)) {
    out.append(buf, n);
    return;
  }
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  Digits g;
  ShortestDigits(v, g);
  const int exp = g.dp - 1;
  p = (exp < -4 || exp >= 6) ? LayoutExp(p, g) : LayoutPlain(p, g);
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string FloatV(double v) {
  std::string out;
  AppendFloatV(out, v);
  return out;
}

void AppendFloatF(std::string& out, double v) {
  char buf[kPlainMax];
  char* p = buf;
  if (const size_t n = NonFinite(p, v)) {
    out.append(buf, n);
    return;
  }
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  Digits g;
  ShortestDigits(v, g);
  p = LayoutPlain(p, g);
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string FloatF(double v) {
  std::string out;
  AppendFloatF(out, v);
  return out;
}

std::string Fixed2(double v) {
  char buf[kPlainMax];
  if (const size_t n = NonFinite(buf, v)) return std::string(buf, n);
  // to_chars with a precision rounds the exact binary value, ties to even,
  // as Go does.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

std::string Time(std::chrono::system_clock::time_point t, bool utc) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<seconds>(since);
  const auto frac = static_cast<uint64_t>((since - secs).count());  // in [0, 1e9)

  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  long offset = 0;
  const char* zone = "UTC";
  if (!utc && localtime_r(&tt, &tm) != nullptr) {
    offset = tm.tm_gmtoff;
    if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  } else {
    gmtime_r(&tt, &tm);
  }

  std::string out;
  out.reserve(48);
  AppendPadded(out, static_cast<long long>(tm.tm_year) + 1900, 4);
  out.push_back('-');
  AppendPadded(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back(' ');
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
  if (frac != 0) {
    char buf[16];
    char* const end = buf + sizeof buf;
    uint64_t rest = frac + 1'000'000'000;  // keeps the leading zeros of the fraction
    char* w = FracBackward(end, rest, 9);
    out.append(w, end);
  }
  // Go's "-0700": the seconds of an offset are not shown.
  long minutes = offset / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  const char offset_text[] = {
      sign, static_cast<char>('0' + minutes / 600 % 10), static_cast<char>('0' + minutes / 60 % 10),
      static_cast<char>('0' + minutes % 60 / 10), static_cast<char>('0' + minutes % 10)};
  out.push_back(' ');
  out.append(offset_text, sizeof offset_text);
  out.push_back(' ');
  // Without a known abbreviation Go writes the offset in its place.
  if (*zone != '\0') {
    out += zone;
  } else {
    out.append(offset_text, sizeof offset_text);
  }
  return out;
}

}  // namespace hx::gofmt

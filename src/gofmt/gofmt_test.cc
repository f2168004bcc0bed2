/*
 * Checks the text forms of floats, durations, quoted strings, times and lists in two ways. Vectors
 * written by Go are read from a JSON file and compared case by case, and hand-written tables and
 * random values cover the edges those vectors may miss. Doubles and raw bytes are decoded from hex
 * before they reach the function under test. Local-time cases run under a guard that changes TZ
 * for the whole process and puts it back at scope end, so nothing else may use the time zone
 * meanwhile.
 */
#include "gofmt/gofmt.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <time.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace hx::gofmt {
namespace {

using std::chrono::nanoseconds;
using namespace std::string_literals;

// go-forms.json: vectors written by Go's own standard library.
simdjson::dom::element Forms() {
  // Elements point into memory owned by the parser, so the parser is static too and must outlive
  // doc. The file is loaded once, on the first call, and a failed load throws at the conversion to
  // element.
  static simdjson::dom::parser parser;
  static simdjson::dom::element doc = parser.load(HX_GOFMT_TESTDATA "/go-forms.json");
  return doc;
}

// The hex is the double's bit pattern, not its value: "3ff0000000000000" gives 1.0. This carries
// -0, NaN and denormals exactly.
double FromBits(std::string_view hex) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(std::string(hex), nullptr, 16)));
}

// Two hex digits make one byte, so "e282" becomes the bytes E2 82. An odd last digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The cast is needed because the tick of system_clock is up to the library; a clock coarser than a
// nanosecond would lose the last digits here.
std::chrono::system_clock::time_point FromUnixNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(ns)));
}

// Sets TZ for the lifetime of the guard and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may overwrite or free the storage getenv points
    // to.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so tzset must follow each change.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ means the system default, which differs from an empty one, so it is removed
      // rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> old_;
};

TEST(FloatTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["float64"]["cases"].get_array()) {
    const std::string_view bits = c["bits"];
    SCOPED_TRACE(bits);
    const double v = FromBits(bits);
    EXPECT_EQ(FloatV(v), std::string_view(c["v"]));
    EXPECT_EQ(FloatF(v), std::string_view(c["f_shortest"]));
    EXPECT_EQ(Fixed2(v), std::string_view(c["dot2"]));
    ++n;
  }
  // An empty or cut-down vector list would let the loop pass without testing much; the count rules
  // that out.
  EXPECT_GT(n, 30);
}

TEST(FloatTest, Table) {
  struct Case {
    double v;
    std::string v_form, f_form, dot2;
  };
  // 999999.5 has decimal exponent 5 and stays plain, while 1234567.5 has exponent 6 and switches
  // to exponent form. For -2.5e-300 the point lies 299 places before the first digit, hence 299
  // zeros. The negative NaN loses its sign because non-finite values are handled before the sign
  // is looked at.
  const Case cases[] = {
      {1e21, "1e+21", "1000000000000000000000", "1000000000000000000000.00"},
      {1234567.5, "1.2345675e+06", "1234567.5", "1234567.50"},
      {999999.5, "999999.5", "999999.5", "999999.50"},
      {0.000123, "0.000123", "0.000123", "0.00"},
      {1.5e-5, "1.5e-05", "0.000015", "0.00"},
      {-2.5e-300, "-2.5e-300", "-0." + std::string(299, '0') + "25", "-0.00"},
      {123.456, "123.456", "123.456", "123.46"},
      // Exact binary ties round to even; 2.675 is really 2.67499999...
      {0.125, "0.125", "0.125", "0.12"},
      {0.375, "0.375", "0.375", "0.38"},
      {2.675, "2.675", "2.675", "2.67"},
      {-0.005, "-0.005", "-0.005", "-0.01"},
      {std::numeric_limits<double>::denorm_min() * 3, "1.5e-323",
       "0." + std::string(322, '0') + "15", "0.00"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v_form);
    EXPECT_EQ(FloatV(c.v), c.v_form);
    EXPECT_EQ(FloatF(c.v), c.f_form);
    EXPECT_EQ(Fixed2(c.v), c.dot2);
  }
}

// Both layouts must read back as the same double; this catches digits or a
// decimal point put in the wrong place across the whole exponent range.
TEST(FloatTest, RoundTripsRandomBits) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // Patterns with all exponent bits set are infinities or NaNs, which have no digits to read
    // back.
    if (!std::isfinite(v)) continue;
    const std::string vf = FloatV(v);
    const std::string ff = FloatF(v);
    ASSERT_EQ(std::strtod(vf.c_str(), nullptr), v) << vf;
    ASSERT_EQ(std::strtod(ff.c_str(), nullptr), v) << ff;
    ASSERT_EQ(ff.find('e'), std::string::npos) << ff;
    const int exp10 = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // log10 can be off by one right at powers of ten; only judge clear cases.
    if (exp10 < -5 || exp10 > 6 || (exp10 > -4 && exp10 < 5)) {
      // Exponents -5, -4, 5 and 6 never get here: an error of one there could cross a switch point
      // and expect the wrong layout.
      ASSERT_EQ(vf.find('e') != std::string::npos, exp10 < -4 || exp10 >= 6) << vf;
    }
  }
}

// Integral values (counters) up to and past 2^53, at every magnitude: the
// plain form is the integer itself and the exponent form keeps no trailing
// zeros in its mantissa.
TEST(FloatTest, IntegralValues) {
  std::mt19937_64 rng(7);
  for (int bits = 1; bits <= 60; ++bits) {
    for (int i = 0; i < 500; ++i) {
      // Keeps the top bits of the draw, so n is below 2^bits. Starting at 1 keeps the shift at 63
      // or less; a shift by 64 would be undefined.
      const uint64_t n = rng() >> (64 - bits);
      const double v = static_cast<double>(n);
      const std::string vf = FloatV(v);
      ASSERT_EQ(std::strtod(vf.c_str(), nullptr), v) << vf;
      // The character before 'e' ends the mantissa: 1200000 must give "1.2e+06", not
      // "1.200000e+06" or "1.e+06".
      if (const auto e = vf.find('e'); e != std::string::npos) {
        ASSERT_NE(vf[e - 1], '0') << vf;
        ASSERT_NE(vf[e - 1], '.') << vf;
      }
      // Beyond 2^53 the conversion to double may round n, and the shortest digits are padded with
      // zeros, so the text need not equal the integer.
      if (bits <= 53) {
        ASSERT_EQ(FloatF(v), std::to_string(n));
        ASSERT_EQ(FloatF(-v), n == 0 ? "-0" : "-" + std::to_string(n));
      }
    }
  }
}

// The capacity is reserved before the data pointer is taken, so an unchanged pointer proves that
// no append reallocated. The largest double has 17 digits and 309 integer places, hence 292
// padding zeros.
TEST(FloatTest, AppendsInPlaceWithoutReallocating) {
  std::string out = "x=";
  out.reserve(1024);
  const char* data = out.data();
  AppendFloatV(out, 1e6);
  out += ',';
  AppendFloatF(out, std::numeric_limits<double>::denorm_min());
  out += ',';
  AppendFloatF(out, std::numeric_limits<double>::max());
  out += ',';
  AppendFloatV(out, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, "x=1e+06,0." + std::string(323, '0') + "5," + "17976931348623157" +
                     std::string(292, '0') + ",-Inf");
}

TEST(DurationTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["duration_string"].get_array()) {
    const int64_t ns = c["ns"];
    EXPECT_EQ(Duration(nanoseconds(ns)), std::string_view(c["string"])) << ns;
    ++n;
  }
  EXPECT_GT(n, 20);
}

TEST(DurationTest, Table) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {-1, "-1ns"},
      {-1500, "-1.5\u00b5s"},
      {1001, "1.001\u00b5s"},
      {1'000'001, "1.000001ms"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {120'500'000'000, "2m0.5s"},
      {3'600'000'000'000 + 60'000'000'000 + 1'000'000'000, "1h1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(QuoteTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["quote"]["cases"].get_array()) {
    // The input is kept as hex because a JSON string cannot hold invalid UTF-8.
    const std::string_view hex = c["in_hex"];
    EXPECT_EQ(Quote(FromHex(hex)), std::string_view(c["q"])) << hex;
    ++n;
  }
  EXPECT_GT(n, 10);
}

TEST(QuoteTest, Table) {
  const struct {
    // A std::string, so that the input starting with a NUL byte keeps its length.
    std::string in;
    const char* q;
  } cases[] = {
      {"it's", R"("it's")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"\0a"s, R"("\x00a")"},
      // Latin-1 range: C1 controls, no-break space and soft hyphen are escaped.
      {"\u0085\u00a0\u00ad\u00a1\u00ff", R"("\u0085\u00a0\u00ad¡ÿ")"},
      // Invalid UTF-8 goes byte by byte: truncated, overlong, surrogate, too large.
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80\xbf", R"("\x80\xbf")"},
      // Format characters, separators, private use, noncharacters.
      {"\u200b\u200f\u2029\u202f\u2060\u3000\ufeff",
       R"("\u200b\u200f\u2029\u202f\u2060\u3000\ufeff")"},
      {"\ue000\uf8ff\ufdd0\uffff", R"("\ue000\uf8ff\ufdd0\uffff")"},
      {"\U000E0001\U000F0000\U0010FFFF", R"("\U000e0001\U000f0000\U0010ffff")"},
      // Unassigned planes and the unassigned tail of plane 14.
      {"\U00050000\U000E01F0", R"("\U00050000\U000e01f0")"},
      // Printable: marks (incl. variation selectors), the replacement character, emoji.
      {"a\u0301\u034f\ufe0f\U000E0100\ufffd\U0001F600",
       "\"a\u0301\u034f\ufe0f\U000E0100\ufffd\U0001F600\""},
      {"\u4e16\u754c \u0416 \u05d0", "\"\u4e16\u754c \u0416 \u05d0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.q) << c.q;
}

TEST(TimeTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["time_string"]["cases"].get_array()) {
    const std::string_view zone = c["zone"];
    const int64_t ns = c["unix_ns"];
    const std::string_view want = c["string"];
    if (zone == "UTC") {
      EXPECT_EQ(Time(FromUnixNanos(ns), true), want);
    } else {
      // The temporary string supplies the terminating NUL that a string_view lacks, and setenv
      // copies it. The guard lasts to the end of this branch.
      ScopedTz tz(std::string(zone).c_str());
      EXPECT_EQ(Time(FromUnixNanos(ns)), want);
    }
    ++n;
  }
  EXPECT_GT(n, 3);
}

TEST(TimeTest, Table) {
  const struct {
    const char* tz;  // nullptr: Time(t, true), which must ignore TZ
    int64_t unix_ns;
    const char* text;
  } cases[] = {
      {nullptr, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {nullptr, -1, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {nullptr, 1'000'000'001, "1970-01-01 00:00:01.000000001 +0000 UTC"},
      {nullptr, 1'767'323'045'120'000'000, "2026-01-02 03:04:05.12 +0000 UTC"},
      {nullptr, -2'208'988'800'000'000'000, "1900-01-01 00:00:00 +0000 UTC"},
      {"CET", 0, "1970-01-01 01:00:00 +0100 CET"},
      {"CET", 1'782'000'000'000'000'000, "2026-06-21 02:00:00 +0200 CEST"},
      {"Asia/Kolkata", 1'767'323'045'000'000'000, "2026-01-02 08:34:05 +0530 IST"},
      {"America/New_York", 1'767'323'045'500'000'000, "2026-01-01 22:04:05.5 -0500 EST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.tz == nullptr) {
      // With CET in force, a Time that wrongly used the local zone would show 01:00:00 for the
      // epoch instead of 00:00:00.
      ScopedTz tz("CET");
      EXPECT_EQ(Time(FromUnixNanos(c.unix_ns), true), c.text);
    } else {
      ScopedTz tz(c.tz);
      EXPECT_EQ(Time(FromUnixNanos(c.unix_ns)), c.text);
    }
  }
}

TEST(ListTest, Forms) {
  simdjson::dom::element lv = Forms()["list_v"];
  std::vector<std::string> in;
  for (simdjson::dom::element s : lv["in"].get_array()) in.emplace_back(std::string_view(s));
  EXPECT_EQ(List(in), std::string_view(lv["v"]));
  EXPECT_EQ(List(std::vector<std::string>{}), std::string_view(lv["empty"]));

  // Separators are written around an empty item too, so two spaces appear in a row.
  EXPECT_EQ(List(std::vector<std::string_view>{"a", "", "b"}), "[a  b]");
  EXPECT_EQ(List(std::vector<int>{1, -2, 3}), "[1 -2 3]");
  EXPECT_EQ(List(std::vector<bool>{true, false}), "[true false]");
  // Doubles must take the FloatV path; fmt's own "{}" would not write 1e6 as "1e+06".
  EXPECT_EQ(List(std::vector<double>{1e6, 0.5, -0.0}), "[1e+06 0.5 -0]");
  EXPECT_EQ(List(std::vector<nanoseconds>{nanoseconds(1500), std::chrono::seconds(90)}),
            "[1.5\u00b5s 1m30s]");
}

}  // namespace
}  // namespace hx::gofmt

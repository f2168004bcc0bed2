/*
 * Checks the text parsers against three sources of truth: vectors recorded from Go, hand-written
 * edge cases, and random values formatted to text and read back. In the vector and table tests the
 * parser's result goes through Show, and the resulting string is compared with the expected one,
 * so values and errors are judged by one comparison. The vector tests share a JSON document that
 * is loaded on first use, so the tests can run in any order. Integer and duration round trips use
 * Show as well, while the float round trip compares raw bits.
 */
#include "gofmt/parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "gofmt/gofmt.h"

namespace hx::gofmt {
namespace {

using std::chrono::nanoseconds;

// Left as bare std::unexpected values so that one constant converts to an expected of any value
// type: the same kSyntax fills the signed, unsigned and double columns below.
constexpr auto kSyntax = std::unexpected(ParseError::kSyntax);
constexpr auto kRange = std::unexpected(ParseError::kRange);
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxUint = std::numeric_limits<uint64_t>::max();

// go-forms.json: vectors written by Go's own standard library.
simdjson::dom::element Forms() {
  // The parser owns the memory that the element points into, so it must live as long as the
  // element and must not load a second document. Both are static, which also means the file is
  // read once for all tests.
  static simdjson::dom::parser parser;
  static simdjson::dom::element doc = parser.load(HX_GOFMT_TESTDATA "/go-forms.json");
  return doc;
}

// The kind of a strconv error text ("...: invalid syntax", "...: value out of
// range").
ParseError KindOf(std::string_view err) {
  // Only the ending is examined, because the front of the text varies with the function and the
  // input.
  if (err.ends_with(": value out of range")) return ParseError::kRange;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that has a result. An unknown text therefore marks the test as failed and still
  // yields kSyntax.
  EXPECT_TRUE(err.ends_with(": invalid syntax")) << err;
  return ParseError::kSyntax;
}

// Results as text so that failures print readably; doubles go through FloatV,
// which tells every distinct double apart (-0, subnormals, NaN).
template <class T>
std::string Show(const std::expected<T, ParseError>& r) {
  // The angle brackets keep an error from looking like a printed number or bool.
  if (!r) return r.error() == ParseError::kRange ? "<range>" : "<syntax>";
  // Text also makes NaN equal to NaN, which comparing the doubles with == would not.
  if constexpr (std::same_as<T, double>) {
    return FloatV(*r);
  } else {
    return fmt::format("{}", *r);
  }
}

// Errors come back unchanged, so the exact wording is compared. Not being a template, this
// overload also accepts a plain nanoseconds value through implicit conversion.
std::string Show(const std::expected<nanoseconds, std::string>& r) {
  return r ? fmt::format("{}ns", r->count()) : r.error();
}

TEST(ParseBoolTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["parse_bool"].get_array()) {
    const std::string_view in = c["in"];
    // A refused bool is expected to be kSyntax without looking at an error text, as no range error
    // applies to a bool.
    const std::expected<bool, ParseError> want =
        bool(c["ok"]) ? std::expected<bool, ParseError>(bool(c["value"])) : kSyntax;
    EXPECT_EQ(Show(ParseBool(in)), Show(want)) << '"' << in << '"';
    ++n;
  }
  // A missing or shortened list would otherwise pass with few or no comparisons; at least 11 cases
  // must have run.
  EXPECT_GT(n, 10);
}

TEST(ParseIntTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["parse_int_base0"]["cases"].get_array()) {
    const std::string_view in = c["in"];
    SCOPED_TRACE('"' + std::string(in) + '"');
    // The expected number is stored as decimal text whatever base the input uses, hence stoll with
    // its default base 10. The error text is read only when the case is marked as failing.
    const std::expected<int64_t, ParseError> want_int =
        bool(c["int64_ok"]) ? std::expected<int64_t, ParseError>(
                                  std::stoll(std::string(std::string_view(c["int64"]))))
                            : std::unexpected(KindOf(c["int64_err"]));
    const std::expected<uint64_t, ParseError> want_uint =
        bool(c["uint64_ok"]) ? std::expected<uint64_t, ParseError>(
                                   std::stoull(std::string(std::string_view(c["uint64"]))))
                             : std::unexpected(KindOf(c["uint64_err"]));
    EXPECT_EQ(Show(ParseInt(in)), Show(want_int));
    EXPECT_EQ(Show(ParseUint(in)), Show(want_uint));
    ++n;
  }
  EXPECT_GT(n, 15);
}

TEST(ParseIntTest, Table) {
  // Each input goes to both parsers, so a row shows where they part: 2^63 is kRange when signed
  // but fits unsigned, and it fits signed only behind a minus. Octal 1 followed by 21 sevens is 1
  // + 63 bits, the largest unsigned value.
  const struct {
    // An owning string, because one row builds its input from 64 ones at run time.
    std::string in;
    std::expected<int64_t, ParseError> i;
    std::expected<uint64_t, ParseError> u;
  } cases[] = {
      {"-9223372036854775808", kMinInt, kSyntax},
      {"-9223372036854775809", kRange, kSyntax},
      {"9223372036854775807", kMaxInt, uint64_t{kMaxInt}},
      {"0x7fffffffffffffff", kMaxInt, uint64_t{kMaxInt}},
      {"-0x8000000000000000", kMinInt, kSyntax},
      {"0x8000000000000000", kRange, uint64_t{1} << 63},
      {"0xFFFFFFFFFFFFFFFF", kRange, kMaxUint},
      {"0x10000000000000000", kRange, kRange},
      {"01777777777777777777777", kRange, kMaxUint},
      {"02000000000000000000000", kRange, kRange},
      {"0b" + std::string(64, '1'), kRange, kMaxUint},
      {"99999999999999999999", kRange, kRange},
      // Overflow is noticed digit by digit, before the bad character.
      {"99999999999999999999x", kRange, kRange},
      {"-0x10", -16, kSyntax},
      {"+0", 0, kSyntax},
      {"-0", 0, kSyntax},
      {"00", 0, 0},
      {"0x", kSyntax, kSyntax},
      {"0b", kSyntax, kSyntax},
      {"0o", kSyntax, kSyntax},
      {"0b2", kSyntax, kSyntax},
      {"0o8", kSyntax, kSyntax},
      {"09", kSyntax, kSyntax},
      {"0xg", kSyntax, kSyntax},
      {"0Xa", 10, 10},
      {"0O17", 15, 15},
      {"0B11", 3, 3},
      {"-", kSyntax, kSyntax},
      {"+-1", kSyntax, kSyntax},
      {"--1", kSyntax, kSyntax},
      {" 1", kSyntax, kSyntax},
      {"1 ", kSyntax, kSyntax},
      {"12a", kSyntax, kSyntax},
      // Underscores: only between digits or right after a base prefix.
      {"1_000_000", 1'000'000, 1'000'000},
      {"-1_0", -10, kSyntax},
      {"0x_1f", 31, 31},
      {"0b_1_0", 2, 2},
      {"0_7", 7, 7},
      {"0_8", kSyntax, kSyntax},
      {"_1", kSyntax, kSyntax},
      {"-_1", kSyntax, kSyntax},
      {"1_", kSyntax, kSyntax},
      {"1__0", kSyntax, kSyntax},
      {"0x_", kSyntax, kSyntax},
      {"0_x1", kSyntax, kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.in + '"');
    EXPECT_EQ(Show(ParseInt(c.in)), Show(c.i));
    EXPECT_EQ(Show(ParseUint(c.in)), Show(c.u));
  }
}

TEST(ParseIntTest, ReadsBackEveryBaseAndMagnitude) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int bits = 0; bits <= 64; ++bits) {
    for (int i = 0; i < 200; ++i) {
      // Drawing by bit width covers small values as well as large ones: width 1 shifts by 63 and
      // leaves 0 or 1, width 64 shifts by 0. Width 0 is handled apart because shifting a 64-bit
      // value by 64 is undefined.
      const uint64_t u = bits == 0 ? 0 : rng() >> (64 - bits);
      // Negative only at width 64 with the top bit set; fmt then writes the minus before the
      // prefix, as in "-0x10", which is where ParseInt takes it.
      const auto s = static_cast<int64_t>(u);
      for (const std::string& text :
           {fmt::format("{}", s), fmt::format("{:#x}", s), fmt::format("{:#X}", s),
            fmt::format("{:#o}", s), fmt::format("{:#b}", s)}) {
        ASSERT_EQ(Show(ParseInt(text)), fmt::format("{}", s)) << text;
      }
      // The unsigned value reaches the range from 2^63 up, which ParseInt refuses.
      for (const std::string& text : {fmt::format("{}", u), fmt::format("{:#x}", u),
                                      fmt::format("{:#o}", u), fmt::format("{:#b}", u)}) {
        ASSERT_EQ(Show(ParseUint(text)), fmt::format("{}", u)) << text;
      }
    }
  }
}

TEST(ParseFloatTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["parse_float"].get_array()) {
    const std::string_view in = c["in"];
    const auto got = ParseFloat(in);
    if (bool(c["ok"])) {
      // The expected value is stored as text, so this match depends on FloatV's format as well as
      // on the parsed number.
      EXPECT_EQ(Show(got), std::string_view(c["v"])) << '"' << in << '"';
    } else {
      // The full type is spelled out because Show cannot deduce its value type from a bare
      // std::unexpected.
      EXPECT_EQ(Show(got),
                Show(std::expected<double, ParseError>(std::unexpected(KindOf(c["err"])))))
          << '"' << in << '"';
    }
    ++n;
  }
  EXPECT_GT(n, 10);
}

TEST(ParseFloatTest, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<double>::max();
  // 2^-1074, about 4.94e-324. Half of it is about 2.47e-324, so "3e-324" rounds up to it and
  // "2e-324" down to zero; 0x1p-1076 is a quarter of it and also becomes zero.
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* in;
    std::expected<double, ParseError> want;
  } cases[] = {
      {"+Inf", kInf},
      {"-inf", -kInf},
      {"INFINITY", kInf},
      {"-InFiNiTy", -kInf},
      {"nan", kNaN},
      {"nAn", kNaN},
      {"-nan", kSyntax},
      {"+NaN", kSyntax},
      {"infinit", kSyntax},
      {"infx", kSyntax},
      {"in", kSyntax},
      {"-0", -0.0},
      {"0e999999", 0.0},
      {"+.5e+1", 5.0},
      {"1E-2", 0.01},
      {"00012.50", 12.5},
      {"1.7976931348623157e308", kMax},
      {"1.7976931348623158e308", kMax},  // below the halfway point to 2^1024
      {"1.7976931348623159e308", kRange},
      {"1e400", kRange},
      {"-1e400", kRange},
      {"1e99999999999999999999", kRange},
      {"1e400x", kSyntax},  // junk after an overflow is a syntax error
      // Underflow is not an error: the value rounds to a subnormal or zero.
      {"4.9406564584124654e-324", kTiny},
      {"3e-324", kTiny},
      {"2e-324", 0.0},
      {"-1e-400", -0.0},
      // Hexadecimal: the binary exponent is required.
      {"0x1p-2", 0.25},
      {"-0X1.8P+1", -3.0},
      {"0x.8p1", 1.0},
      {"0x1.p0", 1.0},
      {"0x1p-1074", kTiny},
      {"0x1p-1076", 0.0},
      {"0x1.fffffffffffffp1023", kMax},
      {"0x1p1024", kRange},
      {"0x1", kSyntax},
      {"0x", kSyntax},
      {"0xp1", kSyntax},
      {"0x1e3", kSyntax},
      // Underscores as for integers, in the exponent too.
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"0x_1p0", 1.0},
      {"1_.5", kSyntax},
      {"1._5", kSyntax},
      {"1e_1", kSyntax},
      {"1_e1", kSyntax},
      {"_1", kSyntax},
      {"1__0", kSyntax},
      // Not floats.
      {"", kSyntax},
      {".", kSyntax},
      {"-", kSyntax},
      {"e1", kSyntax},
      {"1e", kSyntax},
      {"1e+", kSyntax},
      {"1.2.3", kSyntax},
      {"0b1", kSyntax},
      {"1f", kSyntax},
      {"1 ", kSyntax},
      {"\t1", kSyntax},
      {"1,5", kSyntax},
  };
  // The sign of zero counts here: "-1e-400" must give -0, not 0.
  for (const auto& c : cases) EXPECT_EQ(Show(ParseFloat(c.in)), Show(c.want)) << c.in;
}

// Every finite double must read back exactly from the plain, the exponent and
// the hexadecimal form.
TEST(ParseFloatTest, ReadsBackRandomBits) {
  std::mt19937_64 rng(20240602);
  for (int i = 0; i < 100000; ++i) {
    // Random bits spread the values evenly over the exponents and both signs, subnormals included.
    const double v = std::bit_cast<double>(rng());
    // About one pattern in 2048 is an infinity or NaN. A NaN's payload is not carried by its text,
    // so its bits could not be compared.
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {FloatV(v), FloatF(v), fmt::format("{:a}", v)}) {
      const auto got = ParseFloat(text);
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << text;
      // Bits rather than ==, which would accept 0 for -0.
      ASSERT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(v)) << text;
    }
  }
}

TEST(ParseDurationTest, MatchesGoVectors) {
  int n = 0;
  for (simdjson::dom::element c : Forms()["parse_duration"].get_array()) {
    const std::string_view in = c["in"];
    const std::expected<nanoseconds, std::string> want =
        bool(c["ok"]) ? std::expected<nanoseconds, std::string>(nanoseconds(int64_t(c["ns"])))
                      : std::unexpected(std::string(std::string_view(c["err"])));
    EXPECT_EQ(Show(ParseDuration(in)), Show(want)) << '"' << in << '"';
    ++n;
  }
  EXPECT_GT(n, 20);
}

TEST(ParseDurationTest, Table) {
  const struct {
    const char* in;
    // Limits by example: 2562047h47m16s is 9223372036 seconds, so .854775807s reaches the int64
    // maximum and .854775808s is accepted only with a minus. Two terms of 2^63 ns add up to 2^64,
    // which would wrap to zero in unsigned arithmetic, yet must be refused. In the last row the
    // byte 0x7f stays as it is while 0xff is escaped.
    const char* want;  // "<n>ns" or the error text
  } cases[] = {
      {"+0", "0ns"},
      {"0.5h", "1800000000000ns"},
      {"1.1h", "3960000000000ns"},
      {"2h45m0.5s", "9900500000000ns"},
      {"1.000001ms", "1000001ns"},
      {"1.5\u00b5s", "1500ns"},
      // Fraction digits beyond 63 bits are dropped, the rest truncated.
      {"0.12345678912345678912345s", "123456789ns"},
      {"1.000000000000000000000009s", "1000000000ns"},
      {"-9223372036854775808ns", "-9223372036854775808ns"},
      {"2562047h47m16.854775807s", "9223372036854775807ns"},
      {"-2562047h47m16.854775808s", "-9223372036854775808ns"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"92233720368547758080ns", R"(time: invalid duration "92233720368547758080ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"-1.5", R"(time: missing unit in duration "-1.5")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      // Error texts escape quotes, backslashes, controls and every non-ASCII byte.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"\\\n", R"(time: unknown unit "\"\\\x0a" in duration "1\"\\\x0a")"},
      {"x\x7f\xff", R"(time: invalid duration "x)"
                    "\x7f"
                    R"(\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(ParseDuration(c.in)), c.want) << c.in;
}

// Duration() and ParseDuration() are inverse over the whole int64 range.
TEST(ParseDurationTest, ReadsBackDurationForms) {
  std::mt19937_64 rng(5);
  for (int bits = 0; bits <= 64; ++bits) {
    for (int i = 0; i < 300; ++i) {
      // Widths up to 63 give positive durations or zero; width 64 adds negative ones through the
      // cast below.
      const uint64_t u = bits == 0 ? 0 : rng() >> (64 - bits);
      const nanoseconds d(static_cast<int64_t>(u));
      const std::string text = Duration(d);
      ASSERT_EQ(Show(ParseDuration(text)), Show(d)) << text;
    }
  }
  // Random draws are unlikely to hit the two ends. The minimum matters most, as its magnitude has
  // no positive int64 counterpart.
  for (const int64_t ns : {kMinInt, kMaxInt}) {
    EXPECT_EQ(Show(ParseDuration(Duration(nanoseconds(ns)))), Show(nanoseconds(ns)));
  }
}

}  // namespace
}  // namespace hx::gofmt

// Reading values in the text forms Go's standard library accepts.
//
// Option values and configuration texts are written for Go programs; these
// helpers accept exactly what the named Go function accepts and reject
// everything else, including surrounding blanks. All functions are pure and
// thread-safe.
#ifndef HX_GOFMT_PARSE_H_
#define HX_GOFMT_PARSE_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace hx::gofmt {

// Why a number was refused, as strconv's ErrSyntax and ErrRange.
enum class ParseError {
  kSyntax,  // not a number in the accepted syntax
  kRange,   // well formed, but does not fit the type
};

// strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False".
std::expected<bool, ParseError> ParseBool(std::string_view s);

// strconv.ParseInt(s, 0, 64) and strconv.ParseUint(s, 0, 64). The base comes
// from the prefix: "0x"/"0X" hexadecimal, "0o"/"0O" or a bare leading "0"
// octal, "0b"/"0B" binary, otherwise decimal. A single "_" may separate
// digits, or follow the base prefix ("0x_1f", "1_000"). ParseInt takes an
// optional "+" or "-" before the prefix; ParseUint takes no sign at all.
// Syntax errors in digits that come after an overflow are reported as kRange,
// as Go does.
std::expected<int64_t, ParseError> ParseInt(std::string_view s);
std::expected<uint64_t, ParseError> ParseUint(std::string_view s);

// strconv.ParseFloat(s, 64): decimal ("1", "-.5", "5.", "1e-3") and
// hexadecimal ("0x1.8p+1", the binary exponent required) forms with an
// optional sign, "_" between digits as for ParseInt, and case-insensitive
// "inf", "infinity" (either with an optional sign) and "nan" (without). The
// result is correctly rounded. A finite value too large for a double is
// kRange; one too small becomes zero or a subnormal without error.
std::expected<double, ParseError> ParseFloat(std::string_view s);

// time.ParseDuration: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit: "ns", "us", "µs" (U+00B5), "μs"
// (U+03BC), "ms", "s", "m", "h" ("300ms", "-1.5h", "2h45m"). "0" needs no
// unit. The error is Go's text, e.g. `time: missing unit in duration "5"`,
// `time: unknown unit "d" in duration "1d"`, `time: invalid duration "x"`
// (also for values outside the int64 nanosecond range).
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view s);

}  // namespace hx::gofmt

#endif  // HX_GOFMT_PARSE_H_

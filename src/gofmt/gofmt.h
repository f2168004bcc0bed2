// Text forms of values as Go's standard library writes them.
//
// The agent's output (log lines, status texts, wire formats) must match what
// the Go programs it interoperates with print, byte for byte. Each helper
// names the Go form it reproduces. All functions are pure and thread-safe,
// except Time(), which reads the process time zone (TZ) through localtime_r.
#ifndef HX_GOFMT_GOFMT_H_
#define HX_GOFMT_GOFMT_H_

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace hx::gofmt {

// strconv.Quote / fmt "%q": a double-quoted Go string literal. Printable runes
// are kept as UTF-8, bytes that are not valid UTF-8 become \xNN, other runes
// are escaped (\n, \x01, \u2028, \U000e0001, ...). Which runes count as
// printable is an approximation of Go's Unicode tables; see gofmt.cc.
std::string Quote(std::string_view s);

// time.Duration.String: "0s", "1ns", "1.5µs" (U+00B5), "1.5ms", "2m0.5s",
// "1h0m0s", "-5s".
std::string Duration(std::chrono::nanoseconds d);

// fmt "%v" of a float64: shortest round-trip digits, in exponent form
// ("1e+06", "1e-05") when the decimal exponent is below -4 or at least 6,
// otherwise plain ("123456", "0.0001"). "NaN", "+Inf", "-Inf".
//
// The Append forms append to `out` and allocate only when `out` lacks the
// capacity; they are meant for per-sample encoders.
void AppendFloatV(std::string& out, double v);
std::string FloatV(double v);

// strconv.FormatFloat(v, 'f', -1, 64): shortest round-trip digits always in
// plain decimal ("1000000000000000000000", "0.00001"). Non-finite values as
// for FloatV.
void AppendFloatF(std::string& out, double v);
std::string FloatF(double v);

// fmt "%.2f": exactly rounded to two decimals, ties to even ("0.12" for
// 0.125). Non-finite values as for FloatV.
std::string Fixed2(double v);

// time.Time.String without the monotonic-clock suffix:
// "2006-01-02 15:04:05.999999999 -0700 MST", the fraction present only when
// non-zero and without trailing zeros. With utc the time is shown in UTC and
// the zone is named "UTC"; otherwise in the process's local zone (TZ).
std::string Time(std::chrono::system_clock::time_point t, bool utc = false);

// fmt "%v" of a slice: "[a b c]", "[]" when empty. Strings are written as
// they are, doubles as FloatV, nanosecond durations as Duration, anything
// else with fmt's "{}".
template <class R>
std::string List(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(' ');
    first = false;
    using T = std::remove_cvref_t<decltype(item)>;
    if constexpr (std::same_as<T, double>) {
      AppendFloatV(out, item);
    } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
      out += Duration(item);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", item);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace hx::gofmt

#endif  // HX_GOFMT_GOFMT_H_

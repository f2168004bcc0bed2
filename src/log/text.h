// The default textual form of a value in log lines and messages: numbers,
// durations, times and errors as the agent has always printed them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/clock.h"
#include "core/error.h"
#include "gofmt/gofmt.h"

namespace hx::log {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
void AppendText(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (kIsText<U>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<U>) {
    gofmt::AppendFloatV(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(v); }) {
    out += gofmt::Duration(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<U, WallTime>) {
    out += gofmt::Time(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    out += v.message();
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    out += v.what();
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The operands' textual forms joined with single spaces, with a final newline.
template <class... Args>
std::string JoinLn(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : void(out += ' '), AppendText(out, args)), ...);
  out += '\n';
  return out;
}

// The operands' textual forms run together, with a space between two operands
// when neither is text.
template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool text = kIsText<std::remove_cvref_t<decltype(a)>>;
    if (!first && !text && !prev_text) out += ' ';
    AppendText(out, a);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

}  // namespace hx::log

template <>
struct fmt::formatter<hx::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const hx::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

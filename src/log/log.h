// The process-wide levelled logger.
//
// Every operation filters by the current level, decorates the message with
// the level's name (and, from level INFO on, the process id) and hands it to
// the current line writer. Any thread may log at any time.
//
//   hx::log::Printf("connected to {}", addr);     // "f" form: fmt syntax
//   hx::log::Warnln("checkin failed:", err);      // "ln" form: operands joined by spaces
//   hx::log::Debug("a", 1, 2);                    // plain form: "a1 2"
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "log/line_writer.h"
#include "log/logfile/log_file.h"
#include "log/text.h"

namespace hx::log {

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED" ... "SOURCE". A value outside 0..7 is a programming error (Panic).
std::string_view LevelName(int level);

// Clamps to 0..7. SOURCE is stored as DEBUG with source positions switched on;
// every other level switches them off.
void SetLevel(int level);
int GetLevel();

// The current line writer, for callers that decorate their own lines.
std::shared_ptr<LineWriter> GetOutput();
// Replaces the line writer (tests and the log destinations below use it).
void SetOutput(std::shared_ptr<LineWriter> out);
// A line writer to standard error, without source positions.
std::shared_ptr<LineWriter> StandardLineWriter();

// Sends the log to the rotating file at `path`. On failure the logger keeps
// its writer and the error is given back.
Result<> UseLogfile(const std::string& path, std::optional<logfile::Options> options = std::nullopt);
// Sends the log to the system log (facility daemon) under the identity `tag`,
// with the process id; the levels become priorities, the time is syslog's.
Result<> UseSyslog(const std::string& tag);

namespace internal {

// Writes `message` when the current level is at least `threshold`.
void Emit(int threshold, std::string_view name, std::string_view message,
          const std::source_location& where);
[[noreturn]] void ExitFatal();

// A format string checked at compile time, with the caller's position.
template <class... Args>
struct Fmt {
  template <class S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval Fmt(const S& s, std::source_location w = std::source_location::current())
      : str(s), where(w) {}
  fmt::format_string<Args...> str;
  std::source_location where;
};

// The first operand of a plain or "ln" form, converted implicitly at the call
// so that it carries the caller's position. Refers to the operand, which
// lives until the end of the call.
class Operand {
 public:
  template <class T>
  Operand(const T& v, std::source_location w = std::source_location::current())
      : ptr_(&v), append_(&AppendOne<T>), is_text_(kIsText<T>), where_(w) {}

  void AppendTo(std::string& out) const { append_(out, ptr_); }
  bool is_text() const { return is_text_; }
  const std::source_location& where() const { return where_; }

 private:
  template <class T>
  static void AppendOne(std::string& out, const void* p) {
    AppendText(out, *static_cast<const T*>(p));
  }
  const void* ptr_;
  void (*append_)(std::string&, const void*);
  bool is_text_;
  std::source_location where_;
};

template <class... Args>
std::string JoinLnFrom(const Operand& first, const Args&... rest) {
  std::string out;
  first.AppendTo(out);
  ((out += ' ', AppendText(out, rest)), ...);
  out += '\n';
  return out;
}

template <class... Args>
std::string JoinFrom(const Operand& first, const Args&... rest) {
  std::string out;
  first.AppendTo(out);
  bool prev_text = first.is_text();
  auto one = [&](const auto& a) {
    constexpr bool text = kIsText<std::remove_cvref_t<decltype(a)>>;
    if (!text && !prev_text) out += ' ';
    AppendText(out, a);
    prev_text = text;
  };
  (one(rest), ...);
  return out;
}

template <int kThreshold, const char* kName>
struct Family {
  static bool On() { return GetLevel() >= kThreshold; }
  static void Write(std::string_view msg, const std::source_location& w) {
    Emit(kThreshold, kName, msg, w);
  }
};
inline constexpr char kDebugName[] = "DEBUG";
inline constexpr char kWarnName[] = "WARN";
inline constexpr char kInfoName[] = "INFO";
inline constexpr char kFatalName[] = "FATAL";
using DebugFamily = Family<kDebug, kDebugName>;
using WarnFamily = Family<kWarn, kWarnName>;
using InfoFamily = Family<kInfo, kInfoName>;
using FatalFamily = Family<kFatal, kFatalName>;
using PanicFamily = Family<kError, kFatalName>;  // the Panic family is shown as FATAL

inline void Return(const std::string&) {}
[[noreturn]] inline void Exit1(const std::string&) { ExitFatal(); }
[[noreturn]] inline void Raise(const std::string& m) { throw hx::Panic(m); }

}  // namespace internal

// The three forms of a family. `After` runs with the message (empty when the
// level filtered it out and the family does not need it).
#define HX_LOG_FAMILY(Plain, F, Ln, Family, Noreturn, After, AlwaysBuild)                   \
  template <class... Args>                                                                \
  Noreturn void F(std::type_identity_t<internal::Fmt<Args...>> f, Args&&... args) {       \
    std::string m;                                                                        \
    if (AlwaysBuild || Family::On()) m = fmt::format(f.str, std::forward<Args>(args)...); \
    if (Family::On()) Family::Write(m, f.where);                                          \
    After(m);                                                                             \
  }                                                                                       \
  template <class... Args>                                                                \
  Noreturn void Plain(internal::Operand first, const Args&... rest) {                     \
    std::string m;                                                                        \
    if (AlwaysBuild || Family::On()) m = internal::JoinFrom(first, rest...);              \
    if (Family::On()) Family::Write(m, first.where());                                    \
    After(m);                                                                             \
  }                                                                                       \
  template <class... Args>                                                                \
  Noreturn void Ln(internal::Operand first, const Args&... rest) {                        \
    std::string m;                                                                        \
    if (AlwaysBuild || Family::On()) m = internal::JoinLnFrom(first, rest...);            \
    if (Family::On()) Family::Write(m, first.where());                                    \
    After(m);                                                                             \
  }

#define HX_NORETURN [[noreturn]]
HX_LOG_FAMILY(Debug, Debugf, Debugln, internal::DebugFamily, , internal::Return, false)
HX_LOG_FAMILY(Warn, Warnf, Warnln, internal::WarnFamily, , internal::Return, false)
HX_LOG_FAMILY(Print, Printf, Println, internal::InfoFamily, , internal::Return, false)
HX_LOG_FAMILY(Fatal, Fatalf, Fatalln, internal::FatalFamily, HX_NORETURN, internal::Exit1, false)
// Panics carry the undecorated message, also when nothing was written. (The
// plain form is PanicV: "Panic" names the exception type.)
HX_LOG_FAMILY(PanicV, Panicf, Panicln, internal::PanicFamily, HX_NORETURN, internal::Raise, true)
#undef HX_NORETURN
#undef HX_LOG_FAMILY

// A value that forwards to the process logger, for components that take a
// logger object. Each call keeps its caller's position.
class Logger {
 public:
#define HX_LOGGER_METHODS(Plain, F, Ln, To, Noreturn)                                     \
  template <class... Args>                                                                \
  Noreturn void Plain(internal::Operand first, const Args&... rest) const {               \
    log::To(first, rest...);                                                              \
  }                                                                                       \
  template <class... Args>                                                                \
  Noreturn void F(std::type_identity_t<internal::Fmt<Args...>> f, Args&&... args) const { \
    log::F<Args...>(f, std::forward<Args>(args)...);                                      \
  }                                                                                       \
  template <class... Args>                                                                \
  Noreturn void Ln(internal::Operand first, const Args&... rest) const {                  \
    log::Ln(first, rest...);                                                              \
  }
#define HX_NORETURN [[noreturn]]
  HX_LOGGER_METHODS(Debug, Debugf, Debugln, Debug, )
  HX_LOGGER_METHODS(Warn, Warnf, Warnln, Warn, )
  HX_LOGGER_METHODS(Print, Printf, Println, Print, )
  HX_LOGGER_METHODS(Fatal, Fatalf, Fatalln, Fatal, HX_NORETURN)
  HX_LOGGER_METHODS(Panic, Panicf, Panicln, PanicV, HX_NORETURN)
#undef HX_NORETURN
#undef HX_LOGGER_METHODS
};

}  // namespace hx::log

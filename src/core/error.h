// Errors as values, and the one exception type for unexpected failures.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hx {

// A failure returned beside a result. `kind` names the error's type the way
// log lines show it ("%T"); `cause` is the error this one wraps, if any.
class Error {
 public:
  static constexpr const char* kDefaultKind = "*errors.errorString";

  explicit Error(std::string message, std::string kind = kDefaultKind,
                 std::optional<int64_t> code = std::nullopt,
                 std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)),
        kind_(std::move(kind)),
        code_(code),
        cause_(std::move(cause)) {}

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  std::optional<int64_t> code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps `cause` under a new message: "message: cause" is the caller's choice.
  // The wrapper has no code of its own: an error is known by its code only
  // where it carries one itself, and the cause keeps its code.
  static Error Wrap(std::string message, Error cause, std::string kind = kDefaultKind) {
    return Error(std::move(message), std::move(kind), std::nullopt,
                 std::make_shared<const Error>(std::move(cause)));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::string kind_;
  std::optional<int64_t> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The system's text for `err` ("no such file or directory"): untranslated
// whatever the locale, first letter lower-cased.
std::string ErrnoText(int err);

// "open /var/log/x: permission denied": an operation on a path that failed.
Error PathError(std::string_view op, std::string_view path, int err);

// The fatal exit of the layers below the logger: reports `text` as a fatal
// error and ends the process with status 1. The logger, once linked in,
// reports through the log destination as its own fatal lines do; otherwise
// "[FATAL] pid[N] text" goes to standard error.
[[noreturn]] void FatalError(const std::string& text,
                             std::source_location where = std::source_location::current());
// Replaces how FatalError reports (nullptr: standard error). For the logger.
using FatalReport = void (*)(const std::string& text, const std::source_location& where);
void SetFatalReport(FatalReport report);

// An unexpected failure: a programming error that ends the task it happens in.
// The robust task runner catches it (and any other exception) and restarts the
// task. The stack is taken where the failure is raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

}  // namespace hx

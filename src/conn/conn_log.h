// Log lines of connection attempts, and the throttle for errors that repeat
// while a loop keeps retrying. No line written here shows a password from the
// credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conn/variations.h"
#include "core/clock.h"
#include "core/error.h"

namespace hx::conn {

// "user:****@host:port/db" ("***" for an empty password).
std::string LoggingDSN(const Creds& c);

// Logs at INFO that `c` (variation `index` of the list tried) authenticated,
// noting the database first asked for when `c` ended up with another one.
void LogConnSuccess(const Creds& c, size_t index, std::string_view requested_db,
                    std::string_view extra);

// Logs at WARN "<prefix><dsn> with <error kind>: <error message><suffix>".
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& c,
                    const Error& err);

// Logs an error when it first shows up and then at most once per `interval`
// while it keeps coming back (only at DEBUG level when the interval is 0).
// An error is identified by its code when it has one, else by its message.
// Belongs to one task: no locking. `clock` must outlive it.
class currentError {
 public:
  currentError(std::string prefix, Duration interval, bool sticky, Clock& clock);

  // Reports the outcome of one try: an error, or success when `err` is null.
  // True when a new error was logged. A success forgets the last error unless
  // the throttle is sticky.
  bool Update(const Error* err);
  bool Update(const Error& err) { return Update(&err); }

  const std::string& prefix() const { return prefix_; }

 private:
  std::string lastErrCode_;
  std::string prefix_;
  std::optional<MonoTime> lastLog_;  // none: never logged
  Duration interval_;
  bool sticky_;
  Clock* clock_;
};

// A throttle whose lines start with `prefix` and a space (none when the
// prefix is empty).
currentError ErrLogger(std::string_view prefix, Duration interval, bool sticky,
                       Clock& clock = RealClock());

}  // namespace hx::conn

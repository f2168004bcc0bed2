/*
 * Formats connection log lines with the password masked, and throttles errors that repeat. The
 * throttle remembers one error identity and the time of its last warning; a different identity is
 * logged at once and replaces both.
 */
#include "conn/conn_log.h"

#include <fmt/format.h>

#include "log/log.h"

namespace hx::conn {

std::string LoggingDSN(const Creds& c) {
  // The mask has a fixed width, so it shows whether a password is set but not its length.
  return fmt::format("{}:{}@{}:{}/{}", Get(c, "user"), Get(c, "pass").empty() ? "***" : "****",
                     Get(c, "host"), Get(c, "port"), Get(c, "db"));
}

void LogConnSuccess(const Creds& c, size_t index, std::string_view requested_db,
                    std::string_view extra) {
  std::string more(extra);
  // The note goes before extra, and an empty requested name prints as "<empty>".
  if (requested_db != Get(c, "db")) {
    more = fmt::format(" (original db was {}){}", requested_db.empty() ? "<empty>" : requested_db,
                       extra);
  }
  if (index == 0) {
    log::Printf("authenticated with creds {}{}", LoggingDSN(c), more);
  } else {
    log::Printf("(variation {}) authenticated with creds {}{}", index, LoggingDSN(c), more);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& c,
                    const Error& err) {
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(c), err.kind(), err.message(), suffix);
}

currentError::currentError(std::string prefix, Duration interval, bool sticky, Clock& clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(&clock) {}

bool currentError::Update(const Error* err) {
  if (err == nullptr) {
    // A sticky throttle skips this, so an error that alternates with successes still counts as a
    // repeat.
    if (!sticky_ && !lastErrCode_.empty()) {
      lastErrCode_.clear();
      lastLog_.reset();
    }
    return false;
  }
  // With a code, a changed message is still the same error; without one, any change in the text
  // makes a new error.
  std::string id = err->code() ? std::to_string(*err->code()) : err->message();
  if (id != lastErrCode_) {
    lastErrCode_ = std::move(id);
    lastLog_ = clock_->Mono();
    log::Warnf("{}{}", prefix_, err->message());
    return true;
  }
  if (interval_ == Duration::zero()) {
    log::Debugf("{}{}", prefix_, err->message());
    return false;
  }
  // The interval runs from the last warning, not the last occurrence, so a steady error still
  // resurfaces. Monotonic time keeps wall clock changes out of it.
  const MonoTime now = clock_->Mono();
  if (!lastLog_ || now - *lastLog_ >= interval_) {
    lastLog_ = now;
    log::Warnf("{}{}", prefix_, err->message());
  }
  return false;
}

currentError ErrLogger(std::string_view prefix, Duration interval, bool sticky, Clock& clock) {
  std::string p(prefix);
  if (!p.empty()) p += ' ';
  return currentError(std::move(p), interval, sticky, clock);
}

}  // namespace hx::conn

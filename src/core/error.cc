/*
 * Builds error texts from system error numbers and ends the process on fatal errors, through a
 * replaceable report function held in an atomic.
 */
#include "core/error.h"

#include "core/stack_trace.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/writer.h"

namespace hx {
namespace {

std::atomic<FatalReport> g_fatal_report{nullptr};

}  // namespace

void FatalError(const std::string& text, std::source_location where) {
  if (FatalReport report = g_fatal_report.load()) {
    report(text, where);
  } else {
    (void)FdWriter(2).Write("[FATAL] pid[" + std::to_string(::getpid()) + "] " + text + "\n");
  }
  // Ends at once, without running static destructors or atexit handlers.
  std::_Exit(1);
}

void SetFatalReport(FatalReport report) { g_fatal_report.store(report); }

std::string ErrnoText(int err) {
  // Null for an unknown number, which then reads like "errno 9999".
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // In ASCII a lower-case letter is 32 above its capital.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), "*fs.PathError");
}

Panic::Panic(const std::string& value) : std::runtime_error(value), stack_(CurrentStackTrace(1)) {}

}  // namespace hx

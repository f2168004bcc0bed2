#include "core/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace hx {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show it as
// "name+0x1f [0xaddr] binary" with the name demangled.
std::string Readable(std::string_view frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  auto close = frame.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open == std::string_view::npos || plus == std::string_view::npos ||
      close == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  std::string out = status == 0 && name ? name.get() : mangled;
  out += frame.substr(plus, close - plus);  // "+0x1f"
  out += frame.substr(close + 1);           // " [0xaddr]"
  out += ' ';
  out += frame.substr(0, open);
  return out;
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    out += "  ";
    out += symbols ? Readable(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

}  // namespace hx

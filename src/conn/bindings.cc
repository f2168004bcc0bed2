/*
 * Turns the text of a binding list into canonical entries and joins them back into text. Parsing
 * first peels off an optional namespace wrapper, then hands each comma-separated entry to the net
 * helpers. One entry that yields nothing rejects the whole list, so callers do not get a partial
 * result.
 */
#include "conn/bindings.h"

#include <algorithm>

#include "net/address.h"

namespace hx::conn {
namespace {

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. The views point
// into s, and sep must not be empty or start would stop advancing.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

std::string Bindings::GetBinds() const {
  std::string out;
  for (const std::string& b : bind) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

std::string Bindings::String() const {
  if (ns.empty()) return GetBinds();
  return ns + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    std::vector<std::string_view> parts = Split(text, "@(");
    // Two parts mean exactly one "@(". The size check refuses "ns@()", whose second part is just
    // ")".
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    out.ns = parts[0];
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view entry : Split(list, ",")) {
    if (resolve) {
      std::vector<std::string> found = net::GetOrResolveBindStr(entry);
      if (found.empty()) return std::nullopt;
      out.bind.insert(out.bind.end(), found.begin(), found.end());
    } else {
      std::string b = net::GetBindStr(entry);
      if (b.empty()) return std::nullopt;
      out.bind.push_back(std::move(b));
    }
  }
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

}  // namespace hx::conn

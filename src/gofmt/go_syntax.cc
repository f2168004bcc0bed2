/*
 * Appends strings, integers, string maps and nil slices to a caller's buffer in Go's "%#v" form,
 * leaving what the buffer already holds in place.
 */
#include "gofmt/go_syntax.h"

#include <charconv>

#include "gofmt/gofmt.h"

namespace hx::gofmt {

void AppendGoSyntax(std::string& out, std::string_view s) { out += Quote(s); }

void AppendGoSyntaxUnsigned(std::string& out, uint64_t v) {
  // A 64-bit value has at most 16 hex digits, so to_chars cannot run out of room; no terminator is
  // written.
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out += "0x";
  out.append(buf, res.ptr);
}

void AppendGoSyntaxSigned(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendGoSyntax(std::string& out, const GoStringMap& m) {
  // std::map iterates in key order, which is the order fmt sorts string keys in
  // (byte-wise).
  out += "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += Quote(k);
    out += ':';
    out += Quote(v);
  }
  out += '}';
}

void AppendGoSyntax(std::string& out, const GoStringMap* m) {
  if (m == nullptr) {
    out += "map[string]string(nil)";
  } else {
    AppendGoSyntax(out, *m);
  }
}

void AppendGoSyntaxNilSlice(std::string& out, std::string_view elem_type) {
  out += "[]";
  out += elem_type;
  out += "(nil)";
}

}  // namespace hx::gofmt

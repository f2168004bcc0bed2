// fmt "%#v": values in the Go-syntax form that the agent's log lines show
// for records, with every field named.
//
//   std::string out;
//   AppendGoSyntaxStruct(out, "api.AgentFeature", Field("Name", f.Name), Field("Ts", f.Ts));
//   // api.AgentFeature{Name:"DB Connection", Ts:0x6594133c}
//
// Type names are written as given: the caller passes the package-qualified
// name the record goes by ("api.AgentFeature"). All functions are pure and
// thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace hx::gofmt {

using GoStringMap = std::map<std::string, std::string>;

// A string: strconv.Quote ("\"a\\tb\"").
void AppendGoSyntax(std::string& out, std::string_view s);

// A bool: "true" or "false". (A template, so that a string literal never
// takes this overload through the pointer-to-bool conversion.)
template <std::same_as<bool> B>
void AppendGoSyntax(std::string& out, B b) {
  out += b ? "true" : "false";
}

void AppendGoSyntaxUnsigned(std::string& out, uint64_t v);
void AppendGoSyntaxSigned(std::string& out, int64_t v);

// An integer. Unsigned kinds of every width print in hex with "0x" ("0x0",
// "0x6594133c"), signed kinds in decimal ("-3"). A named integer type, here
// an enumeration over one, prints as its bare number: "%#v" neither names the
// type nor uses its String method, so a uint8 state 6 shows as "0x6".
template <class I>
concept GoInteger = (std::integral<I> && !std::same_as<I, bool>) || std::is_enum_v<I>;

template <GoInteger I>
void AppendGoSyntax(std::string& out, I v) {
  if constexpr (std::is_enum_v<I>) {
    AppendGoSyntax(out, static_cast<std::underlying_type_t<I>>(v));
  } else if constexpr (std::is_unsigned_v<I>) {
    AppendGoSyntaxUnsigned(out, static_cast<uint64_t>(v));
  } else {
    AppendGoSyntaxSigned(out, static_cast<int64_t>(v));
  }
}

// A map[string]string, keys in sorted order: `map[string]string{"a":"1",
// "b":"2"}`, `map[string]string{}` when empty.
void AppendGoSyntax(std::string& out, const GoStringMap& m);
// The same, where a null pointer stands for the nil map:
// `map[string]string(nil)`.
void AppendGoSyntax(std::string& out, const GoStringMap* m);

// One field of a struct: its Go name and its value, which must outlive the
// Field (it is used within the call it is built for).
template <class T>
struct Field {
  Field(std::string_view n, const T& v) : name(n), value(v) {}
  std::string_view name;
  const T& value;
};

// A struct: `type{Name:value, Other:value}`, fields in the order given;
// `type{}` without fields.
template <class... T>
void AppendGoSyntaxStruct(std::string& out, std::string_view type, const Field<T>&... fields) {
  out += type;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, const auto& value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ':';
    AppendGoSyntax(out, value);
  };
  (one(fields.name, fields.value), ...);
  (void)one;  // unused for a struct without fields
  out += '}';
}

// A slice of `elem_type` ("api.AgentFeature"): `[]elem_type{a, b}`,
// `[]elem_type{}` when empty. `append_item(out, item)` writes one element,
// including its own type name when it is a struct, as Go does.
template <class R, class F>
void AppendGoSyntaxSlice(std::string& out, std::string_view elem_type, const R& items,
                         F&& append_item) {
  out += "[]";
  out += elem_type;
  out += '{';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_item(out, item);
  }
  out += '}';
}

// The nil slice of `elem_type`: `[]elem_type(nil)`.
void AppendGoSyntaxNilSlice(std::string& out, std::string_view elem_type);

}  // namespace hx::gofmt

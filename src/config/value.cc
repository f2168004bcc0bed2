#include "config/value.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "gofmt/parse.h"

namespace hx::config {
namespace {

// The error of a text that does not read as `expected`.
Error NumberError(gofmt::ParseError e, std::string_view expected) {
  return Error(fmt::format("{} (expected {})",
                           e == gofmt::ParseError::kRange ? "value out of range" : "parse error",
                           expected));
}

}  // namespace

Result<> BoolValue::Set(std::string_view text) {
  auto v = gofmt::ParseBool(text);
  if (!v) return Fail("parse error (expected true or false)");
  *target_ = *v;
  return {};
}
std::string BoolValue::String() const { return *target_ ? "true" : "false"; }

Result<> IntValue::Set(std::string_view text) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (EqualFold(text, names_[i])) {
      *target_ = static_cast<int64_t>(i);
      return {};
    }
  }
  auto v = gofmt::ParseInt(text);
  if (!v && names_.empty()) return Fail(NumberError(v.error(), "a whole number"));
  if (!v) {
    return Fail(NumberError(v.error(),
                            fmt::format("a whole number or one of {}", fmt::join(names_, ", "))));
  }
  *target_ = *v;
  return {};
}
std::string IntValue::String() const { return std::to_string(*target_); }

Result<> Uint64Value::Set(std::string_view text) {
  auto v = gofmt::ParseUint(text);
  if (!v) return Fail(NumberError(v.error(), "a whole number, 0 or more"));
  *target_ = *v;
  return {};
}
std::string Uint64Value::String() const { return std::to_string(*target_); }

Result<> FloatValue::Set(std::string_view text) {
  auto v = gofmt::ParseFloat(text);
  if (!v) return Fail(NumberError(v.error(), "a number such as 1 or 0.5"));
  *target_ = *v;
  return {};
}
std::string FloatValue::String() const { return gofmt::FloatV(*target_); }

Result<> DurationValue::Set(std::string_view text) {
  auto v = gofmt::ParseDuration(text);
  if (!v) return Fail("parse error (expected a duration such as 15s or 1m30s)");
  *target_ = *v;
  return {};
}
std::string DurationValue::String() const { return gofmt::Duration(*target_); }

Result<> StringValue::Set(std::string_view text) {
  *target_ = std::string(text);
  return {};
}

Result<> StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  for (std::string_view piece : Split(text, ',')) {
    // Empty pieces are dropped, so "a,,b," gives a and b, while "," gives nothing and fails below.
    if (!piece.empty()) items.emplace_back(piece);
  }
  if (items.empty()) return Fail("empty list");
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    // An empty list shows as "", a text that Set refuses.
    if (i) out += ',';
    out += items_[i];
  }
  return out;
}

Result<> Delimiters::Set(std::string_view text) {
  if (text.size() > 2) return Fail("too many delimiters provided");
  text_ = std::string(text);
  // ":" becomes ": " and an empty text becomes two spaces, so pair() and tags() both have a
  // character to read.
  text_.resize(2, ' ');
  return {};
}

}  // namespace hx::config

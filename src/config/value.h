// Option values: each kind reads itself from text and shows itself as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace hx::config {

// The value behind an option. Set errors are short texts ("parse error",
// "value out of range", "empty list") that the registry puts in context; a
// number or a duration that does not read also says what was expected:
// "parse error (expected a whole number)".
class Value {
 public:
  virtual ~Value() = default;
  virtual Result<> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option given alone on the command line becomes true.
  virtual bool IsBool() const { return false; }
  // The text is a comma-separated list of items (each shown on its own).
  virtual bool IsList() const { return false; }
};

// A kind bound to a variable the caller owns.
template <class T>
class Bound : public Value {
 public:
  explicit Bound(T* target) : target_(target) {}
  const T& get() const { return *target_; }

 protected:
  T* target_;
};

class BoolValue final : public Bound<bool> {
 public:
  using Bound::Bound;
  Result<> Set(std::string_view text) override;
  std::string String() const override;
  bool IsBool() const override { return true; }
};

class IntValue final : public Bound<int64_t> {
 public:
  // `names[i]`, in any letter case, also sets the value i.
  explicit IntValue(int64_t* target, std::vector<std::string> names = {})
      : Bound(target), names_(std::move(names)) {}
  Result<> Set(std::string_view text) override;
  std::string String() const override;

 private:
  std::vector<std::string> names_;
};

class Uint64Value final : public Bound<uint64_t> {
 public:
  using Bound::Bound;
  Result<> Set(std::string_view text) override;
  std::string String() const override;
};

class FloatValue final : public Bound<double> {
 public:
  using Bound::Bound;
  Result<> Set(std::string_view text) override;
  std::string String() const override;
};

class DurationValue final : public Bound<Duration> {
 public:
  using Bound::Bound;
  Result<> Set(std::string_view text) override;
  std::string String() const override;
};

class StringValue final : public Bound<std::string> {
 public:
  using Bound::Bound;
  Result<> Set(std::string_view text) override;
  std::string String() const override { return *target_; }
};

// A comma-separated list. Setting replaces the whole list with the non-empty
// pieces; a text without any is the error "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  Result<> Set(std::string_view text) override;
  std::string String() const override;
  bool IsList() const override { return true; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Two delimiters: between a tag's name and value, and between tags. Setting
// pads the text with spaces to two characters; more is "too many delimiters
// provided".
class Delimiters final : public Value {
 public:
  explicit Delimiters(std::string text = "= ") : text_(std::move(text)) {}
  Result<> Set(std::string_view text) override;
  std::string String() const override { return text_; }
  char pair() const { return text_[0]; }
  char tags() const { return text_[1]; }

 private:
  std::string text_;
};

}  // namespace hx::config

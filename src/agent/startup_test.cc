// Pieces of the start-up sequence, in-process: the sample-text whitelist's
// query identifiers.
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hx::agent {
namespace {

TEST(ParseQueryId, DecimalOrHexadecimalWithTheNumberParsersErrors) {
  const struct {
    const char* piece;
    std::optional<uint64_t> id;  // none: the error
    const char* error;
  } cases[] = {
      {"00000000000000ff", 255, ""},
      {"0000000000000010", 16, ""},  // 16 characters are always hexadecimal
      {"10", 10, ""},
      {"ff", 255, ""},
      {"0", 0, ""},  // decimal 0 is read again, as hexadecimal
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"fffffffffffffffff", std::nullopt,
       R"(strconv.ParseUint: parsing "fffffffffffffffff": value out of range)"},
      // The digits overflow before the parser reaches the bad byte.
      {"fffffffffffffffffz", std::nullopt,
       R"(strconv.ParseUint: parsing "fffffffffffffffffz": value out of range)"},
      {"fz", std::nullopt, R"(strconv.ParseUint: parsing "fz": invalid syntax)"},
      {"000000000000000g", std::nullopt,
       R"(strconv.ParseUint: parsing "000000000000000g": invalid syntax)"},
      {"-1", std::nullopt, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", std::nullopt, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const Result<uint64_t> got = ParseQueryId(c.piece);
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << c.piece << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id) << c.piece;
    } else {
      ASSERT_FALSE(got.has_value()) << c.piece;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace hx::agent

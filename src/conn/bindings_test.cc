/*
 * Checks which binding lists parse and how the accepted ones print. The table runs literal and
 * resolving modes through the same round trip, and the checks after it look at the separate
 * fields. The host name test depends on how the machine resolves localhost.
 */
#include "conn/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hx::conn {
namespace {

TEST(ParseBindings, Table) {
  struct Case {
    std::string text;
    bool resolve;
    std::optional<std::string> want;  // String() of the result
  };
  const Case cases[] = {
      {"db1@(127.0.0.1:9200)", false, "db1@(127.0.0.1:9200)"},
      {"127.0.0.1:9200,bogus", false, std::nullopt},
      {"@(127.0.0.1:9200)", false, std::nullopt},
      {"0:9200", false, "[::]:9200"},
      {"[::1]:9200,127.0.0.1:9201", false, "[::1]:9200,127.0.0.1:9201"},
      {"", false, std::nullopt},
      {"db1@(127.0.0.1:9200", false, std::nullopt},
      {"db1@()", false, std::nullopt},
      {"db1@127.0.0.1:9200", false, std::nullopt},
      {"a@(b@(127.0.0.1:9200))", false, std::nullopt},
      {"localhost:9200", false, std::nullopt},
      // Resolving sorts the entries.
      {"[::1]:9200,127.0.0.1:9201", true, "127.0.0.1:9201,[::1]:9200"},
      {"db1@(0:9200)", true, "db1@([::]:9200)"},
      {"127.0.0.1:9200,nowhere.invalid:9200", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Bindings> got = ParseBindings(c.text, c.resolve);
    // A rejected list compares as nullopt, which keeps it distinct from a list that prints as an
    // empty string.
    EXPECT_EQ(got ? std::optional(got->String()) : std::nullopt, c.want)
        << c.text << " resolve " << c.resolve;
  }
  std::optional<Bindings> b = ParseBindings("db1@(127.0.0.1:9200)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ns, "db1");
  EXPECT_EQ(b->bind, std::vector<std::string>{"127.0.0.1:9200"});
  EXPECT_EQ(b->GetBinds(), "127.0.0.1:9200");
  EXPECT_EQ(Bindings{}.String(), "");
}

TEST(ParseBindings, ResolvesHostNames) {
  std::optional<Bindings> b = ParseBindings("localhost:9200,10.0.0.9:1", true);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end())) << b->GetBinds();
  // Only membership is checked, because localhost may also resolve to an IPv6 address.
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "127.0.0.1:9200"), b->bind.end())
      << b->GetBinds();
  // Sorting is by text: "10." comes before "127.", and "[" comes after the digits.
  EXPECT_EQ(b->bind.front(), "10.0.0.9:1");
}

}  // namespace
}  // namespace hx::conn

#include "core/strings.h"

#include <gtest/gtest.h>

#include <climits>

#include "core/clock.h"

namespace hx {
namespace {

TEST(Strings, CaseBlanksAndSplitting) {
  EXPECT_EQ(ToLower("AbC-\xC3\x84"), "abc-\xC3\x84");
  EXPECT_TRUE(EqualFold("Accept-Encoding", "accept-ENCODING"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t"), "");
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("x]:y]:z", "]:"), (std::vector<std::string_view>{"x", "y", "z"}));
}

TEST(Strings, RedactUrlPasswordHidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:secret@proxy:3128", "http://u:***@proxy:3128"},
      {"socks5://u:p@ss@h:1080/x?q=a:b@c", "socks5://u:***@h:1080/x?q=a:b@c"},
      {"https://user@h/x", "https://user@h/x"},
      {"https://h:443/a@b", "https://h:443/a@b"},
      {"udp://127.0.0.1:8034", "udp://127.0.0.1:8034"},
      {"not a url: a:b@c", "not a url: a:b@c"},
      {"http://:pw@h", "http://:***@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlPassword(c.in), c.want) << c.in;
}

TEST(Strings, AppendJsonStringEscapesOnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain \u00e9 \xff", "\"plain \u00e9 \xff\""},  // other bytes as they are
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\b\f\n\r\t\x01\x1f\0", 8), R"("\b\f\n\r\t\u0001\u001F\u0000")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x";
    AppendJsonString(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(Clock, DeadlinesAndMillisecondsSaturate) {
  const MonoTime now = std::chrono::steady_clock::now();
  EXPECT_EQ(AddSaturating(now, Duration::max()), MonoTime(Duration::max()));
  const MonoTime early(Duration::min() + std::chrono::seconds(1));
  EXPECT_EQ(AddSaturating(early, -std::chrono::seconds(2)), MonoTime(Duration::min()));
  EXPECT_EQ(AddSaturating(now, Duration::min()), now + Duration::min());
  EXPECT_EQ(AddSaturating(now, std::chrono::seconds(1)), now + std::chrono::seconds(1));
  EXPECT_EQ(CeilMillisClamped(Duration::max()), INT_MAX);
  EXPECT_EQ(CeilMillisClamped(std::chrono::hours(24 * 365 * 100)), INT_MAX);
  EXPECT_EQ(CeilMillisClamped(-std::chrono::seconds(1)), 0);
  EXPECT_EQ(CeilMillisClamped(std::chrono::microseconds(1500)), 2);
}

}  // namespace
}  // namespace hx

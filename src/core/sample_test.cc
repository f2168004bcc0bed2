#include "core/sample.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ident.h"

namespace hx {
namespace {

TEST(ScrubMetricNameComponent, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},         {"--a", "a"},    {"A.B", "a_b"},
      {"a..b", "a_b"},  {"a__b", "a_b"}, {"a.", "a_"},
      {"x?y", "x?y"},   {"My Agent-1", "my_agent_1"},
      {"-._ ", ""},     {"caf\xc3\xa9!", "caf_"},
      {"127.0.0.1:9200", "127_0_0_1_9200"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(Sample, AddReplacesAndObservationsCarryHostAndTime) {
  Sample s(42, Ts{1700000000});
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());

  s.Add("a.b", 1.5, kGauge);
  s.Add("c", 2, kCount);
  s.Add("a.b", 3, kTotal);  // replaces
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("c"));
  EXPECT_FALSE(s.Has("d"));
  auto ab = s.Get("a.b");
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->Value, 3);
  EXPECT_EQ(ab->Type, kTotal);

  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  std::sort(obs.begin(), obs.end(), [](auto& x, auto& y) { return x.Name < y.Name; });
  EXPECT_EQ(obs[0].Name, "a.b");
  EXPECT_EQ(obs[0].Value, 3);
  EXPECT_EQ(obs[1].Name, "c");
  EXPECT_EQ(obs[1].Type, kCount);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, Ts{1700000000});
    EXPECT_EQ(o.Rate, 0);
  }
}

TEST(Ident, IDFromStringIsTheDigestPrefix) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(IDFromString("du-ze-reraror"), 0x653a992cafa9316cull);
}

TEST(Ident, RandGivesLowerHexOfTheRequestedSize) {
  for (size_t size : {16u, 8u, 0u}) {
    std::string r = size == 16 ? Rand() : Rand(size);
    EXPECT_EQ(r.size(), size * 2);
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << r;
  }
  EXPECT_NE(Rand(), Rand());
}

}  // namespace
}  // namespace hx

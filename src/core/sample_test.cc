#include "core/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Enough points to grow the index many times, with or without room made
// first; every name still finds its own point, replaced in place.
TEST(Sample, EveryPointIsFoundAfterTheIndexGrows) {
  auto name = [](int i) {
    return "es.status.node.section_" + std::to_string(i % 7) + ".m" + std::to_string(i);
  };
  for (size_t reserve : {0u, 3u, 1000u}) {
    SCOPED_TRACE(reserve);
    Sample s(1, Ts{1});
    EXPECT_FALSE(s.Has("a"));  // nothing indexed yet
    EXPECT_FALSE(s.Get("a").has_value());
    s.Reserve(reserve);
    for (int i = 0; i < 1000; ++i) s.Add(name(i), i, kGauge);
    for (int i = 0; i < 1000; i += 3) s.Add(name(i), -i, kTotal);
    ASSERT_EQ(s.GetNumMetrics(), 1000u);
    for (int i = 0; i < 1000; ++i) {
      auto p = s.Get(name(i));
      ASSERT_TRUE(p.has_value()) << name(i);
      EXPECT_EQ(p->Value, i % 3 ? i : -i);
      EXPECT_EQ(p->Type, i % 3 ? kGauge : kTotal);
      EXPECT_EQ(std::string_view(s.points()[i].first), name(i));  // first-added order
    }
    EXPECT_FALSE(s.Has(name(1000)));
    EXPECT_FALSE(s.Has("es.status.node.section_0.m"));
  }
}

TEST(Sample, StaticNamesAreViewedOthersCopied) {
  static constexpr char kStatic[] = "es.status.node.indices.docs.count";
  std::string owned(40, 'a');
  Sample s(7, Ts{9});
  s.Add(MetricName::Static(kStatic), 1, kGauge);
  s.Add(owned, 2, kGauge);
  s.Add("short", 3, kCount);
  EXPECT_EQ(s.points()[0].first.view().data(), kStatic);
  owned.assign(40, 'b');
  EXPECT_TRUE(s.Has(std::string(40, 'a')));
  EXPECT_FALSE(s.Has(owned));

  // Moved or copied, a sample keeps its names and its index; a copy is its own.
  Sample moved = std::move(s);
  Sample copy = moved;
  copy.Add("short", 30, kCount);
  copy.Add("only.in.copy", 4, kGauge);
  EXPECT_EQ(moved.Get("short")->Value, 3);
  EXPECT_FALSE(moved.Has("only.in.copy"));
  EXPECT_EQ(copy.Get("short")->Value, 30);
  std::vector<std::string> names;
  for (const Observation& o : moved.GetObservations()) names.emplace_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{kStatic, std::string(40, 'a'), "short"}));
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

// Stand-ins for getrandom(2). Each gives at most 3 bytes of 0xab a call, after
// failing with EINTR every other call, so a read needs many calls; the others
// fail the ways the system call can.
ssize_t ShortAndInterrupted(void* buf, size_t len, unsigned) {
  static bool interrupt = false;
  if ((interrupt = !interrupt)) {
    errno = EINTR;
    return -1;
  }
  len = std::min<size_t>(len, 3);
  std::memset(buf, 0xab, len);
  return static_cast<ssize_t>(len);
}
ssize_t NotImplemented(void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
ssize_t NoBytes(void*, size_t, unsigned) { return 0; }

TEST(Ident, RandReadsUntilItHasEveryByte) {
  auto saved = internal::SetGetRandomForTest(&ShortAndInterrupted);
  const std::string r = Rand(8);
  internal::SetGetRandomForTest(saved);
  EXPECT_EQ(r, "abababababababab");
}

// Identifiers of zeros would collide: a failing source ends the process.
TEST(IdentDeathTest, RandEndsTheProcessWhenTheSourceFails) {
  const struct {
    internal::GetRandomFn source;
    const char* message;
  } cases[] = {
      {&NotImplemented, "getrandom: function not implemented"},
      {&NoBytes, "getrandom gave no bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          internal::SetGetRandomForTest(c.source);
          (void)Rand();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1),
        std::string("\\[FATAL\\] pid\\[[0-9]+\\] the system random source failed: ") + c.message);
  }
}

}  // namespace
}  // namespace hx

/*
 * Checks both encodings against exact bytes and sizes. The text cases compare whole lines, while
 * the binary ones go from a single hand-written packet to a split over several, driven as a sender
 * would by moving on by the returned count. The last case covers names at and beyond the length
 * limit, and an empty span.
 */
#include "aggregator/encode.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"

namespace hx::aggregator {
namespace {

Observation Obs(uint64_t host, std::string_view name, double value, char type, uint32_t ts = 0) {
  return Observation{host, name, value, type, Ts{ts}, 0};
}

TEST(EncodeText, Lines) {
  const struct {
    Observation o;
    const char* want;
  } cases[] = {
      {Obs(7, "agents.x.metrics_sent.count", 3, 'c'), "7 agents.x.metrics_sent.count 3 c"},
      {Obs(0, "agents.x.metrics_sent.count", 3, 'c'), "agents.x.metrics_sent.count 3 c"},
      {Obs(1, "es.status.node.jvm.gc", 1500, 't'), "1 es.status.node.jvm.gc 1.5us t"},
      {Obs(18446744073709551615ull, "a", 0.5, 'g'), "18446744073709551615 a 0.5 g"},
      {Obs(2, "big", 1e21, 'd'), "2 big 1000000000000000000000 d"},
      {Obs(2, "third", 0.1 + 0.2, 'g'), "2 third 0.30000000000000004 g"},
      {Obs(2, "neg", -42, 'd'), "2 neg -42 d"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the encoder appends and keeps what the buffer held.
    std::string buf = "prefix|";
    encodeObservation(c.o, buf);
    EXPECT_EQ(buf, std::string("prefix|") + c.want);
  }
  std::string buf;
  try {
    encodeObservation(Obs(1, "a", 1, 'x'), buf);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented type x");
  }
}

TEST(EncodeBinary, TheSmallestPacket) {
  std::vector<Observation> obs = {Obs(1, "a", 1.0, 'g', 2)};
  std::string buf;
  ASSERT_EQ(encodeObservationsBinbuf(obs, buf), 1u);
  // 27 bytes: 16 of header, 10 of observation head and a 1-byte name. 3f f0 and six zeros are 1.0
  // as a big-endian double.
  const unsigned char want[] = {0,    27,   0,    1,    0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                0,    2,    0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 'g', 1, 'a'};
  EXPECT_EQ(buf, std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(EncodeBinary, SplitsAtTheCapacityWithAHeaderPerPacket) {
  std::vector<std::string> names;
  // Names are 28 or 29 bytes long, so the first packet takes 12 observations: 16 + 10 * 38 + 2 *
  // 39 = 474 bytes, and one more would make 513. The 40 go out as 12, 12, 12 and 4.
  for (int i = 0; i < 40; ++i) names.push_back("es.status.node.thread_pool." + std::to_string(i));
  std::vector<Observation> obs;
  for (const auto& n : names) obs.push_back(Obs(0x0102030405060708, n, 1, 'g', 0xA0B0C0D0));
  std::span<const Observation> rest(obs);
  std::string buf;
  buf.reserve(kMaxPacket);
  const char* storage = buf.data();
  size_t total = 0;
  int packets = 0;
  while (!rest.empty()) {
    size_t n = encodeObservationsBinbuf(rest, buf);
    // Must stop the test here: with 0, `rest` would never shrink and the loop would not end.
    ASSERT_GT(n, 0u);
    ASSERT_LE(buf.size(), kMaxPacket);
    // The next observation would not have fitted.
    if (n < rest.size()) {
      EXPECT_GT(buf.size() + 10 + rest[n].Name.size(), kMaxPacket);
    }
    // Plain char may be signed, and a byte such as 0xA0 would then widen to a negative number.
    auto u = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
    EXPECT_EQ(u(0) << 8 | u(1), buf.size());
    EXPECT_EQ(u(2) << 8 | u(3), n);
    EXPECT_EQ(buf.substr(4, 12), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xA0\xB0\xC0\xD0", 12));
    total += n;
    ++packets;
    rest = rest.subspan(n);
  }
  EXPECT_EQ(total, obs.size());
  EXPECT_GT(packets, 1);
  EXPECT_EQ(buf.data(), storage);  // the reserved buffer was reused throughout
}

TEST(EncodeBinary, NamesItCannotCarry) {
  // 256 would fit a packet (282 bytes) but not the one-byte length; 483 breaks both limits, as 16
  // + 10 + 483 = 509.
  const std::string n255(255, 'n'), n256(256, 'n'), n483(483, 'n');
  std::vector<Observation> ok = {Obs(1, n255, 1, 'g'), Obs(1, n255, 2, 'g')};
  std::string buf;
  EXPECT_EQ(encodeObservationsBinbuf(ok, buf), 1u);  // 281 bytes; two would be 546
  EXPECT_EQ(buf.size(), 16u + 10 + 255);
  for (const std::string* n : {&n256, &n483}) {
    // "after" would fit, yet an unusable first observation blocks it until the caller skips past.
    std::vector<Observation> bad = {Obs(1, *n, 1, 'g'), Obs(1, "after", 1, 'g')};
    EXPECT_EQ(encodeObservationsBinbuf(bad, buf), 0u);
    EXPECT_TRUE(buf.empty());
  }
  std::vector<Observation> none;
  EXPECT_EQ(encodeObservationsBinbuf(none, buf), 0u);
}

}  // namespace
}  // namespace hx::aggregator

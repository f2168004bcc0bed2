/*
 * Checks the address helpers, the dial address split and the CIDR networks, mostly through tables
 * whose rows pair an input with its expected results. The helper table runs each text through all
 * of the literal helpers at once, which shows where their rules differ. Apart from the "localhost"
 * and "nosuch.invalid" lookups, which depend on the system resolver, the results follow from the
 * text alone.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace hx::net {
namespace {

// Every helper applied to each text. "" and {} mean "none".
struct HelperCase {
  std::string text;
  std::string ip_str;         // GetIPStr
  IPStrAndPort ip_and_port;   // GetIPandPortStr
  std::string bind;           // GetBindStr
  HostAndPort host_and_port;  // SplitHostAndPort
};

// One text can be valid for one helper and not for another. "::1:80" as a whole is an IPv6 address
// to GetIPStr, while the helpers that expect a port read it as ::1 and 80. "1.2.3:80" is no
// literal address, but SplitHostAndPort accepts "1.2.3" because it does not check that a host is
// an address.
TEST(AddressHelpers, Table) {
  const HelperCase cases[] = {
      {"127.0.0.1:80", "", {"127.0.0.1", 80}, "127.0.0.1:80", {"127.0.0.1", 80}},
      {"0:9000", "", {}, "[::]:9000", {"0", 9000}},
      {"0:9", "", {}, "[::]:9", {"0", 9}},  // three characters: bindings only
      {"0:x", "", {}, "", {}},
      {"[::1]:80", "", {"::1", 80}, "[::1]:80", {"::1", 80}},
      {"::1:80", "::1:80", {"::1", 80}, "[::1]:80", {"::1", 80}},
      {"[::1]:", "", {}, "", {}},
      {"[::1]", "::1", {}, "", {}},
      {"[::ffff:10.0.0.1]:443", "", {"10.0.0.1", 443}, "10.0.0.1:443", {"::ffff:10.0.0.1", 443}},
      {"[1.2.3.4]:80", "", {"1.2.3.4", 80}, "1.2.3.4:80", {"1.2.3.4", 80}},
      {"1.2.3.4:70000", "", {}, "", {}},
      {"1.2.3.4:65535", "", {"1.2.3.4", 65535}, "1.2.3.4:65535", {"1.2.3.4", 65535}},
      {"1.2.3.4:0080", "", {"1.2.3.4", 80}, "1.2.3.4:80", {"1.2.3.4", 80}},
      {"1.2.3:80", "", {}, "", {"1.2.3", 80}},
      {"01.2.3.4:80", "", {}, "", {"01.2.3.4", 80}},
      {"1.2.3.4:-1", "", {}, "", {}},
      {"fe80::1%eth0:80", "", {}, "", {"fe80::1%eth0", 80}},
      {"db.local:5432", "", {}, "", {"db.local", 5432}},
      {"db local:5432", "", {}, "", {}},
      {"a@b:1", "", {}, "", {}},
      {"a,b:1", "", {}, "", {}},
      {"a!b:1", "", {}, "", {}},
      {"db.local:", "", {}, "", {}},
      {":5432", "", {}, "", {}},
      {"[]:80", "", {}, "", {}},
      {"[a]b]:80", "", {}, "", {}},
      {"10.0.0.1", "10.0.0.1", {}, "", {}},
      {"[10.0.0.1", "", {}, "", {}},
      {"a", "", {}, "", {}},
      {"", "", {}, "", {}},
      // Canonical IPv6 text: longest zero run (first on ties, never a single
      // group) as "::", lower case, mapped IPv4 reduced, compatible IPv4 in hex.
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", {}, "", {"2001:DB8:0:0:1:0:0", 1}},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", {}, "", {"1:0:2:3:4:5:6", 7}},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", {}, "", {"0:0:1:0:0:1:0", 0}},
      {"::ffff:1.2.3.4", "1.2.3.4", {}, "", {}},
      {"::1.2.3.4", "::102:304", {}, "", {}},
      {"::", "::", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetIPStr(c.text), c.ip_str);
    EXPECT_EQ(GetIPandPortStr(c.text), c.ip_and_port);
    auto raw = GetIPandPort(c.text);
    // The text form of a parsed address is never empty, so an empty expected string stands for no
    // address, and the port must then be 0.
    EXPECT_EQ(raw.ip.has_value(), !c.ip_and_port.ip.empty());
    EXPECT_EQ(raw.port, c.ip_and_port.port);
    EXPECT_EQ(GetBindStr(c.text), c.bind);
    EXPECT_EQ(SplitHostAndPort(c.text), c.host_and_port);
  }
}

// 0a01 and 0203 in hex are the bytes 10, 1, 2 and 3, so all three texts name the same address.
// Equality also compares the stored length, so it would fail if a mapped form kept 16 bytes.
TEST(AddressHelpers, GetIPGivesFourBytesForEveryIPv4Form) {
  for (const char* text : {"10.1.2.3", "::ffff:10.1.2.3", "[::ffff:a01:203]"}) {
    auto ip = GetIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(ip->bytes().size(), 4u) << text;
    EXPECT_EQ(*ip, IP::V4(10, 1, 2, 3)) << text;
  }
  EXPECT_EQ(GetIP("::1")->bytes().size(), 16u);
}

TEST(AddressHelpers, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:80"), std::vector<std::string>{"127.0.0.1:80"});
  EXPECT_EQ(GetOrResolveBindStr("0:9000"), std::vector<std::string>{"[::]:9000"});
  // The host's resolver setup decides whether localhost gives IPv4, IPv6 or both, so the test
  // accepts either entry and only requires that there is one.
  auto local = GetOrResolveBindStr("localhost:8080");
  ASSERT_FALSE(local.empty());
  for (const auto& entry : local) {
    EXPECT_TRUE(entry == "127.0.0.1:8080" || entry == "[::1]:8080") << entry;
  }
  // The top-level name "invalid" is reserved and should not resolve, so this covers the failed
  // lookup. The two texts after it are refused before any lookup: one has no port, the other holds
  // a blank.
  EXPECT_TRUE(GetOrResolveBindStr("nosuch.invalid:80").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
  EXPECT_TRUE(GetOrResolveBindStr("local host:80").empty());
}

// An empty host or an empty port is a valid split here, unlike in SplitHostAndPort, which refuses
// both ":80" and "h:".
TEST(SplitHostPort, DialAddresses) {
  struct Case {
    std::string address, host, port, error;
  };
  const Case cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {"h", "", "", "address h: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = SplitHostPort(c.address);
    // An empty error marks a row that must succeed; in the other rows host and port are
    // placeholders and are not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), "*net.AddrError");
    }
  }
}

TEST(IPNet, ParseAndContains) {
  struct Case {
    std::string cidr;
    std::vector<std::string> inside, outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", {"10.1.2.3", "::ffff:10.255.0.1"}, {"11.0.0.1", "::a01:203"}},
      {"10.9.8.7/32", {"10.9.8.7"}, {"10.9.8.6"}},
      {"192.168.1.77/25", {"192.168.1.0", "192.168.1.127"}, {"192.168.1.128"}},
      {"0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
      {"fd00::/8", {"fd12::1"}, {"fe80::1", "10.0.0.1"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9"}, {"11.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto net = IPNet::ParseCIDR(c.cidr);
    ASSERT_TRUE(net);
    for (const auto& ip : c.inside) EXPECT_TRUE(net->Contains(*IP::Parse(ip))) << ip;
    for (const auto& ip : c.outside) EXPECT_FALSE(net->Contains(*IP::Parse(ip))) << ip;
  }
  // The host bits are cleared on parsing, so the printed network differs from the text: 77 lies in
  // the lower half of the last byte and becomes 0.
  EXPECT_EQ(IPNet::ParseCIDR("192.168.1.77/25")->String(), "192.168.1.0/25");
  // Covers a length over the limit of each family, a length that is not a number, is empty or has
  // a sign, an address with three parts, and a missing slash.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/x", "10.0.0.0/", "10.0.0/8",
                          "10.0.0.0", "10.0.0.0/-1"}) {
    EXPECT_FALSE(IPNet::ParseCIDR(bad)) << bad;
  }
}

}  // namespace
}  // namespace hx::net

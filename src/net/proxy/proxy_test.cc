/*
 * Checks how proxies and exclusions are chosen, without touching the network. FakeDialer stands at
 * the end of every chain: it records what it was asked to dial and fails with its own name, so a
 * test can tell from the error which dialer was reached. Tables of cases drive PerHost, FromURL
 * and FromEnvironment, and the last test swaps the process-wide direct dialer and puts it back.
 */
#include "net/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "net/proxy/per_host.h"
#include "net/proxy/socks5.h"

namespace hx::net::proxy {
namespace {

// Records the addresses it is asked for and fails every dial.
class FakeDialer final : public Dialer {
 public:
  explicit FakeDialer(std::string name) : name_(std::move(name)) {}
  using Dialer::Dial;
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext&) override {
    dialled.push_back(std::string(network) + " " + std::string(address));
    return Fail(name_ + " refuses");
  }
  std::vector<std::string> dialled;

 private:
  std::string name_;
};

TEST(PerHost, NoProxyExample) {
  auto def = std::make_shared<FakeDialer>("def");
  auto bypass = std::make_shared<FakeDialer>("bypass");
  PerHost p(def, bypass);
  // Besides one entry of each kind, the text holds stray blanks, a tab, an empty piece and a
  // network with the impossible prefix length 99, which must be skipped without losing the entry
  // after it.
  p.AddFromString("10.0.0.0/8, *.corp.example,localhost ,\t192.168.1.5,, 10.0.0.0/99, fd00::/8");
  const std::pair<std::string, bool> cases[] = {
      {"10.1.2.3", true},           {"a.corp.example", true}, {"b.a.corp.example", true},
      {"corp.example", true},       {"localhost", true},      {"192.168.1.5", true},
      {"::ffff:192.168.1.5", true}, {"fd12::1", true},        {"11.0.0.1", false},
      {"192.168.1.6", false},       {"xcorp.example", false}, {"corp.example.org", false},
      {"sub.localhost", false},     {"localhost.", false},    {"example.com", false},
  };
  for (const auto& [host, bypassed] : cases) {
    EXPECT_EQ(p.DialerFor(host).get(), bypassed ? bypass.get() : def.get()) << host;
  }

  EXPECT_EQ(p.Dial("tcp", "10.1.2.3:80").error().message(), "bypass refuses");
  EXPECT_EQ(p.Dial("tcp", "example.com:443").error().message(), "def refuses");
  // Each fake saw exactly one dial, with the address unchanged.
  EXPECT_EQ(bypass->dialled, std::vector<std::string>{"tcp 10.1.2.3:80"});
  EXPECT_EQ(def->dialled, std::vector<std::string>{"tcp example.com:443"});
  // An address without a port fails while it is split, before either dialer is asked.
  EXPECT_EQ(p.Dial("tcp", "example.com").error().message(),
            "address example.com: missing port in address");
}

TEST(PerHost, TrailingDotsAreDropped) {
  auto def = std::make_shared<FakeDialer>("def");
  auto bypass = std::make_shared<FakeDialer>("bypass");
  PerHost p(def, bypass);
  // Both trailing dots go: the entries are stored as ".zone.example" and "host.example".
  p.AddFromString("*.zone.example., host.example.");
  // Given without a leading dot, the zone is stored as ".other.example" and covers the name itself
  // and the names under it.
  p.AddZone("other.example");
  EXPECT_EQ(p.DialerFor("a.zone.example"), bypass);
  EXPECT_EQ(p.DialerFor("zone.example"), bypass);
  EXPECT_EQ(p.DialerFor("host.example"), bypass);
  EXPECT_EQ(p.DialerFor("x.other.example"), bypass);
  EXPECT_EQ(p.DialerFor("other.example"), bypass);
  // A host entry covers that one name, unlike a zone.
  EXPECT_EQ(p.DialerFor("a.host.example"), def);
}

TEST(FromURL, Accepted) {
  struct Case {
    std::string raw, addr, user, password, host_after;
  };
  // `host_after` shows that a missing port is written back into the URL. The upper-case scheme
  // must pass although FromURL compares with lower-case names, so ParseURL has to lower it.
  const Case cases[] = {
      {"socks5://proxy.example", "proxy.example:1080", "", "", "proxy.example:1080"},
      {"socks://10.0.0.1:9050", "10.0.0.1:9050", "", "", "10.0.0.1:9050"},
      {"SOCKS5://u:p@[::1]", "[::1]:1080", "u", "p", "[::1]:1080"},
      {"socks5://u@h:65535", "h:65535", "u", "", "h:65535"},
  };
  auto forward = std::make_shared<FakeDialer>("forward");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto url = ParseURL(c.raw);
    ASSERT_TRUE(url);
    auto d = FromURL(&*url, forward);
    ASSERT_TRUE(d) << d.error().message();
    // The cast gives access to the address and credentials, which the Dialer interface does not
    // offer here.
    auto* socks = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->addr(), c.addr);
    EXPECT_EQ(socks->user(), c.user);
    EXPECT_EQ(socks->password(), c.password);
    EXPECT_EQ(url->host, c.host_after);
    // The proxy is reached through `forward`, whose failure comes back as it is.
    EXPECT_EQ((*d)->Dial("tcp", "dest.example:80").error().message(), "forward refuses");
    // `forward` is shared by all cases, so only its latest entry belongs to this one.
    EXPECT_EQ(forward->dialled.back(), "tcp " + c.addr);
  }
}

TEST(FromURL, Rejected) {
  // The cases follow the order of the checks: missing parts, then host, port and scheme. Port 0
  // parses but is below 1, "::1" is reported with the ":1080" that was tried on it, and "http" is
  // refused only after its host and port have passed.
  const std::pair<std::string, std::string> cases[] = {
      {"socks5:///path", "proxy: invalid URL"},
      {"//h:1", "proxy: invalid URL"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://::1", "proxy: invalid Host ::1:1080"},
      {"http://h:3128", "proxy: unknown scheme: http"},
  };
  for (const auto& [raw, message] : cases) {
    auto url = ParseURL(raw);
    // Parsing must succeed, so that the refusal comes from FromURL.
    ASSERT_TRUE(url) << raw;
    auto d = FromURL(&*url, Direct());
    ASSERT_FALSE(d) << raw;
    EXPECT_EQ(d.error().message(), message) << raw;
  }
  EXPECT_EQ(FromURL(nullptr, Direct()).error().message(), "proxy: invalid URL");
}

TEST(FromEnvironment, ChoosesTheFirstUsableVariable) {
  struct Case {
    // std::less<> lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> env;
    std::string socks_addr;  // "" for the direct dialer
    bool per_host = false;
  };
  // An "http" proxy or a bad port makes the search move on to the next variable. Exclusions
  // without a usable proxy change nothing, so the last case expects the bare direct dialer.
  const Case cases[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "127.0.0.1:1081"}}, "127.0.0.1:1081"},
      {{{"SOCKS_SERVER", "proxy.example"}}, "proxy.example:1080"},
      {{{"ALL_PROXY", "http://proxy:3128"}, {"all_proxy", "socks5://s:1"}}, "s:1"},
      {{{"SOCKS_SERVER", "socks5://h:x"}, {"ALL_PROXY", "socks5://a:2"}}, "a:2"},
      {{{"ALL_PROXY", "http://proxy:3128"}}, ""},
      {{{"all_proxy", "socks://u:p@s:3"}, {"NO_PROXY", "localhost"}}, "s:3", true},
      {{{"all_proxy", "socks://s:3"}, {"no_proxy", "localhost"}}, "s:3", true},
      {{{"SOCKS_SERVER", ""}, {"NO_PROXY", "localhost"}}, ""},
  };
  auto direct = std::make_shared<FakeDialer>("direct");
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto d = FromEnvironment(env, direct);
    SCOPED_TRACE(c.socks_addr);
    if (c.socks_addr.empty()) {
      // The very same object must come back, not a wrapper around it.
      EXPECT_EQ(d, direct);
      continue;
    }
    Dialer* socks = d.get();
    if (c.per_host) {
      auto* p = dynamic_cast<PerHost*>(d.get());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->DialerFor("localhost"), direct);
      // "example.com" is not excluded, so this yields the SOCKS5 dialer inside the PerHost. The
      // raw pointer stays valid because `d` keeps the PerHost, and so the inner dialer, alive.
      socks = p->DialerFor("example.com").get();
    }
    auto* s = dynamic_cast<Socks5*>(socks);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.socks_addr);
    // A dial through the proxy first connects to the proxy itself, so the refusal comes from
    // `direct`, and the address it recorded is the proxy's.
    EXPECT_EQ(s->Dial("tcp", "example.com:80").error().message(), "direct refuses");
    EXPECT_EQ(direct->dialled.back(), "tcp " + c.socks_addr);
  }
}

TEST(Direct, IsSettable) {
  // The direct dialer belongs to the whole process, so it is kept here and restored at the end for
  // the other tests.
  auto saved = Direct();
  ASSERT_NE(saved, nullptr);
  auto fake = std::make_shared<FakeDialer>("direct");
  SetDirect(fake);
  EXPECT_EQ(Direct(), fake);
  // With no `direct` argument and every variable empty, the result is whatever Direct() holds at
  // that moment.
  EXPECT_EQ(FromEnvironment([](std::string_view) { return std::string(); }), fake);
  SetDirect(saved);
}

}  // namespace
}  // namespace hx::net::proxy

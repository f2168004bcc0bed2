/*
 * Checks the URL parser through its public functions with two tables, one of accepted forms and
 * one of refused ones. The first compares the fields and Port() of each result and then looks at
 * opaque forms, IPv6 host names and writing a URL back. The second compares the full error text,
 * so both the quoted input and the wording of the cause are pinned.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace hx::net {
namespace {

TEST(ParseURL, ProxyForms) {
  // Each expected value is what the parser should give after decoding. `port` is compared with
  // Port(), which derives it from `host`; the URL has no such field.
  struct Case {
    std::string raw;
    std::string scheme, host, user, password;
    bool has_user = false, password_set = false;
    std::string port = "";
  };
  const Case cases[] = {
      {"socks5://proxy.example:1080", "socks5", "proxy.example:1080", "", "", false, false, "1080"},
      {"SOCKS5://Proxy.Example", "socks5", "Proxy.Example", "", "", false, false, ""},
      {"socks://u:p@[::1]:9050/", "socks", "[::1]:9050", "u", "p", true, true, "9050"},
      {"socks5://u@h:1", "socks5", "h:1", "u", "", true, false, "1"},
      {"socks5://u:@h", "socks5", "h", "u", "", true, true, ""},
      {"socks5://us%40er:p%3Ass@h:2", "socks5", "h:2", "us@er", "p:ss", true, true, "2"},
      {"socks5://a@b@h:3", "socks5", "h:3", "a@b", "", true, false, "3"},
      {"http://h:3128?x=1#frag", "http", "h:3128", "", "", false, false, "3128"},
      // Escapes in a host: bytes beyond ASCII, and the percent sign of a zone.
      {"socks5://caf%C3%A9:1", "socks5", "caf\xC3\xA9:1", "", "", false, false, "1"},
      {"socks5://[fe80::1%25eth0]:1", "socks5", "[fe80::1%eth0]:1", "", "", false, false, "1"},
      {"localhost:1080", "localhost", "", "", "", false, false, ""},
      {"AUTO", "", "", "", "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Port(), c.port);
    // Fatal on a mismatch, because the lines below dereference the optional.
    ASSERT_EQ(u->user.has_value(), c.has_user);
    if (c.has_user) {
      EXPECT_EQ(u->user->username, c.user);
      EXPECT_EQ(u->user->password, c.password);
      EXPECT_EQ(u->user->password_set, c.password_set);
    }
  }
  // What follows the scheme's colon has no leading slash, so it lands in `opaque` and not in
  // `host` or `path`.
  auto opaque = ParseURL("localhost:1080");
  EXPECT_EQ(opaque->opaque, "1080");
  auto v6 = ParseURL("socks5://[fe80::1]:1080");
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  // The decoded "@" and ":" must be escaped again on the way out, or the text would split
  // differently when read back.
  EXPECT_EQ(ParseURL("socks5://us%40er:p%3Ass@h:2/x")->String(), "socks5://us%40er:p%3Ass@h:2/x");
  // A colon escaped in the first segment of a relative path stays a path.
  auto colon = ParseURL("%3a!1/b:c");
  ASSERT_TRUE(colon.has_value());
  EXPECT_EQ(colon->String(), "./:!1/b:c");
  // The added "./" becomes part of the path when it is read again; what matters is that the colon
  // no longer looks like the end of a scheme.
  EXPECT_EQ(ParseURL(colon->String())->path, "./:!1/b:c");
}

TEST(ParseURL, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://h:x", R"(parse "socks5://h:x": invalid port ":x" after host)"},
      {"socks5://[::1]x", R"(parse "socks5://[::1]x": invalid port "x" after host)"},
      {"socks5://[::1", R"(parse "socks5://[::1": missing ']' in host)"},
      {":1080", R"(parse ":1080": missing protocol scheme)"},
      {"1.2.3.4:1080", R"(parse "1.2.3.4:1080": first path segment in URL cannot contain colon)"},
      {"socks5://u%zz@h", R"(parse "socks5://u%zz@h": invalid URL escape "%zz")"},
      // Escaped ASCII in a host: here a colon that would bring an unchecked port.
      {"socks5://h%3aN", R"(parse "socks5://h%3aN": invalid URL escape "%3a")"},
      {"socks5://u^@h", R"(parse "socks5://u^@h": net/url: invalid userinfo)"},
      {"socks5://h\n", R"(parse "socks5://h\n": net/url: invalid control character in URL)"},
  };
  for (const auto& [raw, message] : cases) {
    auto u = ParseURL(raw);
    // Fatal when parsing succeeds, since there would be no error to read below.
    ASSERT_FALSE(u) << raw;
    EXPECT_EQ(u.error().message(), message);
    // The kind is the same for the whole table, although the causes come from different steps of
    // the parser.
    EXPECT_EQ(u.error().kind(), "*url.Error");
  }
}

}  // namespace
}  // namespace hx::net

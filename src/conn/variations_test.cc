/*
 * Tests how one set of credentials is widened into a ranked list of endpoints to try, and how a
 * failed connection shortens that list. EndpointVariations combines the host and port of the
 * credentials with those in a bindings string, and credentialVariations combines users with
 * passwords. PrioritizedEndpointVariations joins the two, ranked by apiScore, with bindingScore
 * ahead of it for credentials from the environment. PruneEndpoints then empties later entries that
 * would fail for the same reason as the one just tried. Whole lists are compared in order, so a
 * changed order fails like a missing entry.
 */
#include "conn/variations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"

namespace hx::conn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The extras the Elasticsearch driver passes.
const std::vector<std::string> kUsers = {"", "elastic"};
const std::vector<std::string> kPasswords = {""};

// Keeps the order and the repeats of the list, so comparing the strings checks both.
std::vector<std::string> HostPorts(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const Creds& c : list) out.push_back(Get(c, "host") + " " + Get(c, "port"));
  return out;
}

// One expected row of a ranking. The score is what apiScore gives the variation against the
// credentials it was made from, so a changed weight shows even where the order stays the same.
struct Ranked {
  std::string host, port, user;
  uint32_t score;
};

void ExpectRanked(const Creds& c, const std::string& bindings, const std::vector<Ranked>& want) {
  const std::vector<Creds> got = PrioritizedEndpointVariations(c, bindings, kUsers, kPasswords);
  // Asserted before the loop, which indexes got by the positions of want. On a mismatch only this
  // helper returns; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Get(got[i], "host"), want[i].host);
    EXPECT_EQ(Get(got[i], "port"), want[i].port);
    EXPECT_EQ(Get(got[i], "user"), want[i].user);
    EXPECT_EQ(Get(got[i], "pass"), "");
    EXPECT_EQ(apiScore(got[i], c), want[i].score);
  }
}

const Creds kLoopback = {{"host", "127.0.0.1"}, {"port", "9200"}};
const Creds kRemote = {{"host", "10.0.0.5"}, {"port", "9200"}};

// With no bindings the loopback host is not tried under its other names: one endpoint with two
// users gives two entries. The user alone makes the difference of 32, 57 against 25.
TEST(PrioritizedEndpointVariations, LoopbackWithoutBindings) {
  ExpectRanked(kLoopback, "",
               {{"127.0.0.1", "9200", "", 57}, {"127.0.0.1", "9200", "elastic", 25}});
}

// The binding adds a second port and, its host being loopback, three local names. That makes 4
// hosts by 2 ports, 8 endpoints, and with 2 users 16 ranked entries.
TEST(PrioritizedEndpointVariations, RemoteHostWithOneBinding) {
  EXPECT_THAT(HostPorts(EndpointVariations(kRemote, "127.0.0.1:9201")),
              ElementsAre("10.0.0.5 9200", "10.0.0.5 9201", "127.0.0.1 9200", "127.0.0.1 9201",
                          "::1 9200", "::1 9201", "localhost 9200", "localhost 9201"));
  // The gaps show the weights: the credentials' own port is worth 1 over the bound one (305
  // against 304), the user 32 (305 against 273) and the own host 64 over localhost (305 against
  // 241). So the own host with "elastic" still ranks above localhost without it, 273 against 241.
  ExpectRanked(kRemote, "127.0.0.1:9201",
               {
                   {"10.0.0.5", "9200", "", 305},
                   {"10.0.0.5", "9201", "", 304},
                   {"10.0.0.5", "9200", "elastic", 273},
                   {"10.0.0.5", "9201", "elastic", 272},
                   {"localhost", "9200", "", 241},
                   {"localhost", "9201", "", 240},
                   {"localhost", "9200", "elastic", 209},
                   {"localhost", "9201", "elastic", 208},
                   {"127.0.0.1", "9200", "", 113},
                   {"127.0.0.1", "9201", "", 112},
                   {"127.0.0.1", "9200", "elastic", 81},
                   {"127.0.0.1", "9201", "elastic", 80},
                   {"::1", "9200", "", 49},
                   {"::1", "9201", "", 48},
                   {"::1", "9200", "elastic", 17},
                   {"::1", "9201", "elastic", 16},
               });
}

// Endpoints in the order they are produced, before ranking. The credentials' own endpoint leads;
// then each binding gives the own host on the bound port, followed by the bound host on the own
// port and on the bound one.
TEST(EndpointVariations, Table) {
  struct Case {
    Creds creds;
    std::string bindings;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Without host or port the credentials give nothing of their own.
      {{}, "", {}},
      {{{"user", "u"}, {"pass", "p"}}, "", {}},
      {{{"host", "localhost"}}, "", {}},
      {{{"port", "9200"}}, "", {}},
      // ... but the bindings still do.
      {{}, "127.0.0.1:9201", {"127.0.0.1 9201", "::1 9201", "localhost 9201"}},
      // A loopback host is tried under the other local names; a binding on
      // the credentials' own port adds no port variation.
      {{{"host", "localhost"}, {"port", "9200"}},
       "0.0.0.0:9200",
       {"localhost 9200", "127.0.0.1 9200", "::1 9200"}},
      // Port 4567 is used when alone and ignored in a list of several.
      {kRemote, "10.0.0.5:4567", {"10.0.0.5 9200", "10.0.0.5 4567"}},
      {kRemote, "10.0.0.5:4567,10.0.0.5:9201", {"10.0.0.5 9200", "10.0.0.5 9201"}},
      // Entries that are not "host:port" are left out; the port is the
      // digits after the last ":" that is followed by some.
      {kRemote,
       "bogus,10.0.0.6:9201x",
       {"10.0.0.5 9200", "10.0.0.5 9201", "10.0.0.6 9200", "10.0.0.6 9201"}},
      // Two entries on one port repeat its variation.
      {kRemote,
       "10.0.0.6:9201,10.0.0.7:9201",
       {"10.0.0.5 9200", "10.0.0.5 9201", "10.0.0.6 9200", "10.0.0.6 9201", "10.0.0.5 9201",
        "10.0.0.7 9200", "10.0.0.7 9201"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(HostPorts(EndpointVariations(c.creds, c.bindings)), ElementsAreArray(c.want))
        << c.bindings;
  }
}

TEST(EndpointVariations, HostVariationsAndBindingPairs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hostVariations(""), V{});
  EXPECT_EQ(hostVariations("db.example"), V{"db.example"});
  // The parentheses keep the commas of the braced list within one macro argument. The name asked
  // for comes first, then the other local names.
  EXPECT_EQ(hostVariations("localhost"), (V{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(hostVariations("::1"), (V{"::1", "127.0.0.1", "localhost"}));
  for (const char* any : {"0.0.0.0", "%", "'%'", "[::]", "[::1]", "::", "0"}) {
    EXPECT_EQ(hostVariations(any), (V{"127.0.0.1", "::1", "localhost"})) << any;
  }
  // The split is at the last colon that has digits after it: "::1:9300" keeps the colons of its
  // host, and "a:1:b" gives port 1 and loses its tail. "bogus" has no port and is dropped, while
  // ":80" is kept with an empty host.
  EXPECT_THAT(bindingPairs("127.0.0.1:9200,bogus,::1:9300,a:1:b,:80"),
              ElementsAre(hostport{"127.0.0.1", "9200"}, hostport{"::1", "9300"},
                          hostport{"a", "1"}, hostport{"", "80"}));
}

TEST(Variation, OverridesWithoutChangingItsArguments) {
  const Creds base = {{"host", "h"}, {"user", "u"}};
  const Creds over = {{"user", "v"}, {"pass", "p"}};
  // The second argument wins where both have a key, as for the user; keys found in only one of
  // them are carried over.
  EXPECT_EQ(Variation(base, over), (Creds{{"host", "h"}, {"user", "v"}, {"pass", "p"}}));
  EXPECT_EQ(base, (Creds{{"host", "h"}, {"user", "u"}}));
  EXPECT_EQ(over, (Creds{{"user", "v"}, {"pass", "p"}}));
}

std::vector<std::string> UserPass(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const Creds& c : list) out.push_back(Get(c, "user") + "/" + Get(c, "pass"));
  return out;
}

// The user "elastic" is both the credentials' own and an extra, yet its pairs appear once. The
// password changes fastest, so each user is tried with every password before the next user.
TEST(CredentialVariations, OwnCredentialsFirstThenExtras) {
  EXPECT_THAT(
      UserPass(credentialVariations({{"user", "elastic"}, {"pass", "x"}}, kUsers, kPasswords)),
      ElementsAre("elastic/x", "elastic/", "/x", "/"));
  // Without a user or password only the extras are tried.
  EXPECT_THAT(UserPass(credentialVariations(kLoopback, kUsers, kPasswords)),
              ElementsAre("/", "elastic/"));
  EXPECT_THAT(credentialVariations(kLoopback, {}, {}), IsEmpty());
}

// For credentials from a file the extra users are not tried: without a user of their own the list
// is empty. With one, only endpoints vary: 3 loopback names by 2 ports give the 6 entries.
TEST(PrioritizedEndpointVariations, FileCredentialsAreNotVariedByUser) {
  Creds file = Variation(kLoopback, {{"source", "file"}});
  EXPECT_THAT(PrioritizedEndpointVariations(file, "", kUsers, kPasswords), IsEmpty());
  file["user"] = "monitor";
  EXPECT_THAT(UserPass(PrioritizedEndpointVariations(file, "127.0.0.1:9201", kUsers, kPasswords)),
              ElementsAre("monitor/", "monitor/", "monitor/", "monitor/", "monitor/", "monitor/"));
}

TEST(PrioritizedEndpointVariations, EnvironmentCredentialsRankByBindingFirst) {
  const Creds env = {{"host", "localhost"}, {"port", "9200"}, {"source", "environment"}};
  // Without bindings the API score alone decides: the given endpoint first.
  EXPECT_EQ(HostPorts(PrioritizedEndpointVariations(env, "", {""}, kPasswords))[0],
            "localhost 9200");
  // With them the bound port comes first, under the names in the order of
  // their binding score, then the other port.
  EXPECT_THAT(HostPorts(PrioritizedEndpointVariations(env, "127.0.0.1:9201", {""}, kPasswords)),
              ElementsAre("127.0.0.1 9201", "::1 9201", "localhost 9201", "127.0.0.1 9200",
                          "::1 9200", "localhost 9200"));
  // Other sources ignore the bindings when ranking.
  EXPECT_EQ(HostPorts(PrioritizedEndpointVariations(Variation(env, {{"source", "api"}}),
                                                    "127.0.0.1:9201", {""}, kPasswords))[0],
            "localhost 9200");
}

TEST(BindingScore, Table) {
  struct Case {
    std::string host, port, bindings;
    uint32_t want;
  };
  const Case cases[] = {
      {"127.0.0.1", "9201", "127.0.0.1:9201", 1 + 16 + 32},
      {"::1", "9201", "0.0.0.0:9201", 1 + 8 + 32},  // both sides compare as 127.0.0.1
      {"localhost", "9201", "[::]:9201", 1 + 4 + 32},
      {"10.0.0.5", "9201", "10.0.0.5:9201", 1 + 2 + 32},
      {"127.0.0.1", "9200", "10.0.0.1:9300, 127.0.0.1:9200 ,", 1 + 16 + 32},
      {"localhost", "9200", "127.0.0.1:9201", 4},  // host only
      {"10.0.0.5", "9201", "127.0.0.1:9201", 1},   // port only
      {"10.0.0.5", "9201", "10.0.0.6:9202", 0},
      // 70000 wraps to 4464 as a 16-bit port but is not a valid port.
      {"127.0.0.1", "70000", "127.0.0.1:4464", 16},
      {"127.0.0.1", "0", "127.0.0.1:0", 16},
      {"127.0.0.1", "+9201", "127.0.0.1:9201", 1 + 16 + 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bindingScore({{"host", c.host}, {"port", c.port}}, c.bindings), c.want)
        << c.host << " " << c.port << " in " << c.bindings;
  }
  // Host and port matched by different entries is not a match of both.
  EXPECT_EQ(hostPortMatchesBinding("10.0.0.5", "9201", "10.0.0.5:9200,10.0.0.6:9201"),
            (BindingMatch{.host = true, .port = true, .both = false}));
}

// Failures as the transport and the dialer report them.
Error OpError(std::string msg, Error cause) {
  return Error::Wrap(msg + ": " + cause.message(), std::move(cause), "*net.OpError");
}
Error UrlError(Error cause) {
  return Error::Wrap("Get \"http://x/\": " + cause.message(), std::move(cause), "*url.Error");
}
const Error kDns = OpError("dial tcp", Error("lookup 10.0.0.5: no such host", "*net.DNSError"));
// Wrap copies the code of its cause, so 111 is also the code of the outer error, and of a request
// error put around that.
const Error kRefused = OpError("dial tcp 10.0.0.5:9200",
                               Error("connect: connection refused", "*os.SyscallError", 111));
const Error kTimeout =
    OpError("dial tcp 10.0.0.5:9200", Error("i/o timeout", "*poll.DeadlineExceededError"));

// A refusal concerns one host and port, so it empties the later entry with the other user; a DNS
// failure concerns the host and empties its entries on both ports. The failed entry and those
// before it stay. Text is not enough: "connection refused" under default kinds prunes nothing.
TEST(PruneEndpoints, Table) {
  // The ranked list of the remote example: 0 is 10.0.0.5:9200 with the empty
  // user, 1 its 9201, 2 and 3 the same with "elastic", 4.. other hosts.
  const std::vector<Creds> ranked =
      PrioritizedEndpointVariations(kRemote, "127.0.0.1:9201", kUsers, kPasswords);
  // The cases name entries by position, so they hold only for the ranking checked in
  // RemoteHostWithOneBinding.
  ASSERT_EQ(ranked.size(), 16u);
  struct Case {
    std::string name;
    size_t index;
    Error err;
    std::vector<size_t> emptied;
  };
  const Case cases[] = {
      {"refused", 0, kRefused, {2}},
      {"refused request", 0, UrlError(kRefused), {2}},
      {"request with a refused cause",
       0,
       UrlError(Error("dial tcp: connection refused", "*curl.Error")),
       {2}},
      {"dns", 0, kDns, {1, 2, 3}},
      {"dns request", 0, UrlError(kDns), {1, 2, 3}},
      {"dns, earlier entries stay", 2, kDns, {3}},
      {"time-out", 0, UrlError(kTimeout), {}},
      {"tls", 0, UrlError(Error("tls: handshake failure: x", "*net.OpError")), {}},
      {"text alone", 0, Error("connection refused"), {}},
      {"refused without the dialer", 0, Error::Wrap("x", Error("connection refused")), {}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy because pruning changes the list in place.
    std::vector<Creds> list = ranked;
    PruneEndpoints(list, c.index, c.err);
    std::vector<size_t> emptied;
    for (size_t i = 0; i < list.size(); ++i) {
      // A pruned entry is left as an empty Creds and not erased, so the positions of the others
      // stay valid.
      if (list[i].empty()) {
        emptied.push_back(i);
      } else {
        EXPECT_EQ(list[i], ranked[i]) << c.name << " " << i;
      }
    }
    EXPECT_EQ(emptied, c.emptied) << c.name;
  }
}

// Entry 0 survives the first call, so the second can still name its host. The time-out prunes
// nothing and logs nothing, which leaves two lines for three calls.
TEST(PruneEndpoints, LogsWhyAtDebugLevel) {
  hx::testing::LogCapture log(log::kDebug);
  std::vector<Creds> list = {kRemote, kRemote};
  PruneEndpoints(list, 0, kRefused);
  PruneEndpoints(list, 0, kDns);
  PruneEndpoints(list, 0, kTimeout);
  EXPECT_THAT(log.Lines(),
              ElementsAre("[DEBUG] Connection refused trying to connect to 10.0.0.5:9200",
                          "[DEBUG] DNS error trying to connect to 10.0.0.5"));
}

}  // namespace
}  // namespace hx::conn

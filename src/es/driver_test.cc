#include "es/driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "eventually.h"
#include "fake_api_peer.h"
#include "fake_node_peer.h"
#include "log_capture.h"

namespace hx::es {
namespace {

using testing::FakeNodePeer;

std::string Port(const FakeNodePeer& n) { return std::to_string(n.port()); }

// Matches a part of a line, so a test can stop short of text that differs from run to run, such as
// a request's duration.
bool Logged(const hx::testing::LogCapture& log, std::string_view part) {
  for (const auto& l : log.Lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// The host and port come from parameters and are pasted into a URL, so a character with a meaning
// in URLs could move the request to another address. The table fixes which inputs are accepted:
// IPv6 addresses get brackets unless they have them, and brackets around a plain name are refused.
TEST(BaseUrl, BuildsOnlyUrlsThatNameTheNode) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;  // "" for an error
  } cases[] = {
      {"127.0.0.1", "9200", "http://127.0.0.1:9200"},
      {"::1", "9200", "http://[::1]:9200"},
      {"[::1]", "9200", "http://[::1]:9200"},
      {"fe80::1:2", "1", "http://[fe80::1:2]:1"},
      {"node-1.example", "65535", "http://node-1.example:65535"},
      {"", "9200", ""},
      {"evil.example/x?", "9200", ""},
      {"user@host", "9200", ""},
      {"a b", "9200", ""},
      {"host#frag", "9200", ""},
      {"[host]", "9200", ""},
      {"host:1", "9200", ""},
      {"fe80::1%eth0", "9200", ""},
      {"127.0.0.1", "0", ""},
      {"127.0.0.1", "65536", ""},
      {"127.0.0.1", "92x", ""},
      {"127.0.0.1", "+92", ""},
      {"127.0.0.1", "", ""},
  };
  for (const Case& c : cases) {
    // An error turns into the empty string here, so one comparison covers both kinds of row.
    auto url = BaseUrl("http", c.host, c.port);
    EXPECT_EQ(url.value_or(""), c.want) << c.host << " " << c.port;
  }
  // The messages quote the refused value, and other tests rely on the same text coming back
  // through getDB.
  EXPECT_EQ(BaseUrl("http", "a b", "9200").error().message(), "invalid host \"a b\" for the node's URL");
  EXPECT_EQ(BaseUrl("http", "h", "0").error().message(), "invalid port \"0\": must be a number from 1 to 65535");
  // The whole 127.x.x.x range counts as loopback, in any of these spellings and letter cases. The
  // unspecified address "::" does not, nor does a name that merely begins with "localhost".
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) EXPECT_TRUE(IsLoopback(h)) << h;
  for (const char* h : {"10.0.0.1", "128.0.0.1", "::", "localhost.example", ""}) EXPECT_FALSE(IsLoopback(h)) << h;
}

// With a host, a port and no bindings there is one endpoint, tried with the two users of
// kExtraUsers and the empty password. That makes two variations, and the node accepts the second.
TEST(Driver, VariationsReachANodeThatOnlyAcceptsElastic) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--user", "elastic", "--password", ""});
  ASSERT_GT(node.port(), 0) << node.first_line();
  driver d;
  conn::Attempt a = d.TryConnecting({{"host", "127.0.0.1"}, {"port", Port(node)}}, "");
  ASSERT_TRUE(a.connection);
  // The first variation (no user) was refused by the node: it is the error reported.
  ASSERT_TRUE(a.first_error.has_value());
  // The first error is kept even though a later variation succeeded, so both fields of the attempt
  // are set at once.
  EXPECT_EQ(a.first_error->message(), "Get \"http://127.0.0.1:" + Port(node) + "/\": 401 Unauthorized");
  EXPECT_EQ(conn::Get(*a.creds, "user"), "elastic");
  EXPECT_EQ(conn::Get(*a.creds, "db"), "");
  const auto requests = node.Requests();
  // The order matters as well as the count: the request without credentials comes first, and the
  // walk stops at the variation that works.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_FALSE(requests[0].authorization.has_value()) << "no user and no password: no authentication";
  EXPECT_EQ(requests[1].authorization.value_or(""), "Basic ZWxhc3RpYzo=") << "a user and an empty password";
  // Two variations less the one that just failed leave 1 in the message. The missing user shows as
  // nothing before the colon, and the password is masked even when there is none.
  EXPECT_TRUE(Logged(log, "[WARN] connection failed for :***@127.0.0.1:" + Port(node) +
                              "/ with *es.statusError: Get \"http://127.0.0.1:" + Port(node) +
                              "/\": 401 Unauthorized; will try up to 1 variations to find usable connection parameters"));
  EXPECT_TRUE(Logged(log, "[INFO] (variation 1) authenticated with creds elastic:***@127.0.0.1:" + Port(node) + "/"));
  EXPECT_TRUE(Logged(log, "[INFO] connected to Elasticsearch 8.8.0"));

  // A node that wants other credentials rejects every variation.
  FakeNodePeer strict({"--user", "admin", "--password", "s3cret"});
  // Both users are refused, so there is neither a connection nor a set of credentials. The error's
  // code carries the HTTP status of the first refusal, and the node saw both tries.
  conn::Attempt none = driver().TryConnecting({{"host", "127.0.0.1"}, {"port", Port(strict)}}, "");
  EXPECT_FALSE(none.connection);
  EXPECT_FALSE(none.creds.has_value());
  EXPECT_EQ(none.first_error.value_or(Error("")).code(), 401);
  EXPECT_EQ(strict.Requests().size(), 2u);

  // No variation at all: "EOF".
  conn::Attempt empty = driver().TryConnecting({{"source", "file"}}, "");
  EXPECT_EQ(empty.first_error.value_or(Error("")).message(), "EOF");
}

TEST(Driver, PruningAfterARefusedConnectionCountsTheVariationsLeft) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node;
  // Nothing listens on this port, so a connection to it is refused at once instead of timing out.
  const std::string closed = std::to_string(testing::FreePort());
  // 6 endpoints (127.0.0.1, ::1 and localhost on both ports) x 2 users; the
  // refusal at position 0 rules out the other user on the same endpoint.
  conn::Attempt a = driver().TryConnecting({{"host", "127.0.0.1"}, {"port", closed}}, "127.0.0.1:" + Port(node));
  ASSERT_TRUE(a.connection);
  EXPECT_EQ(conn::Get(*a.creds, "port"), Port(node));
  // Of the 12 variations one was tried and one was ruled out with it, which leaves 10. Without the
  // pruning the message would say 11.
  EXPECT_TRUE(Logged(log, "; will try up to 10 variations to find usable connection parameters"));
  for (const auto& r : node.Requests()) EXPECT_EQ(r.path, "/");
}

TEST(Driver, ProbeAndSchemeRules) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer other;  // another service answering 200 without a version
  // The script only names the file that holds the answer; the next line writes it, which has to
  // happen before the first request.
  other.Script(R"({"paths": {"/": {"body_file": ")" + other.dir("other.json") + R"("}}})");
  std::ofstream(other.dir("other.json")) << R"({"name":"x","version":{"number":""}})";
  auto not_node = getDB({{"host", "127.0.0.1"}, {"port", Port(other)}});
  // An empty version number counts as no version at all, so a 200 answer alone does not make the
  // peer a node.
  ASSERT_FALSE(not_node.has_value());
  EXPECT_EQ(not_node.error().message(),
            "no version number in the answer of \"http://127.0.0.1:" + Port(other) + "/\": not a search node");

  hx::testing::TempDir certs("hx-node-tls");
  // The TLS peer cannot start without these files, so a failure here ends the test instead of
  // showing up later as a connection error.
  ASSERT_EQ(std::system((testing::SourceDir() + "/tools/peers/make_test_certs.sh " + certs.path()).c_str()), 0);
  // The version is set to a value of its own so that the log line checked below can only come from
  // this peer.
  FakeNodePeer tls({"--tls", certs / "server.pem", certs / "server.key", "--version-number", "7.17.1"});
  ASSERT_GT(tls.port(), 0) << tls.first_line();
  // Only the exact text "true" selects HTTPS, and the node's own certificate is accepted.
  for (const char* value : {"True", "yes", "1", ""}) {
    // Any other text leaves the scheme at plain HTTP, which a TLS port does not answer, so the
    // probe has to fail.
    auto plain = getDB({{"host", "127.0.0.1"}, {"port", Port(tls)}, {"sslEnabled", value}});
    EXPECT_FALSE(plain.has_value()) << value;
  }
  auto https = getDB({{"host", "localhost"}, {"port", Port(tls)}, {"sslEnabled", "true"}});
  ASSERT_TRUE(https.has_value()) << https.error().message();
  EXPECT_EQ((*https)->base_url(), "https://localhost:" + Port(tls));
  EXPECT_TRUE(Logged(log, "connected to Elasticsearch 7.17.1"));

  // A bad host is a failed variation, not a request somewhere else.
  auto bad = getDB({{"host", "127.0.0.1/x#"}, {"port", Port(tls)}});
  EXPECT_EQ(bad.error().message(), "invalid host \"127.0.0.1/x#\" for the node's URL");
}

// The proxy address is a port nobody listens on, so a request sent through it must fail and one
// that succeeds must have gone straight to the node.
TEST(Driver, LoopbackNodeIsNeverReachedThroughTheProxy) {
  hx::testing::LogCapture log(log::kVerbose);  // requests are traced above INFO
  FakeNodePeer node;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  auto proxied = std::make_shared<net::Transport>(net::TransportSettings{
      .proxy = {.kind = net::ProxyChoice::Kind::kUrl, .url = proxy}});
  // This first request proves that the transport really uses the proxy. Without it the success
  // below would say nothing.
  auto via_proxy = proxied->RoundTrip({.url = "http://127.0.0.1:" + Port(node) + "/"});
  ASSERT_FALSE(via_proxy.has_value()) << "the proxy is down, as the test needs";
  // The same transport is passed as the base, so getDB has to leave its proxy out for a loopback
  // host.
  auto direct = getDB({{"host", "127.0.0.1"}, {"port", Port(node)}}, nullptr, proxied);
  EXPECT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(Logged(log, "[INFO] GET http://127.0.0.1:" + Port(node) + "/ [status:200 request:"));
}

TEST(RegisterCluster, TellsTheServiceAndLogsTheOutcome) {
  struct Case {
    const char* name;
    bool enable;
    // The name is sent without its outer spaces. A blank name, or clusters turned off, sends an
    // empty one, which clears what the service holds.
    const char* sent;  // the name the service was given
    const char* line;
  } cases[] = {
      {" prod ", true, "prod", "[INFO] running on cluster \"prod\" with id 7"},
      {"   ", true, "", "[INFO] cluster name is blank, running standalone"},
      {"prod", false, "", "[INFO] node belonging to cluster \"prod\", running standalone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx::testing::LogCapture log(log::kInfo);
    hx::testing::FakeApiPeer api;
    // The answer is scripted for host 42 alone, which ties the request's path to host_id, and its
    // 7 is the id expected in the first log line.
    api.Script(R"([{"method": "PUT", "path": "/api/v2/hosts/42/cluster", "body": {"cluster": 7}}])");
    api::Client client("t");
    registerCluster(c.name, {.host_id = 42, .enable_cluster = c.enable}, client);
    const auto requests = api.Requests();
    // One request is made in all three cases: running standalone is also reported, not just
    // skipped.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, std::string(R"({"name":")") + c.sent + R"("})");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
  hx::testing::LogCapture log(log::kInfo);
  hx::testing::FakeApiPeer api;
  // The function returns nothing, so the warning is the only trace of a failed call.
  api.Script(R"([{"status": 500}])");
  api::Client client("t");
  registerCluster("prod", {.host_id = 42}, client);
  ASSERT_EQ(log.Lines().size(), 1u);
  // A find from the back limited to position 0 is a prefix test; the client's own error text after
  // the prefix is left open.
  EXPECT_EQ(log.Lines()[0].rfind("[WARN] SetCluster(\"prod\") failed: ", 0), 0u) << log.Lines()[0];
}

// Runs the whole step: credentials are fetched from the service, tried on the node, and the
// outcome is recorded in the feature, the check-in table and a message to the service.
TEST(ConnectToNode, CredentialsFromTheServiceReachTheNode) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node({"--user", "mon", "--password", "pw"});
  hx::testing::FakeApiPeer api;
  // The credentials are given out only to a request with the expected type header, and the node
  // accepts only this user and password, so a connection proves that both halves fit together.
  api.Script(R"([{"method": "GET", "path_prefix": "/api/v2/hosts/42/credentials",
                  "headers": {"X-Hx-Meta-Credential-Type": "api"},
                  "body": {"host": "127.0.0.1", "port": ")" + Port(node) + R"(", "user": "mon", "pass": "pw"}},
                 {"method": "POST", "body": {}}])");
  api::Client client("t");
  auto creds_api = conn::ServiceCredentialsApi(client);
  checkin::Table table;
  features::Registry registry;
  features::Feature feature = registry.Register(features::kDbConnection, "");
  conn::ManagerEnv env{.api = creds_api.get(), .checkins = &table, .db_feature = &feature,
                       .uptime = [] { return 1u; }};
  OneShot cancel;
  auto db = connectToDB(cancel, {.host_id = 42}, env);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->base_url(), "http://127.0.0.1:" + Port(node));
  EXPECT_EQ(feature.Get().State, features::ServiceState::kOk);
  EXPECT_EQ(table.Get("connectToDB"), checkin::kExitedOk);
  const auto requests = api.Requests();
  // The first request fetched the credentials and the second reported the success, in that order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/api/v2/asserts/asserts");
  EXPECT_NE(requests[1].body.find(R"("message":"Connected to the database successfully.")"), std::string::npos)
      << requests[1].body;
  // A password that was given is masked with four stars, while the empty ones in the tests above
  // show three.
  EXPECT_TRUE(Logged(log, "[INFO] authenticated with creds mon:****@127.0.0.1:" + Port(node) + "/"));
}

// Shutdown does not wait for a slow node or a slow service: the walk over
// the variations and the call under way are given up when cancel is raised,
// and a probe given up that way is no failed variation to warn about.
TEST(ConnectToNode, CancelGivesUpTheRequestUnderWay) {
  hx::testing::LogCapture log(log::kInfo);
  FakeNodePeer node;
  node.Script(R"({"paths": {"/": {"delay_ms": 4000}}})");
  OneShot cancel;
  // Raised once the node has the request, so that a call is under way.
  std::thread raise([&] {
    (void)hx::testing::Eventually([&] { return node.Requests().size() == 1; });
    cancel.Raise();
  });
  conn::Attempt a = driver(&cancel).TryConnecting({{"host", "127.0.0.1"}, {"port", Port(node)}}, "");
  raise.join();
  EXPECT_FALSE(a.connection);
  EXPECT_EQ(a.first_error.value_or(Error("")).message(), "Get \"http://127.0.0.1:" + Port(node) + "/\": context canceled");
  EXPECT_EQ(node.Requests().size(), 1u) << "no further variation after the cancel";
  EXPECT_TRUE(log.Lines().empty()) << log.Text();

  hx::testing::FakeApiPeer api;
  api.Script(R"([{"delay_ms": 4000, "body": {}}])");
  api::Client client("t");
  auto creds_api = conn::ServiceCredentialsApi(client);
  checkin::Table table;
  conn::ManagerEnv env{.api = creds_api.get(), .checkins = &table, .uptime = [] { return 1u; }};
  OneShot stop;
  std::thread stopper([&] {
    (void)hx::testing::Eventually([&] { return api.Requests().size() == 1; });
    stop.Raise();
  });
  hx::testing::LogCapture debug(log::kDebug);
  EXPECT_EQ(connectToDB(stop, {.host_id = 42}, env), nullptr);
  stopper.join();
  EXPECT_EQ(api.Requests().size(), 1u);
  // The credentials call was given up, not answered after its delay, and
  // quietly: the stop is no failure of the call.
  EXPECT_TRUE(Logged(debug, "given up: stopping")) << debug.Text();
  EXPECT_FALSE(Logged(debug, "Cancelling request")) << debug.Text();
  EXPECT_FALSE(Logged(debug, "connection failed for")) << "no connection was tried";
  EXPECT_FALSE(Logged(debug, "ConnectToDB:")) << "a call given up is no credentials error";
}

}  // namespace
}  // namespace hx::es

// The service API client and the security gateway client against the fake
// service API: routes, headers, the bodies as the peer read them, and the
// answers as the client read them.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/client.h"
#include "api/secgw.h"
#include "api/services.h"
#include "log/failure_run.h"
#include "log_capture.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::api {
namespace {

using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;

// One recorded request, as the peer saw it.
struct Seen {
  // A header the request did not carry leaves its field empty, and so does a null body for
  // `body_json`; otherwise the body is kept minified, so tests can compare it as text without
  // caring about spaces.
  std::string method, path, body_json, authorization, encoding, user_agent;
  // The body size as the peer recorded it, which a test adds up to check the client's own byte
  // count.
  int64_t body_bytes = 0;
};

// Each test gets its own directory, peer and record file. The base URIs are set through free
// functions rather than on a client, so SetUp points them at the new peer each time, whatever the
// test before left there.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the peer starts, so the script path it is given already exists. With no
    // rules, the peer's default answers apply.
    Script("[]");
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--record",
        dir_ + "/record.jsonl", "--script", dir_ + "/script.json"});
    // Port 0 lets the peer take any free port, and the real one is read back here. A fatal failure
    // in SetUp also keeps gtest from running the test body without a peer.
    ASSERT_GT(peer_->port(), 0) << peer_->first_line();
    // Both clients talk to the same peer; the prefixes "/api" and "/sg" tell their requests apart
    // in the record.
    SetBaseURI("http://127.0.0.1:" + std::to_string(peer_->port()) + "/api");
    secgw::SetBaseURI("http://127.0.0.1:" + std::to_string(peer_->port()) + "/sg");
  }
  void TearDown() override { peer_.reset(); }
  // Replaces the peer's answers (written aside, then moved into place).
  void Script(const std::string& rules) {
    static int n = 0;
    std::string tmp = dir_ + "/script.tmp" + std::to_string(++n);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename below.
    std::ofstream(tmp) << rules;
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }
  // Reads the whole record again on each call, so the result covers everything since the test
  // began. Only lines ended by a newline are parsed; a last line still being written is left out.
  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    std::string text = ReadFile(dir_ + "/record.jsonl");
    simdjson::dom::parser parser;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // The element refers to memory of `parser`, which the next parse reuses, so everything kept
      // in `Seen` is copied out. A missing "method" or "path" throws and fails the test.
      simdjson::dom::element e = parser.parse(text.substr(start, end - start));
      Seen s;
      s.method = std::string(std::string_view(e["method"]));
      s.path = std::string(std::string_view(e["path"]));
      s.body_bytes = int64_t(e["body_bytes"]);
      if (!e["body"].is_null()) s.body_json = simdjson::minify(e["body"]);
      auto h = e["headers"];
      std::string_view v;
      // `get` returns an error code that is zero on success, so the negation means the header was
      // there.
      if (!h["Authorization"].get(v)) s.authorization = v;
      if (!h["Content-Encoding"].get(v)) s.encoding = v;
      if (!h["User-Agent"].get(v)) s.user_agent = v;
      out.push_back(s);
    }
    return out;
  }

  hx::testing::TempDir tmp_{"hx-api"};
  // Initialized from `tmp_`, so it has to be declared after it. `peer_` comes later still and is
  // gone before the directory it writes to.
  const std::string dir_ = tmp_.path();
  std::unique_ptr<PeerProcess> peer_;
  hx::testing::LogCapture log_;
};

// Makes ten calls without a script, then compares the record with them by position: the order of
// the calls, of `want` and of the indexes into `seen` must stay the same.
TEST_F(ApiTest, EachCallItsMethodRouteAndBody) {
  Client c("tok3n");
  AgentsService agents(c);
  HostsService hosts(c);
  EventsService events(c);
  QueriesService queries(c);
  AssertsService asserts(c);

  EXPECT_TRUE(agents.CheckIn(12, "du-ze-reraror", 42, "1.7.902", 100, "", 160, {}).ok());
  EXPECT_TRUE(agents.ReportConfig(12, "du-ze-reraror",
                                  {{"secret-key", {"k", "cmdline", false}},
                                   {"secret-none", {"", "", false}},
                                   {"log-level", {"4", "", false}}})
                  .ok());
  EXPECT_TRUE(hosts.GetCredentials(12, "es").second.ok());
  Event ev;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  EXPECT_TRUE(events.Create(ev).ok());
  // Create takes the event by reference and fills in the empty group, so the caller sees the
  // default as well as the peer.
  EXPECT_EQ(ev.Group, "system");
  QuerySample qs;
  // The largest 64-bit value, 2^64 - 1. A JSON reader that keeps numbers as doubles would round
  // it, so the body must carry it as a string.
  qs.Query = 18446744073709551615ull;
  // The three bytes 53 45 4C in hex, which are "U0VM" in base64, as checked below.
  qs.Text = {'S', 'E', 'L'};
  EXPECT_TRUE(queries.AddSamples({qs}).ok());
  EXPECT_TRUE(asserts.Create({}).ok());
  AgentFeature f;
  f.Name = "DB Connection";
  EXPECT_TRUE(agents.PublishFeatures(12, "du-ze-reraror", {f}).ok());
  EXPECT_TRUE(agents.GetConfig(12, "du-ze-reraror").second.ok());
  EXPECT_TRUE(hosts.SetCredentials(12, "es", {{"user", "u"}}).ok());
  // The explicit length matters: the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_TRUE(agents.SendProfile(12, "du-ze-reraror", "cpu", std::string("\0\1\2", 3)).ok());

  auto seen = Requests();
  // Fatal on purpose, because the loop below indexes `want` by the size of `seen`.
  ASSERT_EQ(seen.size(), 10u);
  const struct {
    const char *method, *path;
  } want[] = {{"POST", "/api/v2/hosts/12/agents/du-ze-reraror/checkin"},
              {"PUT", "/api/v2/hosts/12/agents/du-ze-reraror/config/current?version=1"},
              {"GET", "/api/v2/hosts/12/credentials?type=es"},
              {"POST", "/api/v2/events"},
              {"POST", "/api/v2/queries/samples"},
              {"POST", "/api/v2/asserts/asserts"},
              {"POST", "/api/v2/hosts/12/agents/du-ze-reraror/features"},
              {"GET", "/api/v2/hosts/12/agents/du-ze-reraror/config"},
              {"PUT", "/api/v2/hosts/12/credentials?type=es"},
              {"POST", "/api/v2/hosts/12/agents/du-ze-reraror/profiles/cpu"}};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].authorization, "Bearer tok3n");
    EXPECT_EQ(seen[i].encoding, "gzip");
    EXPECT_EQ(seen[i].user_agent, kUserAgent);
  }
  EXPECT_NE(seen[0].body_json.find("\"tasks\":[]"), std::string::npos) << seen[0].body_json;
  // The value "k" was given, yet the peer must see only the word "secret". An unset secret stays
  // empty, so the report still tells set from unset, and an empty source is left out.
  EXPECT_NE(seen[1].body_json.find("\"secret-key\":{\"value\":\"secret\",\"source\":\"cmdline\"}"),
            std::string::npos)
      << seen[1].body_json;
  EXPECT_NE(seen[1].body_json.find("\"secret-none\":{\"value\":\"\"}"), std::string::npos);
  EXPECT_EQ(seen[2].body_json, "{}");  // reads send an empty object
  EXPECT_NE(seen[3].body_json.find("\"group\":\"system\""), std::string::npos);
  EXPECT_NE(seen[4].body_json.find("\"query\":\"18446744073709551615\""), std::string::npos);
  EXPECT_NE(seen[4].body_json.find("\"text\":\"U0VM\""), std::string::npos) << seen[4].body_json;

  EXPECT_NE(seen[6].body_json.find("\"name\":\"DB Connection\""), std::string::npos);
  EXPECT_EQ(seen[8].body_json, R"({"user":"u"})");
  EXPECT_EQ(seen[9].body_json, R"("AAEC")");  // the profile's bytes as one base64 text

  Stats s = c.GetStats();
  EXPECT_EQ(s.requests, 10u);
  EXPECT_EQ(s.bytes_per_route.count("hosts"), 1u);
  EXPECT_EQ(s.bytes_per_route.count("events"), 1u);
  EXPECT_EQ(s.bytes_per_route.count("queries"), 1u);
  EXPECT_EQ(s.bytes_per_route.count("asserts"), 1u);
  uint64_t total = 0;
  for (const auto& r : seen) total += uint64_t(r.body_bytes);
  // Adds up the sizes the peer read, so the client's count is checked against the other end and
  // not against itself.
  EXPECT_EQ(s.bytes, total);  // the compressed bytes sent
}

TEST_F(ApiTest, AnswersAsTheClientReadsThem) {
  // The host number in the path selects the answer: 12 a normal one, 13 an error with a body, 14
  // an empty body with length 0, 15 an empty body with no length given, 16 a redirect.
  Script(R"([
    {"path": "/api/v2/hosts/12/credentials?type=es", "headers": {"X-Hx-Meta-Credential-Type": "file"},
     "body": {"user": "u", "pass": "p"}},
    {"path": "/api/v2/hosts/13/credentials?type=es", "status": 404, "body": {"error": "no host"}},
    {"path": "/api/v2/hosts/14/credentials?type=es", "content_length": 0, "body_raw": ""},
    {"path": "/api/v2/hosts/15/credentials?type=es", "content_length": "none", "body_raw": ""},
    {"path": "/api/v2/events", "body_raw": "ok\n"},
    {"path": "/api/v2/hosts/16", "redirect": "/elsewhere"}
  ])");
  Client c("t");
  log::Logger logger;
  c.SetLogger(&logger);
  HostsService hosts(c);
  auto [creds, r] = hosts.GetCredentials(12, "es");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(creds, (StringMap{{"pass", "p"}, {"user", "u"}}));
  EXPECT_EQ(r.response->StatusCode, 200);
  bool found = false;
  for (const auto& [k, v] : r.response->Header) found |= (k == "X-Hx-Meta-Credential-Type" && v == "file");
  EXPECT_TRUE(found);

  Destination dest;
  std::string filled;
  dest = [&](std::string_view json) -> Result<> {
    filled = std::string(json);
    return {};
  };
  // The two bytes "{}" become 22 once compressed: a 10-byte gzip header, 4 bytes of deflated data
  // and an 8-byte trailer. The message thus reports the size sent, not the size of the JSON.
  Reply nf = c.makeRequest("GET", "/hosts/13/credentials?type=es", {}, std::string("{}"), &dest);
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error->message(), "HTTP Status Code: 404 Not Found [sending 22 bytes]")
      << nf.error->message();
  EXPECT_NE(filled.find("no host"), std::string::npos);  // filled from the error answer

  for (int host : {14, 15}) {
    filled = "untouched";
    Reply empty = c.makeRequest("GET", "/hosts/" + std::to_string(host) + "/credentials?type=es", {},
                                std::string("{}"), &dest);
    // gtest evaluates the streamed text only when the check fails, so `error` is not dereferenced
    // on success.
    EXPECT_TRUE(empty.ok()) << host << ": " << empty.error->message();
    if (host == 14) {
      EXPECT_EQ(filled, "untouched");  // nothing to decode
    }
  }

  Event ev;
  // An answer that is not JSON does not fail this call, as nothing is read from it; it is logged
  // as a warning instead. The payload "ok\n" counts 3 bytes, and its newline is printed as a dot.
  EXPECT_TRUE(EventsService(c).Create(ev).ok());
  EXPECT_NE(log_.Text().find("[WARN] pid["), std::string::npos);
  EXPECT_NE(log_.Text().find("POST /events unexpected payload[3] \"ok.\"\n"), std::string::npos)
      << log_.Text();

  Reply moved = HostsService(c).ModifyProperties(16, R"({"Tags":["a"]})");
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error->message().find("api-client does not follow HTTP redirects"),
            std::string::npos);
  // The redirect is an error, but the response stays available with its status, so a caller can
  // still see what was answered.
  ASSERT_TRUE(moved.response.has_value());
  EXPECT_EQ(moved.response->StatusCode, 301);
  for (const auto& s : Requests()) EXPECT_NE(s.path, "/elsewhere");
}

// Three different failures: text that is not JSON, a body that claims gzip but is not, and valid
// JSON with a number where a string belongs. Each must give an error and an empty map.
TEST_F(ApiTest, AnswersThatCannotBeReadAreErrors) {
  Script(R"([
    {"path": "/api/v2/hosts/1/credentials?type=es", "body_raw": "not json"},
    {"path": "/api/v2/hosts/2/credentials?type=es", "headers": {"Content-Encoding": "gzip"},
     "body_raw": "this is not a gzip stream"},
    {"path": "/api/v2/hosts/3/credentials?type=es", "body": {"user": 5}}
  ])");
  Client c("t");
  HostsService hosts(c);
  for (int host : {1, 2, 3}) {
    auto [creds, r] = hosts.GetCredentials(host, "es");
    EXPECT_FALSE(r.ok()) << host;
    EXPECT_TRUE(creds.empty()) << host;
  }
}

TEST_F(ApiTest, OverTls) {
  hx::testing::TempDir certs("hx-api-tls");
  const std::string& dir = certs.path();
  ASSERT_EQ(std::system((SourceDir() + "/tools/peers/make_test_certs.sh " + dir).c_str()), 0);
  // A second peer beside the one from SetUp, with its own record file, so what is found there can
  // only have come over TLS.
  PeerProcess tls({"python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--tls",
                   std::string(dir) + "/server.pem", std::string(dir) + "/server.key", "--record",
                   dir_ + "/tls.jsonl"});
  ASSERT_GT(tls.port(), 0);
  SetBaseURI("https://localhost:" + std::to_string(tls.port()) + "/api");
  ASSERT_TRUE(net::NetSetup("", false, true).has_value());  // skip-certs: the test CA is unknown
  Client c("t");
  EXPECT_TRUE(HostsService(c).GetCredentials(12, "es").second.ok());
  // Turns verification back on, both to show that the same client is now refused and to leave
  // later tests with the strict setting.
  ASSERT_TRUE(net::NetSetup("", false, false).has_value());
  auto refused = HostsService(c).GetCredentials(12, "es");
  EXPECT_FALSE(refused.second.ok());  // verifying again
  EXPECT_NE(ReadFile(dir_ + "/tls.jsonl").find("/api/v2/hosts/12/credentials?type=es"),
            std::string::npos);
}

TEST_F(ApiTest, DryRunAnswersWritesItself) {
  Client c("t");
  c.SetReadOnly(true);
  Event ev;
  Reply w = EventsService(c).Create(ev);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.response->Status, "200 OK");
  // The made-up answer to a write holds no cluster, so a call that needs a value from it reports
  // an error even in a dry run.
  auto [cluster, r] = HostsService(c).SetCluster(12, "prod");
  EXPECT_EQ(r.error->message(), "cluster field invalid or not present");
  EXPECT_EQ(c.GetStats().requests, 0u);
  EXPECT_TRUE(HostsService(c).GetCredentials(12, "es").second.ok());  // reads still go out
  EXPECT_EQ(c.GetStats().requests, 1u);
  EXPECT_EQ(Requests().size(), 1u);
}

// Zero is a valid cluster while a negative or missing one is not, and a 204 is refused although it
// is a success status. The cluster returned with an error is 0, so callers must look at the error.
TEST_F(ApiTest, SetClusterChecksTheAnswer) {
  Client c("t");
  HostsService hosts(c);
  const struct {
    const char* rule;
    int64_t cluster;
    const char* error;
  } cases[] = {
      {R"({"body": {"cluster": 7}})", 7, nullptr},
      {R"({"body": {"cluster": 0}})", 0, nullptr},
      {R"({"body": {"cluster": -1}})", 0, "cluster field invalid or not present"},
      {R"({"body": {}})", 0, "cluster field invalid or not present"},
      {R"({"status": 204})", 0, "unexpected http status"},
  };
  for (const auto& tc : cases) {
    Script(std::string("[") + tc.rule + "]");
    // The blanks and newlines around the name must be trimmed: the peer has to read just "prod-1".
    auto [cluster, r] = hosts.SetCluster(12, " \n prod-1 \n");
    EXPECT_EQ(cluster, tc.cluster) << tc.rule;
    if (tc.error) {
      ASSERT_FALSE(r.ok()) << tc.rule;
      EXPECT_EQ(r.error->message(), tc.error);
    } else {
      EXPECT_TRUE(r.ok()) << tc.rule << ": " << r.error->message();
    }
  }
  auto seen = Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body_json, R"({"name":"prod-1"})");
  EXPECT_EQ(seen[0].path, "/api/v2/hosts/12/cluster");

  auto [creds, none] = hosts.GetCredentials(12, "");
  EXPECT_EQ(none.error->message(), "empty host type");
  EXPECT_EQ(Requests().size(), seen.size());  // no request made
}

TEST_F(ApiTest, StatisticsAddUpOverClients) {
  // The free function totals over all clients in the process, including those of earlier tests, so
  // only the difference is compared.
  Stats before = GetStats();
  Client a("a"), b("b");
  Event ev;
  EXPECT_TRUE(EventsService(a).Create(ev).ok());
  EXPECT_TRUE(EventsService(b).Create(ev).ok());
  Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 2u);
  // Indexing adds a zero entry if the route is absent, which makes the subtraction work when no
  // event was sent before.
  EXPECT_EQ(after.bytes_per_route["events"] - before.bytes_per_route["events"],
            a.GetStats().bytes + b.GetStats().bytes);
  EXPECT_EQ(RouteKey("/"), "_");
  EXPECT_EQ(RouteKey(""), "_");
  EXPECT_EQ(RouteKey("/hosts"), "hosts");
  EXPECT_EQ(RouteKey("/hosts/12/credentials?type=es"), "hosts");
}

// A request whose URL does not parse is never made nor counted; one that
// parses and then fails on the way is counted as sent.
TEST_F(ApiTest, ARequestThatCannotBeBuiltCountsNothing) {
  Client c("t");
  const struct {
    std::string base;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:8x/api",
       R"(parse "http://127.0.0.1:8x/api/v2/events": invalid port ":8x" after host)"},
      {"http://u:hunter2@127.0.0.1%zz/api",
       R"(parse "http://u:***@127.0.0.1%zz/api/v2/events": invalid URL escape "%zz")"},
      {"http://127.0.0.1/a\tpi",
       "parse \"http://127.0.0.1/a\\tpi/v2/events\": net/url: invalid control character in URL"},
  };
  for (const auto& tc : cases) {
    SetBaseURI(tc.base);
    Reply r = c.makeRequest("POST", "/events", {}, std::string("{}"), nullptr);
    ASSERT_FALSE(r.ok()) << tc.base;
    EXPECT_EQ(r.error->message(), tc.error);
    EXPECT_EQ(r.error->kind(), "*url.Error");
    EXPECT_FALSE(r.response.has_value());
  }
  Stats none = c.GetStats();
  EXPECT_EQ(none.requests, 0u);
  EXPECT_TRUE(none.bytes_per_route.empty());

  SetBaseURI("http://127.0.0.1:" + std::to_string(hx::testing::FreePort()) + "/api");
  Reply refused = c.makeRequest("POST", "/events", {}, std::string("{}"), nullptr);
  EXPECT_FALSE(refused.ok());
  Stats one = c.GetStats();
  EXPECT_EQ(one.requests, 1u);
  EXPECT_GT(one.bytes_per_route["events"], 0u);
  EXPECT_TRUE(Requests().empty());
}

// A request that gets no answer, or a 5xx, is a failed one; the first answer
// below 500 after failed ones says so in one INFO line, dated by the first
// failure. A 4xx is an answer, and a request its caller gave up says nothing.
TEST_F(ApiTest, TheFirstAnswerAfterFailedRequestsSaysSoOnce) {
  FakeClock clock;
  Client c("t", clock);
  auto post = [&] { return c.makeRequest("POST", "/events", {}, std::string("{}"), nullptr); };
  Script(R"([{"status": 404, "times": 1}, {"status": 503, "times": 2}])");
  EXPECT_EQ(post().response->StatusCode, 404);
  clock.Advance(std::chrono::seconds(3));
  const WallTime since = clock.Now();
  EXPECT_EQ(post().response->StatusCode, 503);
  clock.Advance(std::chrono::seconds(7));
  EXPECT_EQ(post().response->StatusCode, 503);
  const std::string base = BaseURI();
  SetBaseURI("http://127.0.0.1:" + std::to_string(hx::testing::FreePort()) + "/api");
  EXPECT_FALSE(post().response.has_value());  // refused: no answer
  SetBaseURI(base);
  OneShot cancel;
  cancel.Raise();
  {
    const size_t sent = Requests().size();
    CancelScope scope(&cancel, CancelScope::Cancel::kQuiet);
    EXPECT_FALSE(post().ok());
    EXPECT_EQ(Requests().size(), sent) << "a request cancelled before it starts is not sent";
  }
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
  EXPECT_TRUE(post().ok());
  EXPECT_TRUE(post().ok());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "[INFO] service API answers again after 3 failed requests since " +
                              log::LogTime(since)});
}

TEST_F(ApiTest, TheGatewayClient) {
  // A rule with "times" 1 is used up by one request, so the three calls below get the hashes, then
  // the 503, then the redirect.
  Script(R"([
    {"path": "/sg/v1/queries/samples", "times": 1, "body": {"hashes": ["h1", "h2"], "known": 1}},
    {"path": "/sg/v1/queries/samples", "times": 1, "status": 503},
    {"path": "/sg/v1/queries/samples", "redirect": "/x"}
  ])");
  secgw::Client c("");
  secgw::QueriesService q(c);
  std::vector<secgw::QuerySample> samples(2);
  samples[0].Text = "SELECT 1";
  samples[1].Text = "SELECT 2";
  // The plan is JSON already and must be embedded as it is, not quoted as a string; the first
  // sample's empty plan becomes null.
  samples[1].Plan.json = R"({"plan":[1,2]})";
  auto [answer, r] = q.SaveSamples(samples);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(answer.SampleID, (std::vector<std::string>{"h1", "h2"}));
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer ");
  EXPECT_EQ(seen[0].user_agent, secgw::kUserAgent);
  EXPECT_NE(seen[0].body_json.find("\"plan\":null"), std::string::npos) << seen[0].body_json;
  EXPECT_NE(seen[0].body_json.find("\"plan\":{\"plan\":[1,2]}"), std::string::npos);
  auto [a2, busy] = q.SaveSamples(samples);
  // Unlike the API client's message, this one has no suffix with the number of bytes sent.
  EXPECT_EQ(busy.error->message(), "HTTP Status Code: 503 Service Unavailable");
  auto [a3, moved] = q.SaveSamples(samples);
  EXPECT_NE(moved.error->message().find("sg-client does not follow HTTP redirects"),
            std::string::npos);
  EXPECT_EQ(c.GetStats().requests, 0u);  // the gateway's client counts nothing
}

}  // namespace
}  // namespace hx::api

// The client against the fake parameter store (tools/peers/fake_ssm), which
// checks every signature with the cloud's own signer, and against a fake
// instance metadata service.
#include "aws/ssm_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "peer_process.h"
#include "temp_dir.h"

namespace hx::aws {
namespace {

namespace fs = std::filesystem;
using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;

constexpr char kKeyId[] = "AKIDTESTSTORE";
constexpr char kSecret[] = "SECRETk3yOfTheFakeStore/abc+def";
constexpr char kToken[] = "TOKENoftheSession/xyz+==";
constexpr char kRegion[] = "eu-west-1";

const char kParams[] = R"([
  {"Name": "/app/log-level", "Value": "debug"},
  {"Name": "/app/host-id", "Value": "1234"},
  {"Name": "/app/nested/deep", "Value": "not a direct child"},
  {"Name": "/app/api-key", "Value": "s3cr\"et\nvalue \u00e9", "Type": "SecureString"},
  {"Name": "/application/other", "Value": "a sibling prefix"},
  {"Name": "/app/interval", "Value": "5s"},
  {"Name": "/app/tags", "Value": "a,b"},
  {"Name": "/other/log-level", "Value": "info"}
])";

// What "/app/" holds directly, in the store's order, values decrypted.
const std::vector<std::pair<std::string, std::string>> kApp = {
    {"/app/log-level", "debug"},
    {"/app/host-id", "1234"},
    {"/app/api-key", "s3cr\"et\nvalue \xc3\xa9"},
    {"/app/interval", "5s"},
    {"/app/tags", "a,b"},
};

// Pairs compare with == and are printed by the test framework, so a mismatch shows both lists in
// full.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Parameter>& ps) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Parameter& p : ps) out.emplace_back(p.Name, p.Value);
  return out;
}

// Each test gets a fresh fixture, and with it its own directory, parameters file and clock. A test
// starts a fake store, points a client's settings at the store's port, then reads through the
// client. Time in the client moves under the test's control through clock_.
class SsmClientTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the file is complete before any
  // store is started on it.
  void SetUp() override { std::ofstream(dir_ + "/params.json") << kParams; }

  // The fake store knows kKeyId/kSecret in kRegion, and kToken when
  // `with_token`. It serves the parameters of `params` (kParams by default).
  std::unique_ptr<PeerProcess> Store(std::vector<std::string> extra, bool with_token = false,
                                     const std::string& params = "") {
    std::vector<std::string> argv = {
        "node",         SourceDir() + "/tools/peers/fake_ssm/fake_ssm.js",
        "--params",     params.empty() ? dir_ + "/params.json" : params,
        "--access-key", kKeyId,
        "--secret-key", kSecret,
        "--region",     kRegion};
    // The store is told the token only here, so callers must pass the same `with_token` to Store
    // and For, unless they want the two to disagree.
    if (with_token) argv.insert(argv.end(), {"--session-token", kToken});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<PeerProcess>(argv);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and can't be used
    // in a function that returns one.
    EXPECT_GT(p->port(), 0) << "the fake store did not start (scripts/install-deps installs its "
                               "packages): "
                            << p->first_line();
    return p;
  }

  static std::string Url(const PeerProcess& p) {
    return "http://127.0.0.1:" + std::to_string(p.port()) + "/";
  }

  // A parameters file of `count` parameters "/big/p<i>" with values of
  // `value_size` bytes.
  std::string BigParams(int count, size_t value_size) {
    // Both numbers go into the name, so files of different shapes don't overwrite each other
    // within a test.
    const std::string path = dir_ + "/big-" + std::to_string(count) + "-" +
                             std::to_string(value_size) + ".json";
    std::ofstream out(path);
    out << "[";
    for (int i = 0; i < count; ++i) {
      // A comma goes before every entry but the first. With a count of 2 and a size of 1 the file
      // reads [{"Name": "/big/p0", "Value": "v"},{"Name": "/big/p1", "Value": "v"}].
      out << (i ? "," : "") << R"({"Name": "/big/p)" << i << R"(", "Value": ")"
          << std::string(value_size, 'v') << R"("})";
    }
    out << "]";
    return path;
  }

  static std::string HttpPeer() { return SourceDir() + "/tools/peers/http_peer.py"; }

  // The credentials have no expiry, so the client never tries to renew them. The test of renewal
  // sets Expires and refresh itself.
  static Settings For(const PeerProcess& store, bool with_token = false) {
    Settings s;
    s.region = kRegion;
    s.endpoint = Url(store);
    s.credentials = {kKeyId, kSecret, with_token ? kToken : "", std::nullopt};
    return s;
  }

  // Must be declared before dir_, whose initialiser asks it for the path.
  hx::testing::TempDir tmp_{"hx-aws-ssm"};
  const std::string dir_ = tmp_.path();
  FakeClock clock_;
};

TEST_F(SsmClientTest, ReadsEveryPageOfDirectChildren) {
  struct Case {
    const char* name;
    std::vector<std::string> store_args;
    bool with_token;
    std::string path;
  };
  // However the store cuts its pages, the result must be the same five parameters in the same
  // order. The two odd cases pull in opposite directions: a page with no parameters but with a
  // token must not end the read, while an empty token must end it just as a missing one does.
  const Case cases[] = {
      {"one page", {}, false, "/app/"},
      {"pages of two", {"--page-size", "2"}, false, "/app/"},
      {"a path without the trailing slash", {"--page-size", "2"}, false, "/app"},
      {"empty pages between", {"--page-size", "2", "--empty-pages"}, false, "/app/"},
      {"an empty final token", {"--page-size", "1", "--empty-final-token"}, false, "/app/"},
      {"temporary credentials", {"--page-size", "2"}, true, "/app/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(c.store_args, c.with_token);
    SsmClient client(For(*store, c.with_token), clock_);
    auto got = client.GetParametersByPath(c.path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Pairs(*got), kApp);
  }
  // A path with nothing under it is a successful read of an empty list, not an error.
  auto store = Store({});
  SsmClient client(For(*store), clock_);
  auto none = client.GetParametersByPath("/nothing/here/");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Quotes, backslashes and control characters of the path are escaped in
  // the request's JSON: the store reads it and finds nothing there.
  auto odd = client.GetParametersByPath("/a\"b\\c\nd\x01/");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_TRUE(odd->empty());
  EXPECT_EQ(store->Stop(), 0);  // a clean exit on SIGTERM
}

TEST_F(SsmClientTest, RefusalsAndFailuresFailTheRead) {
  struct Case {
    const char* name;
    std::vector<std::string> store_args;
    std::function<void(Settings&)> change;
    std::string kind;
    std::optional<int64_t> code;
    std::string text;
  };
  // Each `change` is applied to the client's settings after the store has started, so the two
  // disagree on just that point. The store that fails from its second request shows that
  // parameters already read are dropped: the caller gets the error, not a partial list. The texts
  // are fragments, searched for anywhere in the message.
  const Case cases[] = {
      {"a wrong secret key",
       {},
       [](Settings& s) { s.credentials.SecretAccessKey = "SECRETwrong"; },
       "InvalidSignatureException",
       400,
       "parameter store GetParametersByPath: InvalidSignatureException (HTTP 400): The request "
       "signature we calculated does not match the signature you provided"},
      {"an unknown key id",
       {},
       [](Settings& s) { s.credentials.AccessKeyId = "AKIDOTHER"; },
       "UnrecognizedClientException",
       400,
       "The security token included in the request is invalid"},
      {"another region",
       {},
       [](Settings& s) { s.region = "us-east-1"; },
       "InvalidSignatureException",
       400,
       "Credential should be scoped to"},
      {"a failing store",
       {"--fail-from", "1"},
       [](Settings&) {},
       "InternalServerError",
       500,
       "InternalServerError (HTTP 500): The store is failing on purpose."},
      {"a store failing after the first page",
       {"--page-size", "2", "--fail-from", "2"},
       [](Settings&) {},
       "InternalServerError",
       500,
       "The store is failing on purpose."},
      // The code of a transport failure is the transport's own: not checked.
      {"nothing listening",
       {},
       [](Settings& s) { s.endpoint = "http://127.0.0.1:1/"; },
       "*url.Error",
       std::nullopt,
       "parameter store GetParametersByPath: Post \"http://127.0.0.1:1/\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a session token, so that there is one to look for in the error below.
    auto store = Store(c.store_args, /*with_token=*/true);
    Settings s = For(*store, /*with_token=*/true);
    c.change(s);
    // Taken after the change, as this is the secret the client really signs with, and before the
    // settings are moved into the client.
    const std::string secret = s.credentials.SecretAccessKey;
    SsmClient client(std::move(s), clock_);
    auto got = client.GetParametersByPath("/app/");
    ASSERT_FALSE(got) << "read " << got->size() << " parameters";
    const std::string& text = got.error().message();
    EXPECT_EQ(got.error().kind(), c.kind) << text;
    if (c.kind != "*url.Error") {
      EXPECT_EQ(got.error().code(), c.code) << text;
    }
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
}

// The fake store, like the real one, echoes what it expected on a bad
// signature: the session token among the headers, and the signature sent.
TEST_F(SsmClientTest, EchoedSecretsAreTakenOutOfTheError) {
  auto store = Store({}, /*with_token=*/true);
  Settings s = For(*store, /*with_token=*/true);
  // The key id and token stay right, so the store gets as far as comparing signatures and answers
  // with the text that echoes them.
  s.credentials.SecretAccessKey = "SECRETwrong";
  SsmClient client(std::move(s), clock_);
  auto got = client.GetParametersByPath("/app/");
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  // Looking for the mark in its place shows that the value was echoed and then replaced. Checking
  // only that the secret is absent would also pass if the store had echoed nothing.
  EXPECT_NE(text.find("x-amz-security-token:<redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("Provided signature: <redacted>"), std::string::npos) << text;
}

// Times in minutes from the start: the first read renews until 60. At 56 the margin reaches 61, so
// a second renewal lasts until 116. At 112 the renewal fails but the credentials have four minutes
// left and the read succeeds. At 117 they have expired, and the failed renewal fails the read.
TEST_F(SsmClientTest, ExpiringCredentialsAreRenewedBeforeUse) {
  auto store = Store({}, /*with_token=*/true);
  Settings s = For(*store, /*with_token=*/true);
  // Stale ones, expiring within the renewal margin: using them would fail.
  s.credentials.SecretAccessKey = "SECRETstale";
  s.credentials.Expires = clock_.Now() + std::chrono::minutes(1);
  int renewals = 0;
  bool renewal_fails = false;
  // Captures the counter and the flag by reference, so the test can steer the renewal after the
  // client has taken the settings. Both are declared before the client and so outlive it.
  s.refresh = [&]() -> Result<Credentials> {
    if (renewal_fails) return Fail("metadata service gone");
    ++renewals;
    return Credentials{kKeyId, kSecret, kToken, clock_.Now() + std::chrono::hours(1)};
  };
  SsmClient client(std::move(s), clock_);

  auto first = client.GetParametersByPath("/app/");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(renewals, 1);
  // The clock hasn't moved and the new credentials have an hour left, so this read must not ask
  // for others.
  ASSERT_TRUE(client.GetParametersByPath("/app/"));
  EXPECT_EQ(renewals, 1);  // still fresh

  clock_.Advance(std::chrono::minutes(56));  // inside the margin again
  ASSERT_TRUE(client.GetParametersByPath("/app/"));
  EXPECT_EQ(renewals, 2);

  // A failed renewal is tolerated while the old ones last, not after.
  renewal_fails = true;
  clock_.Advance(std::chrono::minutes(56));
  ASSERT_TRUE(client.GetParametersByPath("/app/"));
  clock_.Advance(std::chrono::minutes(5));
  auto expired = client.GetParametersByPath("/app/");
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message().find("renewing expired credentials: metadata service gone"),
            std::string::npos)
      << expired.error().message();
}

TEST_F(SsmClientTest, EndpointOverrideVariables) {
  auto store = Store({"--page-size", "2"});
  const std::string dead = "http://127.0.0.1:1";
  // In the first case the general variable leads to a port where nothing listens, so the read
  // succeeds only if the variable for this one service wins. The second shows that the general one
  // is used when it stands alone.
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"AWS_ENDPOINT_URL_SSM", Url(*store)}, {"AWS_ENDPOINT_URL", dead}},
      {{"AWS_ENDPOINT_URL", Url(*store)}},
  };
  for (const auto& vars : cases) {
    SCOPED_TRACE(vars.begin()->first);
    Environment env;
    env.home = dir_;  // no ~/.aws there
    // Region and keys are given outright and the metadata service is switched off, so the cases
    // differ in nothing but the endpoint.
    env.vars = {{"AWS_REGION", kRegion},
                {"AWS_ACCESS_KEY_ID", kKeyId},
                {"AWS_SECRET_ACCESS_KEY", kSecret},
                {"AWS_EC2_METADATA_DISABLED", "true"}};
    env.vars.insert(vars.begin(), vars.end());
    auto client = NewParameterStore(env, clock_);
    ASSERT_TRUE(client) << client.error().message();
    auto got = (*client)->GetParametersByPath("/app/");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Pairs(*got), kApp);
  }
}

TEST_F(SsmClientTest, RegionAndCredentialsFromInstanceMetadata) {
  PeerProcess imds({"python3", SourceDir() + "/tools/peers/fake_ssm/fake_imds.py", "--region",
                    kRegion, "--access-key", kKeyId, "--secret-key", kSecret, "--session-token",
                    kToken, "--expiration", "2024-01-02T16:30:00Z"});
  ASSERT_GT(imds.port(), 0) << imds.first_line();
  auto store = Store({"--page-size", "2"}, /*with_token=*/true);
  Environment env;
  env.home = dir_;
  // Neither a region nor keys are set, and the home directory has no ~/.aws, which leaves the
  // metadata service to supply them.
  env.vars = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT",
               "http://127.0.0.1:" + std::to_string(imds.port()) + "/"},
              {"AWS_ENDPOINT_URL_SSM", Url(*store)}};

  // Discovery runs twice: here, so that its results can be looked at, and again inside
  // NewParameterStore for the read at the end.
  auto settings = DiscoverSettings(env);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->region, kRegion);
  EXPECT_EQ(settings->credentials.SessionToken, kToken);
  // 2024-01-02 16:30:00 UTC
  EXPECT_EQ(settings->credentials.Expires, WallTime(std::chrono::seconds(1704213000)));
  ASSERT_TRUE(settings->refresh);
  // Called by hand, since whether a read would trigger it depends on how the clock stands to the
  // expiry.
  auto again = settings->refresh();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->AccessKeyId, kKeyId);

  auto client = NewParameterStore(env, clock_);
  ASSERT_TRUE(client) << client.error().message();
  auto got = (*client)->GetParametersByPath("/app/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Pairs(*got), kApp);
}

// A store whose page tokens come round again would be read forever.
TEST_F(SsmClientTest, AStoreThatPagesInACircleIsStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> store_args;
    std::string error;
  };
  // With the first store, page 2 repeats the token of page 1, so the error names page 2. With the
  // second, pages 1 and 2 give different tokens and page 3 gives one of them again. Both cases end
  // long before the page limit, so it is the repeat that stops them.
  const Case cases[] = {
      {"the token just sent", {"--loop-token"}, "the store gave page 2 a NextToken"},
      {"a token of pages before", {"--page-size", "2", "--loop-token"},
       "the store gave page 3 a NextToken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(c.store_args);
    SsmClient client(For(*store), clock_);
    auto got = client.GetParametersByPath("/app/");
    ASSERT_FALSE(got) << "read " << got->size() << " parameters";
    EXPECT_NE(got.error().message().find(c.error + " it had given before"), std::string::npos)
        << got.error().message();
  }
}

TEST_F(SsmClientTest, WhatOneReadHoldsIsBounded) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    // With a page size of 1 this is also the number of pages.
    int count;
    size_t value_size;
    std::vector<std::string> store_args;
    // Empty when the read succeeds.
    std::string error;
  };
  // The first value leaves 4096 bytes for the JSON around it; the second fills the answer bound
  // alone, so any JSON around it goes over. A thousand pages pass and one more fails. In the last
  // case a value has 4 MiB - 0.5 MiB = 3.5 MiB: each answer stays under its own 4 MiB bound and
  // four pages hold 14 MiB, but the fifth makes 17.5 MiB, over the 16 MiB that may be held.
  const Case cases[] = {
      {"a page a little under the answer bound", 1, SsmClient::kMaxAnswerBytes - 4096, {}, ""},
      {"a page over the answer bound", 1, SsmClient::kMaxAnswerBytes, {},
       "/\": response body larger than 4194304 bytes"},
      {"as many pages as allowed", SsmClient::kMaxPages, 1, {"--page-size", "1"}, ""},
      {"a page too many", SsmClient::kMaxPages + 1, 1, {"--page-size", "1"},
       "parameter store GetParametersByPath: more than 1000 pages under \"/big/\""},
      {"pages that add up to too much", 5, SsmClient::kMaxHeldBytes / 4 - kMiB / 2,
       {"--page-size", "1"},
       "the parameters under \"/big/\" take more than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(c.store_args, false, BigParams(c.count, c.value_size));
    SsmClient client(For(*store), clock_);
    auto got = client.GetParametersByPath("/big/");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), static_cast<size_t>(c.count));
      // The last value has its full length: a large answer is either read whole or refused, not
      // cut.
      EXPECT_EQ(got->back().Value.size(), c.value_size);
      continue;
    }
    // Handled apart because error() may be called only on a result without a value. Moving on to
    // the next case, rather than asserting, lets the others still run.
    if (got) {
      ADD_FAILURE() << "read " << got->size() << " parameters";
      continue;
    }
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

// Our HTTP peer stands in for the store here: it answers every request with
// a JSON object that has no parameters, which reads as an empty path.
TEST_F(SsmClientTest, ProxyAndCaRootsComeFromTheEnvironment) {
  const std::string certs = dir_ + "/certs";
  ASSERT_EQ(std::system((SourceDir() + "/tools/peers/make_test_certs.sh " + certs).c_str()), 0);
  // The return type is spelled out because the two returns have different types. Each call builds
  // a new client from a new environment, so nothing carries over from one set of variables to the
  // next.
  auto read = [&](std::map<std::string, std::string> vars) -> Result<std::vector<Parameter>> {
    Environment env;
    env.home = dir_;
    env.vars = {{"AWS_REGION", kRegion},
                {"AWS_ACCESS_KEY_ID", kKeyId},
                {"AWS_SECRET_ACCESS_KEY", kSecret},
                {"AWS_EC2_METADATA_DISABLED", "true"}};
    env.vars.insert(vars.begin(), vars.end());
    auto client = NewParameterStore(env, clock_);
    if (!client) return std::unexpected(client.error());
    return (*client)->GetParametersByPath("/app/");
  };

  // Port 0 leaves the choice to the system, so tests running side by side don't collide; the port
  // really taken is read from the peer afterwards.
  PeerProcess tls({"python3", HttpPeer(), "--port", "0", "--mode", "echo", "--tls",
                   certs + "/server.pem", certs + "/server.key"});
  ASSERT_GT(tls.port(), 0) << tls.first_line();
  const std::string https = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  auto trusted = read({{"AWS_ENDPOINT_URL_SSM", https}, {"AWS_CA_BUNDLE", certs + "/ca.pem"}});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(trusted->empty());
  // The same server and URL as before, with only AWS_CA_BUNDLE left out. The failure can therefore
  // come only from the missing root, which the word "certificate" in the message confirms.
  auto untrusted = read({{"AWS_ENDPOINT_URL_SSM", https}});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), "*url.Error");
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();

  // Loopback destinations are never proxied: the store gets a name only the
  // proxy is asked to reach.
  const std::string log = dir_ + "/proxy.log";
  PeerProcess proxy({"python3", HttpPeer(), "--port", "0", "--mode", "echo", "--log", log});
  ASSERT_GT(proxy.port(), 0) << proxy.first_line();
  // Names under .test are reserved and don't resolve in public DNS, so the read can succeed only
  // through the proxy. Plain http matters too: a proxy is then sent the full URL in the request
  // line, which is what the log is searched for, while https would go through a CONNECT tunnel.
  auto proxied = read({{"AWS_ENDPOINT_URL_SSM", "http://ssm.behind-proxy.test:8080/"},
                       {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  ASSERT_TRUE(proxied) << proxied.error().message();
  const std::string seen = ReadFile(log);
  EXPECT_NE(seen.find(R"("method": "POST", "path": "http://ssm.behind-proxy.test:8080/")"),
            std::string::npos)
      << seen;
  // The header that names the operation must arrive as well, which shows that the logged request
  // is the client's own.
  EXPECT_NE(seen.find(R"("X-Amz-Target": "AmazonSSM.GetParametersByPath")"), std::string::npos)
      << seen;
}

// The metadata service's answers are small; a larger one is refused.
TEST_F(SsmClientTest, MetadataAnswersAreBounded) {
  PeerProcess imds(
      {"python3", HttpPeer(), "--port", "0", "--mode", "ok", "--body-size", "100000"});
  ASSERT_GT(imds.port(), 0) << imds.first_line();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(imds.port());
  Environment env;
  env.home = dir_;
  // The region is given but no keys are, so discovery has to turn to the metadata service for
  // credentials.
  env.vars = {{"AWS_REGION", kRegion}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint}};
  auto settings = DiscoverSettings(env);
  ASSERT_FALSE(settings);
  // The service is first asked for a session token with a PUT. That answer already has 100000
  // bytes against a limit of 65536, so discovery fails at its first step and the error names the
  // token's URL.
  EXPECT_NE(settings.error().message().find("instance metadata: Put \"" + endpoint +
                                            "/latest/api/token\": response body larger than "
                                            "65536 bytes"),
            std::string::npos)
      << settings.error().message();
}

}  // namespace
}  // namespace hx::aws

// The transport against real peers on loopback: our HTTP peer (plain and
// TLS with certificates made at test time), a real HTTP proxy from Debian
// (tinyproxy), a real SOCKS5 server (microsocks) and our scripted SOCKS peer.
#include "net/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "eventually.h"
#include "log_capture.h"
#include "log/log.h"
#include "loopback.h"
#include "net/env_proxy.h"
#include "net/plain_dialer.h"
#include "net/proxy/proxy.h"
#include "net/proxy/socks5.h"
#include "net/url.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::net {
namespace {

using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

using hx::testing::FreePort;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new hx::testing::TempDir("hx-http");
    ASSERT_EQ(std::system((SourceDir() + "/tools/peers/make_test_certs.sh " + dir()).c_str()), 0);
  }
  static void TearDownTestSuite() { delete tmp_; }
  static const std::string& dir() { return tmp_->path(); }
  // Our HTTP peer in `mode`, over TLS with the named certificate when given.
  std::unique_ptr<PeerProcess> Peer(const std::string& mode, const std::string& cert = "",
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "python3", SourceDir() + "/tools/peers/http_peer.py", "--port", "0", "--mode", mode};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--tls", dir() + "/" + cert + ".pem", dir() + "/" + cert + ".key"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<PeerProcess>(argv);
    EXPECT_GT(p->port(), 0) << p->first_line();
    return p;
  }
  static std::string Url(const PeerProcess& p, const std::string& scheme = "http",
                         const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(p.port());
  }
  static std::string Pem(const std::string& name) { return ReadFile(dir() + "/" + name + ".pem"); }
  // tinyproxy on a free loopback port, accepting connections once this
  // returns; with a log, each request line it reads is written there.
  std::unique_ptr<PeerProcess> Tinyproxy(const std::string& log = "") {
    const int port = FreePort();
    const std::string conf = dir() + "/tinyproxy-" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "MaxClients 20\n"
                        << (log.empty() ? "LogLevel Warning\n"
                                        : "LogLevel Connect\nLogFile \"" + log + "\"\n");
    // tinyproxy says nothing on standard output: the port is ours.
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{
        "sh", "-c",
        "echo PORT " + std::to_string(port) + "; exec tinyproxy -d -c " + conf + " 2>/dev/null"});
    EXPECT_EQ(p->port(), port);
    EXPECT_TRUE(hx::testing::Eventually([&] {
      PlainDialer dialer(seconds(1));
      return dialer.Dial("tcp", "127.0.0.1:" + std::to_string(port), DialContext{}).has_value();
    }));
    return p;
  }

  static hx::testing::TempDir* tmp_;
  hx::testing::LogCapture log_;
};
hx::testing::TempDir* HttpTest::tmp_ = nullptr;

TEST_F(HttpTest, SequentialRequestsShareOneConnection) {
  auto peer = Peer("ok", "", {"--body-size", "1000"});
  Transport t({});
  std::string conn;
  for (int i = 0; i < 20; ++i) {
    auto r = t.RoundTrip({.url = Url(*peer) + "/x?i=" + std::to_string(i)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->status_text, "200 OK");
    EXPECT_EQ(r->body.size(), 1000u);
    EXPECT_EQ(r->Header("x-seen-path"), "/x?i=" + std::to_string(i));
    if (i == 0) conn = r->Header("X-Conn-Id");
    EXPECT_EQ(r->Header("X-Conn-Id"), conn);
  }
  EXPECT_EQ(t.connections_opened(), 1u);
}

// Distinct connections the peer saw, by the id it gives each one.
size_t DistinctConnections(Transport& t, const std::string& url, int threads, int each) {
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      for (int j = 0; j < each; ++j) {
        auto r = t.RoundTrip({.url = url});
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(r->Header("X-Conn-Id"));
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failed.load(), 0);
  return ids.size();
}

TEST_F(HttpTest, ManyThreadsSharePooledConnections) {
  auto peer = Peer("ok");
  auto tls = Peer("ok", "server");
  Transport t({.ca_pem = Pem("ca")});
  EXPECT_LE(DistinctConnections(t, Url(*peer), 8, 25), 10u);
  EXPECT_LE(DistinctConnections(t, Url(*tls, "https", "localhost"), 8, 25), 10u);
  EXPECT_LE(t.connections_opened(), 20u);
}

TEST_F(HttpTest, MethodsBodiesStatusesAndLimits) {
  auto echo = Peer("echo");
  Transport t({});
  auto r = t.RoundTrip({.method = "PUT",
                        .url = Url(*echo) + "/hosts/12",
                        .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                        .body = R"({"a":1})"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->body.find("\"X-Empty\": \"\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\"PUT\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("{\\\"a\\\":1}"), std::string::npos) << r->body;
  auto small = t.RoundTrip({.url = Url(*echo), .max_body = 10});
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().message().find("larger than 10 bytes"), std::string::npos);

  auto missing = Peer("status:404");
  auto nf = t.RoundTrip({.url = Url(*missing)});
  ASSERT_TRUE(nf.has_value());
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->status_text.substr(0, 3), "404");
  auto redirect = Peer("redirect");
  auto rr = t.RoundTrip({.url = Url(*redirect)});
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(rr->status, 302);  // never followed
}

TEST_F(HttpTest, ConnectionFailuresSayWhatFailed) {
  log::SetLevel(log::kDebug);
  Transport t({});
  int port = FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = t.RoundTrip({.url = url});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), "*url.Error");
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->kind(), "*net.OpError");
  // A password in the URL never reaches the error text.
  auto secret = t.RoundTrip({.url = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message().find("s3cret"), std::string::npos);
  EXPECT_NE(secret.error().message().find("http://user:***@127.0.0.1:"), std::string::npos)
      << secret.error().message();
  auto dns = t.RoundTrip({.url = "http://nowhere.invalid/"});
  ASSERT_FALSE(dns.has_value());
  EXPECT_NE(dns.error().message().find("no such host"), std::string::npos) << dns.error().message();
  EXPECT_NE(log_.Text().find("Dial(false, tcp, 127.0.0.1:"), std::string::npos) << log_.Text();
  log::SetLevel(log::kInfo);
}

TEST_F(HttpTest, Certificates) {
  auto trusted = Peer("ok", "server");
  auto self = Peer("ok", "selfsigned");
  auto wrong = Peer("ok", "wrong");
  const std::string ca = Pem("ca");
  Transport verifying({.ca_pem = ca});
  EXPECT_TRUE(verifying.RoundTrip({.url = Url(*trusted, "https", "localhost")}).has_value());
  auto s = verifying.RoundTrip({.url = Url(*self, "https", "localhost")});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().cause()->kind(), "*tls.CertificateVerificationError");
  EXPECT_FALSE(verifying.RoundTrip({.url = Url(*wrong, "https", "localhost")}).has_value());
  // The system's own roots know nothing of the test CA.
  EXPECT_FALSE(Transport({}).RoundTrip({.url = Url(*trusted, "https", "localhost")}).has_value());
  // The built-in bundle replaces whatever else is trusted.
  Transport builtin({.builtin_roots = true, .ca_pem = ca});
  EXPECT_FALSE(builtin.RoundTrip({.url = Url(*trusted, "https", "localhost")}).has_value());

  Transport skipping({.skip_verify = true});
  EXPECT_TRUE(skipping.RoundTrip({.url = Url(*self, "https", "localhost")}).has_value());
  EXPECT_TRUE(skipping.RoundTrip({.url = Url(*wrong, "https", "localhost")}).has_value());

  // A per-caller copy skips verification; the source keeps verifying.
  auto shared = std::make_shared<Transport>(TransportSettings{.ca_pem = ca});
  auto copy = GetRoundTripper(shared, true);
  EXPECT_TRUE(copy->RoundTrip({.url = Url(*self, "https", "localhost")}).has_value());
  EXPECT_FALSE(shared->RoundTrip({.url = Url(*self, "https", "localhost")}).has_value());
  EXPECT_FALSE(shared->settings().skip_verify);
}

TEST_F(HttpTest, TimeOuts) {
  auto silent = Peer("silent");
  Transport t({.response_header_timeout = milliseconds(300)});
  auto r = t.RoundTrip({.url = Url(*silent) + "/quiet"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("net/http: timeout awaiting response headers"),
            std::string::npos);
  EXPECT_EQ(log_.Text().find("Cancelling"), std::string::npos);  // not a cancellation

  // The request's own limit ends a body that trickles for minutes (the
  // headers may come late on a loaded machine: the limit covers them too).
  auto trickle = Peer("trickle");
  Transport patient({.response_header_timeout = seconds(30)});
  auto slow = patient.RoundTrip({.url = Url(*trickle) + "/slow?q=1", .timeout = seconds(1)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().message().find("context deadline exceeded"), std::string::npos)
      << slow.error().message();
  std::string log = log_.Text();
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(log.find("Cancelling request with uri \"/slow?q=1\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Request with uri \"/slow?q=1\" successfully cancelled after "),
            std::string::npos);

  OneShot cancel;
  cancel.Raise();
  auto gone = t.RoundTrip({.url = Url(*trickle), .cancel = &cancel});
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().message().find("context canceled"), std::string::npos);
}

TEST_F(HttpTest, ThroughAnHttpProxyPlainAndTunnelled) {
  auto proxy = Tinyproxy();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  auto peer = Peer("ok", "", {"--log", dir() + "/plain.log"});
  auto tls = Peer("ok", "server", {"--log", dir() + "/tls.log"});
  Transport t({.proxy = {.kind = ProxyChoice::Kind::kUrl, .url = proxy_url}, .ca_pem = Pem("ca")});
  Result<Response> r = Fail("not tried");
  for (int i = 0; i < 100 && !(r = t.RoundTrip({.url = Url(*peer) + "/via"})); ++i) usleep(20000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(ReadFile(dir() + "/plain.log").find("Via"), std::string::npos);  // the proxy's mark
  auto s = t.RoundTrip({.url = Url(*tls, "https", "localhost") + "/tunnel"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Header("X-Seen-Path"), "/tunnel");
  EXPECT_EQ(ReadFile(dir() + "/tls.log").find("Via"), std::string::npos);  // end to end
  // Tunnels are pooled like direct connections: no handshake per request.
  EXPECT_LE(DistinctConnections(t, Url(*tls, "https", "localhost"), 8, 25), 10u);
}

// squid reached over TLS: its certificate is checked like a server's, with
// the same roots and the same skip switch.
TEST_F(HttpTest, ThroughAnHttpsProxy) {
  PeerProcess squid({"python3", SourceDir() + "/tools/peers/squid_proxy.py", "--dir",
                     dir() + "/squid", "--tls", dir() + "/server.pem", dir() + "/server.key"});
  ASSERT_GT(squid.port(), 0) << squid.first_line();
  const std::string proxy_url = "https://localhost:" + std::to_string(squid.port());
  auto tls = Peer("ok", "server");
  auto plain = Peer("ok");
  const ProxyChoice via{.kind = ProxyChoice::Kind::kUrl, .url = proxy_url};
  Transport verified({.proxy = via, .ca_pem = Pem("ca")});
  for (const std::string& url : {Url(*tls, "https", "localhost") + "/t", Url(*plain) + "/p"}) {
    auto r = verified.RoundTrip({.url = url});
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  // The system's roots know nothing of the test CA that signed the proxy's
  // certificate; skipping verification accepts it (and the server's).
  auto refused = Transport({.proxy = via}).RoundTrip({.url = Url(*plain) + "/p"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
  Transport skipping({.proxy = via, .skip_verify = true});
  auto skipped = skipping.RoundTrip({.url = Url(*tls, "https", "localhost") + "/s"});
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  // The built-in bundle replaces the test CA for the proxy too.
  auto builtin = Transport({.proxy = via, .builtin_roots = true, .ca_pem = Pem("ca")})
                     .RoundTrip({.url = Url(*plain)});
  EXPECT_FALSE(builtin.has_value());
}

// Sets environment variables for one scope, restoring them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Where a request goes is the transport's proxy rule alone, whatever proxy
// variables the environment holds: the HTTP library reads none of them. Were
// it to apply NO_PROXY by itself, it would write a request for the origin
// (or start TLS) on the connection our dialer opened to the proxy; were it
// to apply http_proxy with no proxy configured, the server would be sent a
// proxy's request form.
TEST_F(HttpTest, TheEnvironmentNeverRoutesBehindTheProxyRule) {
  const std::string log = dir() + "/proxy-rule.log";
  auto proxy = Tinyproxy(log);
  auto peer = Peer("ok");
  auto tls = Peer("ok", "server");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  const std::string plain_port = std::to_string(peer->port());
  const std::string tls_port = std::to_string(tls->port());
  using Kind = ProxyChoice::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::string url;
    const char* no_proxy;
    bool proxied;
  } cases[] = {
      {"no proxy", Kind::kNone, "http://127.0.0.1:" + plain_port + "/x", "", false},
      {"explicit proxy, http", Kind::kUrl, "http://127.0.0.1:" + plain_port + "/x", "127.0.0.1",
       true},
      {"explicit proxy, https", Kind::kUrl, "https://localhost:" + tls_port + "/x", "localhost",
       true},
      // 127.1 reaches the loopback address without reading as an address to
      // the environment rule, which therefore proxies it; the HTTP library
      // reads it as 127.0.0.1, which its own NO_PROXY reading would exclude.
      {"auto, http", Kind::kEnvironment, "http://127.1:" + plain_port + "/x", "127.0.0.1", true},
      {"auto, https", Kind::kEnvironment, "https://127.1:" + tls_port + "/x", "127.0.0.1", true},
      {"auto, http, excluded", Kind::kEnvironment, "http://127.1:" + plain_port + "/x", "127.1",
       false},
      {"auto, https, excluded", Kind::kEnvironment, "https://127.1:" + tls_port + "/x", "127.1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Peers are started before: none of them sees these.
    ScopedEnv env({{"http_proxy", proxy_url},
                   {"HTTP_PROXY", proxy_url},
                   {"https_proxy", proxy_url},
                   {"HTTPS_PROXY", proxy_url},
                   {"all_proxy", proxy_url},
                   {"ALL_PROXY", proxy_url},
                   {"no_proxy", c.no_proxy},
                   {"NO_PROXY", c.no_proxy}});
    Transport t({.tls_handshake_timeout = seconds(5),
                 .proxy = {.kind = c.kind, .url = c.kind == Kind::kUrl ? proxy_url : ""},
                 .skip_verify = true});
    const size_t logged = ReadFile(log).size();
    auto r = t.RoundTrip({.url = c.url, .timeout = seconds(20)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->Header("X-Seen-Path"), "/x");
    std::string port = c.url.substr(c.url.rfind(':') + 1);
    port.resize(port.find('/'));
    const std::string requests = ReadFile(log).substr(logged);
    EXPECT_EQ(requests.find("Request (") != std::string::npos &&
                  requests.find(":" + port) != std::string::npos,
              c.proxied)
        << requests;
  }
}

TEST_F(HttpTest, OldTlsVersionsAreRefused) {
  PeerProcess old({"python3", SourceDir() + "/tools/peers/tls10_peer.py", "--tls",
                   dir() + "/server.pem", dir() + "/server.key"});
  ASSERT_GT(old.port(), 0) << old.first_line();
  auto r = Transport({.skip_verify = true})
               .RoundTrip({.url = "https://127.0.0.1:" + std::to_string(old.port()) + "/"});
  ASSERT_FALSE(r.has_value());
  // Refused for its version (we offer 1.2 and later), not for its ciphers.
  EXPECT_NE(r.error().message().find("protocol version"), std::string::npos) << r.error().message();
}

TEST_F(HttpTest, ThroughASocksProxyTheNameArrivesUnresolved) {
  const int port = FreePort();
  PeerProcess socks({"sh", "-c",
                     "echo PORT " + std::to_string(port) + "; exec microsocks -i 127.0.0.1 -p " +
                         std::to_string(port)});
  ASSERT_EQ(socks.port(), port);
  auto peer = Peer("ok");
  auto url = ParseURL("socks5://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(url.has_value());
  auto dialer = proxy::FromURL(&*url, std::make_shared<PlainDialer>());
  ASSERT_TRUE(dialer.has_value()) << dialer.error().message();
  Transport t({.proxy = {.kind = ProxyChoice::Kind::kDialer, .dialer = *dialer}});
  Result<Response> r = Fail("not tried");
  for (int i = 0; i < 100 && !(r = t.RoundTrip({.url = Url(*peer, "http", "localhost")})); ++i) {
    usleep(20000);
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // A name only the proxy could resolve: the transport never looks it up
  // itself, so the failure is the proxy's.
  auto far = t.RoundTrip({.url = "http://only-the-proxy-knows.invalid:80/"});
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().message().find("proxy: SOCKS5 proxy at 127.0.0.1:"), std::string::npos)
      << far.error().message();
}

// The request's time-out and the caller's cancellation end a request in
// whatever phase it is: here while our dialer waits on a proxy that never
// answers and on a listener that never accepts.
TEST_F(HttpTest, DeadlineAndCancellationEndTheConnectPhase) {
  PeerProcess socks({"python3", SourceDir() + "/tools/peers/socks_script.py", "--record",
                     dir() + "/socks.rec", "--conn", "silent=1"});
  ASSERT_GT(socks.port(), 0) << socks.first_line();
  auto dialer = std::make_shared<proxy::Socks5>("127.0.0.1:" + std::to_string(socks.port()),
                                                nullptr, std::make_shared<PlainDialer>());
  Transport via_socks({.proxy = {.kind = ProxyChoice::Kind::kDialer, .dialer = dialer}});
  hx::testing::FullListener full;
  Transport direct({});
  struct Case {
    const char* name;
    Transport* transport;
    std::string url;
  } cases[] = {
      {"silent SOCKS proxy", &via_socks, "http://target.example:80/via-socks"},
      {"full accept queue", &direct, "http://" + full.addr() + "/full-queue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.transport->RoundTrip({.url = c.url, .timeout = std::chrono::seconds(2)});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(
                  "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
              std::string::npos)
        << r.error().message();
    const std::string uri = c.url.substr(c.url.rfind('/'));
    EXPECT_NE(log_.Text().find("Cancelling request with uri \"" + uri + "\""), std::string::npos)
        << log_.Text();
    EXPECT_NE(log_.Text().find("Request with uri \"" + uri + "\" successfully cancelled after"),
              std::string::npos);
    // The behaviour itself is the bound: nothing waits for the 30 s limits.
    EXPECT_LT(took, std::chrono::seconds(10));

    log_.Clear();
    OneShot cancel;
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cancel.Raise();
    });
    auto cancelled = c.transport->RoundTrip({.url = c.url, .cancel = &cancel});
    raiser.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos)
        << cancelled.error().message();
    EXPECT_NE(log_.Text().find("Cancelling request with uri"), std::string::npos);
  }
}

TEST_F(HttpTest, HandshakeLimitCountsFromTheConnection) {
  hx::testing::LoopbackSocket mute(true);  // connects, never speaks TLS
  Transport t({.tls_handshake_timeout = milliseconds(300)});
  auto r =
      t.RoundTrip({.url = "https://" + mute.addr() + "/", .timeout = std::chrono::seconds(20)});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("net/http: TLS handshake timeout"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(log_.Text().find("Cancelling"), std::string::npos);  // not a cancellation
}

TEST_F(HttpTest, OversizedHeadersAndBodies) {
  const struct {
    const char* name;
    std::string answer;
    const char* error;
  } cases[] = {
      {"one header line over 100 KB",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n",
       "response header too long"},
      {"headers over the total limit",
       [] {
         std::string a = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 2000; ++i)
           a += "X-H" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
         return a + "\r\n";
       }(),
       "response header too long"},
      {"announced body over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n" + std::string(100, 'c'),
       "response body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hx::testing::ScriptedServer server([&](const std::string&) { return c.answer; });
    auto r = Transport({}).RoundTrip({.url = server.url(), .max_body = size_t{1} << 20});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }

  // Large answers are held once: with a known length and in chunks alike.
  const std::string body(3 << 20, 'd');
  const std::string chunked = [&] {
    std::string out;
    for (size_t i = 0; i < body.size(); i += 100000) {
      size_t n = std::min<size_t>(100000, body.size() - i);
      out += fmt::format("{:x}\r\n", n) + body.substr(i, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
  }();
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const auto& answer : answers) {
    hx::testing::ScriptedServer server([&](const std::string&) { return answer; });
    auto r = Transport({}).RoundTrip({.url = server.url()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, body);
    EXPECT_LT(r->body.capacity(), body.size() + 4096);
  }
}

TEST_F(HttpTest, NegativeTimeOutIsRefused) {
  auto r = Transport({}).RoundTrip({.url = "http://127.0.0.1:1/", .timeout = milliseconds(-1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("negative request time-out -1ms"), std::string::npos)
      << r.error().message();
}

// Transfers on a loop of the test's own, so that what runs there and what
// the loop made can be seen.
class LoopTransportTest : public HttpTest {
 protected:
  LoopTransportTest() { loop_.Start("test-loop"); }
  loop::Loop loop_;  // outlives every transport of the test
};

TEST_F(LoopTransportTest, ConcurrentRequestsFromManyThreadsRunOnTheOneLoop) {
  auto peer = Peer("ok", "", {"--body-size", "100"});
  Transport t({.loop = &loop_});
  std::atomic<int> answered{0}, off_loop{0}, failed{0};
  std::mutex mu;
  std::string first_error;
  // Six threads start requests two at a time (the peer's accept queue is
  // short), while four others wait for theirs: up to 16 under way at once.
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      for (int wave = 0; wave < 15; ++wave) {
        // Shared with the callbacks: a wave that times out is never waited for.
        auto left = std::make_shared<std::atomic<int>>(2);
        auto wave_done = std::make_shared<OneShot>();
        for (int j = 0; j < 2; ++j) {
          const std::string path = "/c?i=" + std::to_string(i * 100 + wave * 2 + j);
          t.Start({.url = Url(*peer) + path}, [&, path, left, wave_done](Result<Response> r) {
            if (!loop_.InLoop()) ++off_loop;
            if (r && r->status == 200 && r->Header("X-Seen-Path") == path) {
              ++answered;
            } else {
              ++failed;
              std::lock_guard lock(mu);
              if (first_error.empty()) first_error = r ? r->status_text : r.error().message();
            }
            if (--*left == 0) wave_done->Raise();
          });
        }
        if (!wave_done->WaitFor(RealClock(), seconds(60))) ++failed;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = t.RoundTrip({.url = Url(*peer) + "/b"});
        if (!r || r->status != 200) ++failed;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 180);
  EXPECT_EQ(failed.load(), 0) << first_error;
  EXPECT_EQ(off_loop.load(), 0) << "every answer is delivered on the loop";
  // Handles are kept for reuse, not made per request.
  const size_t made = t.transfer_handles_made();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.RoundTrip({.url = Url(*peer)}).has_value());
  EXPECT_EQ(t.transfer_handles_made(), made) << "sequential requests reuse the kept handles";
}

TEST_F(LoopTransportTest, SequentialRequestsReuseOneHandle) {
  auto peer = Peer("ok");
  Transport t({.loop = &loop_});
  for (int i = 0; i < 100; ++i) {
    auto r = t.RoundTrip({.url = Url(*peer) + "/r", .headers = {{"X-N", std::to_string(i)}}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(t.transfer_handles_made(), 1u);
  EXPECT_EQ(t.connections_opened(), 1u);
}

// A handle kept with the options of one request serves only that request
// again: one that differs in path, header or method, and a failed one in
// between, each reach the peer as asked.
TEST_F(LoopTransportTest, AKeptHandleServesOnlyTheSameRequest) {
  auto peer = Peer("echo");
  Transport t({.loop = &loop_});
  struct Case {
    std::string method, path, header, body;
    size_t max_body;
    bool ok;
  };
  const Case cases[] = {
      {"GET", "/a", "1", "", 1 << 20, true},   {"GET", "/a", "1", "", 1 << 20, true},
      {"GET", "/b", "1", "", 1 << 20, true},   {"GET", "/a", "2", "", 1 << 20, true},
      {"HEAD", "/a", "1", "", 1 << 20, true},  {"POST", "/a", "1", "xyz", 1 << 20, true},
      {"GET", "/a", "1", "", 10, false},       {"GET", "/a", "1", "", 1 << 20, true},
      {"GET", "/a", "1", "", 1 << 20, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    auto r = t.RoundTrip({.method = c.method,
                          .url = Url(*peer) + c.path,
                          .headers = {{"X-A", c.header}},
                          .body = c.body,
                          .max_body = c.max_body});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->status_text : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->Header("X-Seen-Method"), c.method);
    EXPECT_EQ(r->Header("X-Seen-Path"), c.path);
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "");
      continue;
    }
    EXPECT_NE(r->body.find("\"X-A\": \"" + c.header + "\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"body_size\": " + std::to_string(c.body.size())), std::string::npos) << r->body;
  }
  EXPECT_EQ(t.transfer_handles_made(), 1u);
}

// A dialer that holds its caller until released (or 10 s have passed).
class HeldDialer final : public Dialer {
 public:
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext& ctx) override {
    entered.Raise();
    released_in_time = release.WaitFor(RealClock(), seconds(10));
    return PlainDialer().Dial(network, address, ctx);
  }
  OneShot entered, release;
  std::atomic<bool> released_in_time{false};
};

TEST_F(LoopTransportTest, ASlowDialNeverHoldsTheLoop) {
  auto peer = Peer("ok");
  auto dialer = std::make_shared<HeldDialer>();
  Transport t({.proxy = {.kind = ProxyChoice::Kind::kDialer, .dialer = dialer}, .loop = &loop_});
  std::optional<Result<Response>> answer;
  std::thread caller([&] { answer.emplace(t.RoundTrip({.url = Url(*peer) + "/slow-dial"})); });
  ASSERT_TRUE(dialer->entered.WaitFor(RealClock(), seconds(10)));
  // While the dial is held the loop still runs its timers: this one lets it go.
  OneShot timer_ran;
  loop_.Post([&] {
    loop_.After(milliseconds(20), [&] {
      timer_ran.Raise();
      dialer->release.Raise();
    });
  });
  caller.join();
  EXPECT_TRUE(timer_ran.Raised());
  EXPECT_TRUE(dialer->released_in_time.load()) << "the loop waited for the dial";
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message();
  EXPECT_EQ((*answer)->Header("X-Seen-Path"), "/slow-dial");
}

TEST_F(LoopTransportTest, ABlockingRequestOnTheLoopThreadFailsAtOnce) {
  auto peer = Peer("ok");
  Transport t({.loop = &loop_});
  std::optional<Result<Response>> blocking;
  std::optional<Result<Response>> started;
  OneShot done;
  loop_.Post([&] {
    blocking.emplace(t.RoundTrip({.url = Url(*peer) + "/on-loop"}));
    // The asynchronous entry is the one for code on the loop.
    t.Start({.url = Url(*peer) + "/started"}, [&](Result<Response> r) {
      started.emplace(std::move(r));
      done.Raise();
    });
  });
  ASSERT_TRUE(done.WaitFor(RealClock(), seconds(20)));
  ASSERT_FALSE(blocking->has_value());
  EXPECT_NE(blocking->error().message().find("would wait for itself"), std::string::npos)
      << blocking->error().message();
  EXPECT_NE(log_.Text().find("/on-loop"), std::string::npos) << log_.Text();
  ASSERT_TRUE(started->has_value()) << started->error().message();
  EXPECT_EQ((*started)->status, 200);
}

// A transport that goes takes its connections with it: the one made in its
// place (as a client does to start over on a fresh connection) opens its own.
TEST_F(HttpTest, ATransportsConnectionsGoWithIt) {
  auto peer = Peer("ok");
  std::string first;
  {
    Transport a({});
    auto r = a.RoundTrip({.url = Url(*peer)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    first = r->Header("X-Conn-Id");
  }
  Transport b({});
  auto r = b.RoundTrip({.url = Url(*peer)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->Header("X-Conn-Id"), first);
  EXPECT_EQ(b.connections_opened(), 1u);
}

TEST(NetSetup, ProxyTexts) {
  const struct {
    const char* proxy;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"auto", nullptr},
      {"http://127.0.0.1:3128", nullptr},
      {"socks5://127.0.0.1", nullptr},  // port 1080
      {"AUTO", "unknown scheme "},
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://127.0.0.1:0", "proxy: invalid port in 127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    auto r = NetSetup(c.proxy, false, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.proxy;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << c.proxy << ": " << r.error().message();
    }
  }
  ASSERT_TRUE(NetSetup("", false, true).has_value());
  EXPECT_TRUE(DefaultTransport()->settings().skip_verify);
  EXPECT_FALSE(GetRoundTripper(nullptr, false)->settings().skip_verify);
  EXPECT_TRUE(DefaultTransport()->settings().skip_verify);  // never changed by a copy
  ASSERT_TRUE(NetSetup("", false, false).has_value());
}

TEST(EnvProxy, StandardVariables) {
  std::map<std::string, std::string, std::less<>> env = {
      {"HTTP_PROXY", "proxy:3128"},
      {"https_proxy", "http://secure:3129"},
      {"NO_PROXY", "10.0.0.0/8, .corp.example, example.org, 192.168.1.5, db:5432"},
  };
  Getenv get = [&](std::string_view n) {
    auto it = env.find(n);
    return it == env.end() ? std::string() : it->second;
  };
  const struct {
    const char *scheme, *host, *port, *want;
  } cases[] = {
      {"http", "api.example.com", "80", "http://proxy:3128"},
      {"https", "api.example.com", "443", "http://secure:3129"},
      {"http", "localhost", "80", ""},
      {"http", "127.0.0.1", "80", ""},
      {"http", "10.1.2.3", "80", ""},
      {"http", "a.corp.example", "80", ""},
      {"http", "corp.example", "80", "http://proxy:3128"},  // ".corp.example": subdomains only
      {"http", "example.org", "80", ""},
      {"http", "www.example.org", "80", ""},
      {"http", "192.168.1.5", "80", ""},
      {"http", "192.168.1.6", "80", "http://proxy:3128"},
      {"http", "db", "5432", ""},
      {"http", "db", "80", "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvProxyFor(c.scheme, c.host, c.port, get), c.want) << c.host << ":" << c.port;
  }
  env["NO_PROXY"] = "*";
  EXPECT_EQ(EnvProxyFor("http", "anything", "80", get), "");
}

}  // namespace
}  // namespace hx::net

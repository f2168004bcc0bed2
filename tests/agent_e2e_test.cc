// The whole agent against the project's peers: metrics every second with the
// ticks' timestamps, the start-up event and check-ins, and SIGTERM ending it
// with the shutdown event and exit status 0; the process lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent_peers.h"
#include "agent_process.h"
#include "eventually.h"
#include "sink_lines.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using hx::testing::ReadFile;
using hx::testing::SourceDir;

template <class F>
bool Eventually(F cond) {
  return hx::testing::Eventually(cond, 60s, 20ms);
}

// The agent under test.
class Agent : public hx::testing::AgentProcess {
 public:
  Agent(std::vector<std::string> args, const std::string& err_path, std::vector<std::string> env = {})
      : hx::testing::AgentProcess(HX_AGENT_BINARY, std::move(args), err_path, std::move(env)) {}
};

class AgentE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(peers_.Start()); }

  std::vector<std::string> Args(const std::string& run = "run") { return peers_.Args(GetParam(), run); }

  // Node points per second the sink has seen.
  std::map<uint64_t, size_t> NodeSeconds(double* docs = nullptr) {
    std::map<uint64_t, size_t> out;
    for (const auto& l : hx::testing::ReadSinkLines(ReadFile(dir_ / "sink.jsonl"))) {
      if (l.name.rfind("es.status.node.", 0) != 0) continue;
      ++out[l.ts];
      if (docs && l.name == "es.status.node.indices.docs.count") *docs = l.value;
    }
    return out;
  }

  hx::testing::AgentPeers peers_{"hx-agent-e2e"};
  const hx::testing::TempDir& dir_ = peers_.dir();
};

TEST_P(AgentE2E, MetricsEverySecondThenAnOrderlyStop) {
  Agent agent(Args(), dir_ / "agent.err");
  // A few seconds of node metrics.
  auto points = [&] {
    size_t n = 0;
    for (const auto& [ts, count] : NodeSeconds()) n += count;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return points() >= 4 * 150; })) << ReadFile(dir_ / "agent.err");

  // A second agent for the same host is refused by the lock.
  Agent second(Args(), dir_ / "second.err");
  EXPECT_EQ(second.Wait(), 5);
  EXPECT_EQ(ReadFile(dir_ / "second.err"), "another instance appears to be running\n");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = ReadFile(dir_ / "agent.err");
  EXPECT_NE(log.find("du-ze-reraror version 1.7.902 exiting on terminated [event:sent] [extra:clean]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("running on cluster \"demo\" with id 7"), std::string::npos) << log;

  ASSERT_TRUE(peers_.SettleSink());
  double docs = 0;
  const auto seconds = NodeSeconds(&docs);
  EXPECT_EQ(docs, 184203);
  // Whole seconds in a row, each with one sample's points (the text encoding
  // carries no timestamp: its points all read 0).
  if (GetParam()) {
    uint64_t previous = 0;
    for (const auto& [ts, n] : seconds) {
      if (previous) {
        EXPECT_EQ(ts, previous + 1);
      }
      previous = ts;
      EXPECT_GE(n, 150u) << ts;
    }
  }
  const std::string api = ReadFile(dir_ / "api.jsonl");
  EXPECT_NE(api.find("Agent Startup"), std::string::npos);
  EXPECT_NE(api.find("Agent Shutdown"), std::string::npos);
  EXPECT_NE(api.find("/checkin"), std::string::npos);
}

// A node that cannot be reached: the stop cancels the connection attempts.
// Under the supervisor two agents for one host do not lock each other out.
TEST_P(AgentE2E, StopWhileTheNodeIsUnreachableAndNoLockUnderTheSupervisor) {
  std::ofstream(dir_ / "creds.json", std::ios::trunc)
      << R"({"host": "127.0.0.1", "port": ")" << hx::testing::FreePort() << R"(", "user": "u", "pass": "p"})";
  Agent first(Args(), dir_ / "first.err", {"__HX_SUPERVISOR=1"});
  // Its own run directory: the sniffer socket is one per run directory and host.
  Agent second(Args("run2"), dir_ / "second.err", {"__HX_SUPERVISOR=1"});
  for (const char* name : {"first.err", "second.err"}) {
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / name).find("connection failed for") != std::string::npos; }))
        << ReadFile(dir_ / name);
  }
  first.Signal(SIGTERM);
  second.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(ReadFile(dir_ / "first.err").find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
      << ReadFile(dir_ / "first.err");
  EXPECT_NE(ReadFile(dir_ / "second.err").find("exiting on interrupt [event:sent] [extra:clean]"), std::string::npos)
      << ReadFile(dir_ / "second.err");
}

// A stop while the node is slow to answer the version probe of the
// connection step, or a collection: the request under way is given up
// without a warning or an error about it, and the node gets no request after
// the signal.
TEST_P(AgentE2E, AStopWhileTheNodeIsSlowGivesUpItsRequestQuietly) {
  if (!GetParam()) GTEST_SKIP() << "the same in either encoding";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"probe", "/"}, {"stats", "/_nodes/_local/stats"}};
  hx::testing::FakeNodePeer& node = peers_.node();
  auto requests = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : node.Requests()) n += r.path == path;
    return n;
  };
  // Under the node's 5 s limit: only the stop gives the request up.
  const std::string slow = R"(": {"delay_ms": 4500}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.Script("{}");
    const bool probe = c.path == "/";
    if (probe) node.Script(R"({"paths": {")" + c.path + slow);
    const std::string err = dir_ / (std::string(c.name) + ".err");
    const size_t before = requests(c.path);
    Agent agent(Args(), err);
    if (!probe) {
      ASSERT_TRUE(Eventually([&] { return requests(c.path) > before; })) << ReadFile(err);
      node.Script(R"({"paths": {")" + c.path + slow);
    }
    // A request read from here on reads the script too.
    const size_t from = probe ? before : requests(c.path);
    ASSERT_TRUE(Eventually([&] { return requests(c.path) > from; })) << ReadFile(err);
    if (!probe) {
      // Past the next whole second: a tick waits behind the collection.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::seconds>(now) + 1s +
                                  200ms - now);
    }
    const size_t at_signal = node.Requests().size();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(node.Requests().size(), at_signal) << "a request to the node after the signal";
    const std::string log = ReadFile(err);
    EXPECT_NE(log.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
        << log;
    const std::string about[] = {"uri \"" + c.path + "\"",
                                 "127.0.0.1:" + std::to_string(node.port()), "getStatus",
                                 "connection failed", "context canceled"};
    std::string loud;  // warnings and errors about the request given up
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[WARN]") == std::string::npos && line.find("[ERROR]") == std::string::npos)
        continue;
      for (const std::string& a : about) {
        if (line.find(a) != std::string::npos) {
          loud += line + "\n";
          break;
        }
      }
    }
    EXPECT_EQ(loud, "") << log;
  }
}

// The aggregator loop starts only after a first address fails for its 4 s of
// retries, so the samples of the first seconds wait in the queue. A stop in
// that time still delivers them: the hook waits until the loop has drained
// the closed queue.
TEST_P(AgentE2E, SamplesQueuedBeforeTheStopAreDelivered) {
  std::vector<std::string> args = Args();
  for (auto& a : args) {
    if (a.starts_with("--aggr-uri=")) a = "--aggr-uri=127.0.0.1:hx-no-such-service," + a.substr(11);
  }
  const std::string err = dir_ / "agent.err";
  {
    Agent agent(args, err);
    ASSERT_TRUE(Eventually([&] { return ReadFile(err).find("running on cluster") != std::string::npos; }))
        << ReadFile(err);
    // Half-way through the next second: the samples of the seconds before
    // are queued, and most likely that second's too (on a loaded machine its
    // collection may still be under way, and is then cut short). On a slow
    // machine the loop may have started by then; everything must still
    // arrive.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now);
    std::this_thread::sleep_for(whole + 1s + 500ms - now);
    const uint64_t signal_second = static_cast<uint64_t>((whole + 1s).count());
    const auto signalled = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
    const std::string log = ReadFile(err);
    EXPECT_NE(log.find("Ignoring aggregator URI 127.0.0.1:hx-no-such-service"), std::string::npos) << log;
    EXPECT_NE(log.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << log;
    ASSERT_TRUE(peers_.SettleSink());
    const auto seconds = NodeSeconds();
    ASSERT_FALSE(seconds.empty()) << log;
    if (GetParam()) {  // every second up to the signal's, none missing
      EXPECT_GE(seconds.rbegin()->first, signal_second - 1) << log;
      EXPECT_LE(seconds.rbegin()->first, signal_second) << log;
      EXPECT_EQ(seconds.size(), seconds.rbegin()->first - seconds.begin()->first + 1) << log;
    }
  }
}

// The lock is the kernel's: an agent killed outright leaves nothing that
// keeps its successor out.
TEST_P(AgentE2E, AKilledAgentsSuccessorTakesTheLockAtOnce) {
  if (!GetParam()) GTEST_SKIP() << "the same in either encoding";
  {
    Agent first(Args(), dir_ / "first.err");
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "first.err").find("starting") != std::string::npos; }))
        << ReadFile(dir_ / "first.err");
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), -SIGKILL);
  }
  Agent second(Args(), dir_ / "second.err");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "second.err").find("running on cluster") != std::string::npos; }))
      << ReadFile(dir_ / "second.err");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

// A password in every URL-valued option, the proxy's in use (it demands it)
// and the first aggregator address ignored: no line of the whole log, at the
// debug level, shows one of them.
TEST_P(AgentE2E, UrlPasswordsNeverReachTheLog) {
  if (!GetParam()) GTEST_SKIP() << "the same in either encoding";
  const int port = hx::testing::FreePort();
  const std::string conf = dir_ / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      << "MaxClients 20\nLogLevel Warning\nBasicAuth px proxysecret\n";
  hx::testing::PeerProcess proxy(
      {"sh", "-c",
       "echo PORT " + std::to_string(port) + "; exec tinyproxy -d -c " + conf + " 2>/dev/null"});
  ASSERT_EQ(proxy.port(), port);
  std::vector<std::string> args = Args();
  for (auto& a : args) {
    if (a.starts_with("--api-uri=http://")) a = "--api-uri=http://api:apisecret@" + a.substr(17);
    if (a.starts_with("--aggr-uri="))
      a = "--aggr-uri=udp://ag:aggrsecret@127.0.0.1:1," + a.substr(11);
  }
  args.insert(args.end(), {"--proxy-uri=http://px:proxysecret@127.0.0.1:" + std::to_string(port),
                           "--security-gateway=https://gw:gwsecret@127.0.0.1:1", "--log-level=6"});
  const std::string err = dir_ / "agent.err";
  Agent agent(args, err);
  // The cluster is registered through the proxy.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = ReadFile(err);
    return log.find("running on cluster") != std::string::npos &&
           log.find("Using aggregator URI") != std::string::npos;
  })) << ReadFile(err);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = ReadFile(err);
  for (const char* masked :
       {"http://api:***@127.0.0.1:", "https://gw:***@127.0.0.1:1", "udp://ag:***@127.0.0.1:1"}) {
    EXPECT_NE(log.find(masked), std::string::npos) << masked << "\n" << log;
  }
  for (const char* secret : {"apisecret", "aggrsecret", "proxysecret", "gwsecret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, AgentE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

}  // namespace

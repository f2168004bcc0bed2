// The whole agent against the project's peers, one fault at a time. For each:
// the agent does not crash, says what went wrong, keeps its memory bounded,
// and its metrics resume once the fault ends; at the end SIGTERM still stops
// it cleanly within the shutdown bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "eventually.h"
#include "fake_node_peer.h"
#include "peer_process.h"
#include "sink_lines.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;
using Clock = std::chrono::steady_clock;

// Memory the agent may hold at any time, whatever a peer sends. Its largest
// buffer is the 16 MiB bound on a node reply. Under AddressSanitizer (whose
// shadow memory and quarantine of freed blocks count too) there is no
// meaningful figure: the normal build checks it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssCeilingKiB = std::numeric_limits<long>::max();
#else
constexpr long kRssCeilingKiB = 64 * 1024;
#endif

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
  return hx::testing::Eventually(cond, limit, 20ms);
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The agent under test, started by the tests' own arguments.
class AgentProcess : public hx::testing::AgentProcess {
 public:
  AgentProcess(std::vector<std::string> args, const std::string& err_path)
      : hx::testing::AgentProcess(HX_AGENT_BINARY, std::move(args), err_path) {}
};

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(node_.port(), 0) << node_.first_line();
    WriteApiScript(kApiOk);
    api_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--record", dir_ / "api.jsonl",
        "--script", dir_ / "api.json"});
    sink_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/aggregator_sink.py", "--port", "0", "--out", dir_ / "sink.jsonl"});
    ASSERT_GT(api_->port(), 0);
    ASSERT_GT(sink_->port(), 0);
    std::ofstream(dir_ / "creds.json") << R"({"host": "127.0.0.1", "port": ")" << node_.port()
                                      << R"(", "user": "monitor", "pass": "pw"})";
  }

  static constexpr const char* kApiOk = R"([
      {"method": "PUT", "path_prefix": "/api/v2/hosts/42/cluster", "body": {"cluster": 7}},
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/credentials", "status": 404},
      {"status": 200}])";

  // Written aside and moved into place: the peer reads it whole.
  void WriteApiScript(const std::string& json) {
    std::ofstream(dir_ / "api.tmp") << json;
    std::filesystem::rename(dir_ / "api.tmp", dir_ / "api.json");
  }

  std::vector<std::string> Args(const std::string& aggr = "") {
    return {"--host-id=42", "--api-token=t", "--api-uri=http://127.0.0.1:" + std::to_string(api_->port()) + "/api",
            "--aggr-uri=" + (aggr.empty() ? "127.0.0.1:" + std::to_string(sink_->port()) : aggr),
            "--aggr-bin-proto=true", "--log-type=stderr", "--lock-dir=" + (dir_ / "lock"),
            "--run-dir=" + (dir_ / "run"), "--credentials-file=" + (dir_ / "creds.json")};
  }

  // Node samples (by their "docs.count" point) the sink has seen.
  size_t NodeSamples() {
    size_t n = 0;
    for (const auto& l : hx::testing::ReadSinkLines(ReadFile(dir_ / "sink.jsonl"))) {
      if (l.name == "es.status.node.indices.docs.count") ++n;
    }
    return n;
  }
  // True once `more` further node samples arrived.
  bool MoreSamples(size_t more, std::chrono::milliseconds limit = 20s) {
    const size_t from = NodeSamples();
    return Eventually([&] { return NodeSamples() >= from + more; }, limit);
  }
  std::string Log() { return ReadFile(dir_ / "agent.err"); }
  size_t Count(const std::string& what) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  // SIGTERM: exit 0 within the bound, the clean line.
  void StopCleanly(AgentProcess& agent) {
    const auto signalled = Clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_LT(Clock::now() - signalled, 5500ms + 2s);  // the bound, and a margin for a slow machine
    EXPECT_NE(Log().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << Log();
  }

  hx::testing::TempDir dir_{"hx-fault-matrix"};
  hx::testing::FakeNodePeer node_{{"--user", "monitor", "--password", "pw", "--stats",
                                   SourceDir() + "/tests/data/es/demo_node.json"}};
  std::unique_ptr<PeerProcess> api_;
  std::unique_ptr<PeerProcess> sink_;
};

// The node misbehaving in each way in turn, on one agent.
TEST_F(FaultMatrix, NodeFaults) {
  const std::string demo = ReadFile(SourceDir() + "/tests/data/es/demo_node.json");
  std::string wrong_type = demo;
  wrong_type.replace(wrong_type.find("\"count\": 184203"), 15, "\"count\": \"many\"");
  std::ofstream(dir_ / "wrong_type.json") << wrong_type;
  std::ofstream(dir_ / "no_nodes.json") << R"({"cluster_name": "demo", "nodes": {}})";
  std::ofstream(dir_ / "garbage.txt") << "<html><body>502 Bad Gateway</body></html>";

  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(2)) << Log();

  struct Case {
    const char* name;
    std::string action;  // the stats path's answer while the fault lasts
    const char* line;    // what the agent says about it
    std::chrono::milliseconds lasts = 2500ms;
  };
  const Case cases[] = {
      {"down", R"({"drop": true})", "getStatus failed:"},
      {"401 after a password change", R"({"status": 401})", "getStatus failed:"},
      {"garbage", R"({"body_file": ")" + std::string(dir_ / "garbage.txt") + R"("})", "getStatus failed:"},
      {"truncated", R"({"broken": true})", "getStatus failed:"},
      {"50 MB body", R"({"oversized": 50000000})", "larger than"},
      {"wrong types", R"({"body_file": ")" + std::string(dir_ / "wrong_type.json") + R"("})", "getStatus failed:"},
      {"no nodes", R"({"body_file": ")" + std::string(dir_ / "no_nodes.json") + R"("})", "empty stats"},
      {"slow beyond 5 s", R"({"delay_ms": 7000})", "getStatus failed:", 8000ms},
  };
  long peak = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(c.line);
    node_.Script(R"({"paths": {"/_nodes/_local/stats": )" + c.action + "}}");
    const auto until = Clock::now() + c.lasts;
    while (Clock::now() < until) {
      peak = std::max(peak, RssKiB(agent.pid()));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(Eventually([&] { return Count(c.line) > before; }, 10s)) << Log();
    node_.Script("{}");
    EXPECT_TRUE(MoreSamples(2)) << "metrics did not resume\n" << Log();
    ASSERT_TRUE(agent.Alive()) << Log();
  }
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kRssCeilingKiB);
  StopCleanly(agent);
}

// The service API down, failing, redirecting in a loop, answering garbage or
// far too much: the node's metrics go on throughout.
TEST_F(FaultMatrix, ServiceApiFaults) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(2)) << Log();
  const std::pair<const char*, std::string> cases[] = {
      {"5xx", R"([{"status": 503, "body_raw": "unavailable"}])"},
      {"invalid JSON", R"([{"status": 200, "body_raw": "{not json"}])"},
      {"redirect loop", R"([{"redirect": "/api/v2/loop"}])"},
      {"dropped connections", R"([{"status": 200, "content_length": 100000, "body_raw": "{}"}])"},
  };
  long peak = 0;
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    WriteApiScript(script);
    const size_t from = NodeSamples();
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      peak = std::max(peak, RssKiB(agent.pid()));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(NodeSamples(), from + 2) << "the API's fault held up the metrics\n" << Log();
    ASSERT_TRUE(agent.Alive()) << Log();
  }
  WriteApiScript(kApiOk);
  EXPECT_LT(peak, kRssCeilingKiB);
  StopCleanly(agent);
}

// Nothing listens at the aggregator's address. The ICMP "port unreachable"
// answers never reach the agent, whose socket is unconnected (datagrams are
// sent to an address each time), so nothing is reported: the agent goes on
// and stops cleanly.
TEST_F(FaultMatrix, AggregatorAbsent) {
  AgentProcess agent(Args("127.0.0.1:" + std::to_string(hx::testing::FreePort())), dir_ / "agent.err");
  ASSERT_TRUE(Eventually([&] { return Log().find("running on cluster") != std::string::npos; })) << Log();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(agent.Alive()) << Log();
  StopCleanly(agent);
}

// The sniffer's side: hostile streams, a connection that never sends, and a
// flood; the agent goes on and stops cleanly.
TEST_F(FaultMatrix, SnifferFaults) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  const std::string socket = dir_ / "run/du-ze-reraror_42";
  auto sniffer = [&](std::vector<std::string> args) {
    args.insert(args.begin(), HX_SNIFFER_BIN);
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    return std::system((cmd + "> /dev/null 2>&1").c_str());
  };
  PeerProcess silent({HX_SNIFFER_BIN, "hostile", "-socket", socket, "-case", "silent", "-wait", "10s"});
  for (const char* c : {"garbage", "truncated", "oversized-length", "deep-nesting", "cyclic-type"}) {
    EXPECT_EQ(sniffer({"hostile", "-socket", socket, "-case", c, "-wait", "10s"}), 0) << c;
  }
  // Far faster than a second's pass forwards: the queue drops, memory stays.
  EXPECT_EQ(sniffer({"send", "-socket", socket, "-in", SourceDir() + "/tests/data/gob/many.json", "-repeat", "20"}), 0);
  EXPECT_LT(RssKiB(agent.pid()), kRssCeilingKiB);
  EXPECT_TRUE(MoreSamples(2)) << Log();
  ASSERT_TRUE(agent.Alive()) << Log();
  StopCleanly(agent);
}

// Two signals in a row: one shutdown, one exit line.
TEST_F(FaultMatrix, TwoSignalsInARow) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  agent.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(Count("exiting on"), 1u) << Log();
  EXPECT_NE(Log().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << Log();
}

}  // namespace

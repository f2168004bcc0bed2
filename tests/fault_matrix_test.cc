// The whole agent against the project's peers, one fault at a time. For each:
// the agent does not crash, says what went wrong, keeps its memory bounded,
// and its metrics resume once the fault ends; at the end SIGTERM still stops
// it cleanly within the shutdown bound, with the samples queued until then
// delivered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_peers.h"
#include "agent_process.h"
#include "eventually.h"
#include "peer_process.h"
#include "sink_lines.h"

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
constexpr bool kRssMeaningful = false;
#else
constexpr long kRssCeilingKiB = 64 * 1024;
constexpr bool kRssMeaningful = true;
#endif
// How far above its level before a fault the agent's memory may stay once
// ordinary replies are back.
constexpr long kRssReturnMarginKiB = 4 * 1024;

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
  return hx::testing::Eventually(cond, limit, 20ms);
}

// The whole binary's stop bound, and a margin for a slow machine.
constexpr auto kStopBound = 5500ms + 2s;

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

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

size_t EntriesOf(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peers_.Start()); }

  std::vector<std::string> Args(const std::string& aggr = "") { return peers_.Args(true, "run", aggr); }
  void WriteApiScript(const std::string& json) { peers_.WriteApiScript(json); }

  // Node samples (by their "docs.count" point) the sink has seen, by second.
  std::map<uint64_t, size_t> NodeSeconds() {
    std::map<uint64_t, size_t> out;
    for (const auto& l : hx::testing::ReadSinkLines(ReadFile(dir_ / "sink.jsonl"))) {
      if (l.name == "es.status.node.indices.docs.count") ++out[l.ts];
    }
    return out;
  }
  size_t NodeSamples() {
    size_t n = 0;
    for (const auto& [ts, count] : NodeSeconds()) n += count;
    return n;
  }
  // True once `more` further node samples arrived.
  bool MoreSamples(size_t more, std::chrono::milliseconds limit = 20s) {
    const size_t from = NodeSamples();
    return Eventually([&] { return NodeSamples() >= from + more; }, limit);
  }
  // Query-sample deliveries the API has received.
  size_t SampleRequests() { return Occurrences(ReadFile(dir_ / "api.jsonl"), R"("path": "/api/v2/queries/samples")"); }

  std::string Log() { return ReadFile(dir_ / "agent.err"); }
  size_t Count(const std::string& what) { return Occurrences(Log(), what); }

  // Starts the sniffer peer streaming query samples, 20 a second; true once
  // the API has received a first delivery.
  bool StreamSamples() {
    sniffer_ = std::make_unique<hx::testing::AgentProcess>(
        HX_SNIFFER_BIN,
        std::vector<std::string>{"send", "-socket", dir_ / "run/du-ze-reraror_42", "-in",
                                 SourceDir() + "/tests/data/gob/many.json", "-repeat", "1000000", "-rate", "20",
                                 "-wait", "30s"},
        dir_ / "sniffer.err");
    return Eventually([&] { return SampleRequests() > 0; });
  }

  // Memory still under the ceiling, then SIGTERM half-way through a second:
  // exit 0 within the bound, the clean line, and every node sample queued
  // until then delivered: those of the two seconds before the signal's, of
  // this agent (after `after`, a second that earlier agents' samples may
  // reach). The signal's own second may be missing: on a loaded machine its
  // collection may still be under way, and is then cut short. `event` is how
  // the shutdown event went.
  void StopCleanly(AgentProcess& agent, const std::string& event = "sent", uint64_t after = 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now);
    std::this_thread::sleep_for(whole + 1s + 500ms - now);
    const uint64_t signal_second = static_cast<uint64_t>((whole + 1s).count());
    EXPECT_LT(RssKiB(agent.pid()), kRssCeilingKiB);
    const auto signalled = Clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_LT(Clock::now() - signalled, kStopBound);
    EXPECT_NE(Log().find("exiting on terminated [event:" + event + "] [extra:clean]"), std::string::npos) << Log();
    ASSERT_TRUE(peers_.SettleSink());
    auto seconds = NodeSeconds();
    seconds.erase(seconds.begin(), seconds.upper_bound(after));
    ASSERT_FALSE(seconds.empty()) << Log();
    for (uint64_t s = std::max(signal_second - 2, seconds.begin()->first); s < signal_second; ++s) {
      EXPECT_EQ(seconds.count(s), 1u) << "the sample of second " << s << " (the signal's: " << signal_second
                                      << ") was not delivered\n"
                                      << Log();
    }
  }

  // Samples RSS every 100 ms for `d`; the peak in KiB.
  long PeakRssOver(const AgentProcess& agent, std::chrono::milliseconds d) {
    long peak = 0;
    for (const auto until = Clock::now() + d; Clock::now() < until;) {
      peak = std::max(peak, RssKiB(agent.pid()));
      std::this_thread::sleep_for(100ms);
    }
    return peak;
  }

  hx::testing::AgentPeers peers_{"hx-fault-matrix"};
  const hx::testing::TempDir& dir_ = peers_.dir();
  hx::testing::FakeNodePeer& node_ = peers_.node();
  std::unique_ptr<hx::testing::AgentProcess> sniffer_;
};

// The node misbehaving in each way in turn, on one agent.
TEST_F(FaultMatrix, NodeFaults) {
  const std::string demo = ReadFile(SourceDir() + "/tests/data/es/demo_node.json");
  std::string wrong_type = demo;
  wrong_type.replace(wrong_type.find("\"count\": 184203"), 15, "\"count\": \"many\"");
  std::ofstream(dir_ / "wrong_type.json") << wrong_type;
  std::ofstream(dir_ / "no_nodes.json") << R"({"cluster_name": "demo", "nodes": {}})";
  std::ofstream(dir_ / "garbage.txt") << "<html><body>502 Bad Gateway</body></html>";
  // Large replies of ordinary JSON: the demo reply `copies` times over.
  const auto large = [&](const std::string& name, int copies) {
    std::ofstream out(dir_ / name);
    out << R"({"cluster_name": "demo", "nodes": {}, "padding": [)" << demo;
    for (int i = 1; i < copies; ++i) out << "," << demo;
    out << "]}";
    return R"({"body_file": ")" + std::string(dir_ / name) + R"("})";
  };

  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(2)) << Log();

  struct Case {
    const char* name;
    std::string action;  // the stats path's answer while the fault lasts
    const char* line;    // what the agent says about it
    std::chrono::milliseconds lasts = 2500ms;
    // Memory comes back near its level before the fault a few ticks after.
    bool memory_returns = false;
  };
  const Case cases[] = {
      {"down", R"({"drop": true})", "getStatus failed:"},
      {"401 after a password change", R"({"status": 401})", "getStatus failed:"},
      {"garbage", R"({"body_file": ")" + std::string(dir_ / "garbage.txt") + R"("})", "getStatus failed:"},
      {"truncated", R"({"broken": true})", "getStatus failed:"},
      {"50 MB body", R"({"oversized": 50000000})", "larger than"},
      // The reader's kept buffers held both sizes; the allocator's moving
      // thresholds held the 4 MB ones even without them.
      {"4 MB replies", large("4mb.json", 800), "empty stats", 3000ms, true},
      {"10 MB replies", large("10mb.json", 2000), "empty stats", 3000ms, true},
      {"wrong types", R"({"body_file": ")" + std::string(dir_ / "wrong_type.json") + R"("})", "getStatus failed:"},
      {"no nodes", R"({"body_file": ")" + std::string(dir_ / "no_nodes.json") + R"("})", "empty stats"},
      {"slow beyond 5 s", R"({"delay_ms": 7000})", "getStatus failed:", 8000ms},
  };
  long peak = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Count(c.line);
    const long rss_before = RssKiB(agent.pid());
    node_.Script(R"({"paths": {"/_nodes/_local/stats": )" + c.action + "}}");
    const long rss_during = PeakRssOver(agent, c.lasts);  // sampled: a lower bound
    peak = std::max(peak, rss_during);
    EXPECT_TRUE(Eventually([&] { return Count(c.line) > before; }, 10s)) << Log();
    node_.Script("{}");
    EXPECT_TRUE(MoreSamples(2)) << "metrics did not resume\n" << Log();
    if (c.memory_returns && kRssMeaningful) {
      EXPECT_TRUE(MoreSamples(3)) << Log();
      const long rss_after = RssKiB(agent.pid());
      EXPECT_LT(rss_after, rss_before + kRssReturnMarginKiB)
          << "RSS before " << rss_before << " KiB, at least " << rss_during << " KiB during, "
          << rss_after << " KiB a few ticks after";
    }
    ASSERT_TRUE(agent.Alive()) << Log();
  }
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kRssCeilingKiB);
  StopCleanly(agent);
}

// The node down when the agent starts: it keeps trying, and collects once the
// node answers.
TEST_F(FaultMatrix, NodeDownAtStart) {
  node_.Script(R"({"paths": {"/": {"drop": true}, "/_nodes/_local/stats": {"drop": true}}})");
  AgentProcess agent(Args(), dir_ / "agent.err");
  // It tries again: a second failure, and no samples meanwhile.
  ASSERT_TRUE(Eventually([&] { return Count("connection failed for") > 1; }, 60s)) << Log();
  EXPECT_EQ(NodeSamples(), 0u);
  node_.Script("{}");
  EXPECT_TRUE(MoreSamples(2, 60s)) << "metrics did not start\n" << Log();
  StopCleanly(agent);
}

// The service API failing in each way while query samples stream in: the
// forwarder says what went wrong, the node's metrics go on throughout, and
// deliveries resume once the API answers again.
TEST_F(FaultMatrix, ServiceApiFaults) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(2)) << Log();
  ASSERT_TRUE(StreamSamples()) << Log();
  const struct {
    const char* name;
    std::string script;
    const char* line;
  } cases[] = {
      {"5xx", R"([{"status": 503, "body_raw": "unavailable"}])", "503 Service Unavailable"},
      {"invalid JSON", R"([{"status": 200, "body_raw": "{not json"}])", R"(unexpected payload[9] "{not json")"},
      {"redirect loop", R"([{"redirect": "/api/v2/loop"}])", "api-client does not follow HTTP redirects"},
      {"dropped connections", R"([{"status": 200, "content_length": 100000, "body_raw": "{}"}])",
       "transfer closed with"},
      {"100 MB answer", R"([{"oversized": 100000000}])", "response body larger than"},
  };
  long peak = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lines = Count(c.line);
    WriteApiScript(c.script);
    const size_t from = NodeSamples();
    peak = std::max(peak, PeakRssOver(agent, 3s));
    EXPECT_TRUE(Eventually([&] { return NodeSamples() >= from + 2; }, 15s))
        << "the API's fault held up the metrics\n"
        << Log();
    EXPECT_TRUE(Eventually([&] { return Count(c.line) > lines; }, 10s)) << Log();
    ASSERT_TRUE(agent.Alive()) << Log();
    // Once the API answers again, deliveries go on without errors. (The
    // forwarder makes one call at a time, so a call's outcome is logged before
    // the next call arrives.)
    WriteApiScript(peers_.kApiOk);
    const size_t delivered = SampleRequests();
    EXPECT_TRUE(Eventually([&] { return SampleRequests() >= delivered + 2; }, 10s)) << Log();
    const size_t errors = Count("error sending"), now = SampleRequests();
    EXPECT_TRUE(Eventually([&] { return SampleRequests() >= now + 2; }, 10s)) << Log();
    EXPECT_EQ(Count("error sending"), errors) << "deliveries did not resume\n" << Log();
  }
  EXPECT_LT(peak, kRssCeilingKiB);
  StopCleanly(agent);
}

// The API gone, and back on the same address: the metrics go on, the
// forwarder says why it cannot deliver, and deliveries resume.
TEST_F(FaultMatrix, ServiceApiDownAndBack) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  ASSERT_TRUE(StreamSamples()) << Log();
  peers_.StopApi();
  EXPECT_TRUE(MoreSamples(3)) << Log();
  EXPECT_TRUE(Eventually([&] { return Count("connection refused") > 0; })) << Log();
  const size_t recoveries = Count("service API answers again after ");
  ASSERT_TRUE(peers_.StartApi(peers_.api_port()));
  const size_t delivered = SampleRequests();
  EXPECT_TRUE(Eventually([&] { return SampleRequests() > delivered; })) << "deliveries did not resume\n" << Log();
  // Said once, by the first call answered.
  EXPECT_TRUE(Eventually([&] {
    return Count("service API answers again after ") == recoveries + 1;
  })) << Log();
  StopCleanly(agent);
  EXPECT_EQ(Count("service API answers again after "), recoveries + 1) << Log();
}

// An API that takes longer than the client's 60 s limit: the forwarder waits
// for its one call (which the transport ends at its limit for the answer's
// headers) instead of piling up more, the metrics go on, deliveries
// resume once the call times out and the API is quick again, and a stop
// while a call hangs cancels it and still ends within the bound (the
// shutdown event is given up at its own time-out).
TEST_F(FaultMatrix, ServiceApiSlowerThanTheClientWaits) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  ASSERT_TRUE(StreamSamples()) << Log();
  // With the slow script in place, the forwarder's next call hangs (the call
  // in flight at the change may get either answer, so it may be that one);
  // the count of calls once one hangs.
  auto hang_a_call = [&] {
    WriteApiScript(R"([{"status": 200, "delay_ms": 65000}])");
    const size_t before = SampleRequests();
    (void)Eventually([&] { return SampleRequests() > before; }, 5s);
    return SampleRequests();
  };
  const size_t stuck_at = hang_a_call();
  const size_t from = NodeSamples();
  const long peak = PeakRssOver(agent, 5s);
  EXPECT_LE(SampleRequests(), stuck_at + 1) << "requests piled up";
  EXPECT_TRUE(Eventually([&] { return NodeSamples() >= from + 3; }, 15s)) << Log();
  EXPECT_LT(peak, kRssCeilingKiB);

  WriteApiScript(peers_.kApiOk);
  // The transport gives up waiting for the answer's headers first.
  EXPECT_TRUE(Eventually([&] { return Count("timeout awaiting response headers") > 0; }, 70s)) << Log();
  const size_t after = SampleRequests();
  EXPECT_TRUE(Eventually([&] { return SampleRequests() > after; })) << "deliveries did not resume\n" << Log();

  hang_a_call();
  StopCleanly(agent, "timeout");
  EXPECT_GT(Count(R"(Cancelling request with uri "/api/v2/queries/samples")"), 0u) << Log();
}

// Nothing listens at the aggregator's address (its sink stopped). The agent's
// socket is connected, so the ICMP "port unreachable" answers make its sends
// fail with "connection refused", which it reports within a minute; it goes
// on, says so once when an aggregator listens there again, and that one gets
// the metrics; it stops cleanly.
TEST_F(FaultMatrix, AggregatorAbsent) {
  const int port = hx::testing::FreePort();
  AgentProcess agent(Args("127.0.0.1:" + std::to_string(port)), dir_ / "agent.err");
  ASSERT_TRUE(Eventually([&] { return Log().find("running on cluster") != std::string::npos; })) << Log();
  const std::string refused = "to aggregator: sent 0 bytes- write udp 127.0.0.1:";
  EXPECT_TRUE(Eventually([&] { return Count(refused) > 0; }, 60s)) << Log();
  EXPECT_NE(Log().find("->127.0.0.1:" + std::to_string(port) + ": write: connection refused"),
            std::string::npos)
      << Log();
  // Three more collections, each sent to no one.
  auto collections = [&] {
    size_t n = 0;
    for (const auto& r : node_.Requests()) n += r.path == "/_nodes/_local/stats";
    return n;
  };
  const size_t from = collections();
  ASSERT_TRUE(Eventually([&] { return collections() >= from + 3; })) << Log();
  ASSERT_TRUE(agent.Alive()) << Log();
  EXPECT_EQ(Count(refused), 1u) << "reported at most once a minute\n" << Log();
  EXPECT_EQ(Count("sending to aggregator works again"), 0u) << Log();

  PeerProcess sink({"python3", SourceDir() + "/tools/peers/aggregator_sink.py", "--port",
                    std::to_string(port), "--out", dir_ / "back.jsonl"});
  ASSERT_EQ(sink.port(), port) << sink.first_line();
  EXPECT_TRUE(Eventually([&] { return Count("sending to aggregator works again after ") > 0; }))
      << Log();
  const std::regex recovered(
      R"(\[INFO\] pid\[\d+\] sending to aggregator works again after \d+ failed sends since )"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n)");
  EXPECT_TRUE(std::regex_search(Log(), recovered)) << Log();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& l : hx::testing::ReadSinkLines(ReadFile(dir_ / "back.jsonl"))) {
      if (l.name == "es.status.node.indices.docs.count") return true;
    }
    return false;
  })) << "no metrics reached the aggregator once it was back\n"
      << Log();
  EXPECT_EQ(Count("sending to aggregator works again"), 1u) << Log();
  const auto signalled = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_LT(Clock::now() - signalled, kStopBound);
  EXPECT_NE(Log().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << Log();
}

// An aggregator name that does not resolve, and no other address: the agent
// says so and ends with a fatal error instead of collecting for no one.
TEST_F(FaultMatrix, AggregatorUnresolvable) {
  AgentProcess agent(Args("hx-no-such-host.invalid:9999"), dir_ / "agent.err");
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(Log().find("Ignoring aggregator URI hx-no-such-host.invalid:9999: lookup hx-no-such-host.invalid"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("[FATAL]"), std::string::npos) << Log();
  EXPECT_NE(Log().find("No valid aggregator URIs"), std::string::npos) << Log();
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

// A thousand connections to the sample socket that close at once: each is
// let go (descriptors and threads back where they were), and samples sent
// afterwards still reach the API.
TEST_F(FaultMatrix, AThousandSnifferConnectsAndDisconnects) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  const std::string proc = "/proc/" + std::to_string(agent.pid());
  const size_t fds = EntriesOf(proc + "/fd"), threads = EntriesOf(proc + "/task");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket = dir_ / "run/du-ze-reraror_42";
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  socket.copy(addr.sun_path, socket.size());
  size_t connected = 0;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The accept queue may be full for a moment: try again.
    for (int tries = 0; tries < 100; ++tries) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ++connected;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
  }
  EXPECT_EQ(connected, 1000u);
  EXPECT_TRUE(Eventually([&] { return EntriesOf(proc + "/fd") <= fds + 1 && EntriesOf(proc + "/task") <= threads; }))
      << "descriptors " << fds << " -> " << EntriesOf(proc + "/fd") << ", threads " << threads << " -> "
      << EntriesOf(proc + "/task");
  EXPECT_TRUE(StreamSamples()) << Log();
  ASSERT_TRUE(agent.Alive()) << Log();
  StopCleanly(agent);
}

// Files: a log directory the agent cannot write, a lock directory it cannot
// make or write, and a file that is no socket at the sniffer socket's place
// (the lock file, with the lock and run directories one) end it at once with
// the reason and status 1; only a lock another process holds is status 5. A
// missing lock directory is made.
TEST_F(FaultMatrix, LogAndLockDirectories) {
  // Root writes into any directory whatever its mode bits; no one creates
  // files in sysfs.
  std::string read_only = dir_ / "read-only";
  ASSERT_EQ(::mkdir(read_only.c_str(), 0555), 0);
  if (::geteuid() == 0) read_only = "/sys/kernel";
  std::ofstream(dir_ / "a-file") << "not a directory";
  std::filesystem::create_directories(dir_ / "taken/du-ze-reraror_42");
  const std::string shared = dir_ / "lock-and-run";
  const struct {
    const char* name;
    std::vector<std::string> extra;  // replacing the arguments of the same name
    std::string line;
  } cases[] = {
      // Denied, or a read-only file system where sysfs is mounted so.
      {"log directory read-only", {"--log-type=file", "--log-dir=" + read_only},
       "[FATAL] pid[*] open " + read_only + "/du-ze-reraror_42.log: "},
      {"lock directory cannot be made", {"--lock-dir=" + (dir_ / "a-file/locks")},
       "[FATAL] pid[*] error creating locking directory (" + (dir_ / "a-file/locks") + "): mkdir " +
           (dir_ / "a-file") + ": not a directory"},
      {"lock directory read-only", {"--lock-dir=" + read_only},
       "[FATAL] pid[*] error creating locking directory (" + read_only + "): open " + read_only +
           "/du-ze-reraror_42: permission denied"},
      {"lock file's place taken by a directory", {"--lock-dir=" + (dir_ / "taken")},
       "[FATAL] pid[*] error creating locking directory (" + (dir_ / "taken") + "): open " +
           (dir_ / "taken/du-ze-reraror_42") + ": is a directory"},
      {"socket's place taken by the lock file", {"--lock-dir=" + shared, "--run-dir=" + shared},
       "[FATAL] pid[*] listen unix " + shared + "/du-ze-reraror_42: path exists and is not a socket"},
  };
  auto with = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = Args();
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(args, [&](const std::string& a) { return a.starts_with(name); });
      args.push_back(e);
    }
    return args;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(with(c.extra), dir_ / "agent.err");
    EXPECT_EQ(agent.Wait(), 1);
    const std::string pid_free = std::regex_replace(Log(), std::regex(R"(pid\[\d+\])"), "pid[*]");
    EXPECT_NE(pid_free.find(c.line), std::string::npos) << Log();
  }
  // The lock file at the socket's place is left as it was.
  struct stat st {};
  ASSERT_EQ(::lstat((shared + "/du-ze-reraror_42").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  {
    // A lock held by another process, here this one.
    std::filesystem::create_directory(dir_ / "held");
    const int fd = ::open((dir_ / "held/du-ze-reraror_42").c_str(), O_RDONLY | O_CREAT, 0400);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    AgentProcess agent(with({"--lock-dir=" + (dir_ / "held")}), dir_ / "agent.err");
    EXPECT_EQ(agent.Wait(), 5);
    EXPECT_EQ(Log(), "another instance appears to be running\n");
    ::close(fd);
  }

  AgentProcess agent(with({"--lock-dir=" + (dir_ / "missing/locks")}), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "missing/locks/du-ze-reraror_42"));
  StopCleanly(agent);
}

// The log file moved away (rotation) or deleted while the agent runs: it goes
// on, and after SIGHUP its lines are in a new file of the same name.
TEST_F(FaultMatrix, LogFileMovedOrDeleted) {
  ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0700), 0);
  const std::string live = dir_ / "logs/du-ze-reraror_42.log";
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved");
    std::vector<std::string> args = Args();
    std::erase(args, "--log-type=stderr");
    args.push_back("--log-type=file");
    args.push_back("--log-dir=" + (dir_ / "logs"));
    AgentProcess agent(args, dir_ / "agent.err");
    ASSERT_TRUE(Eventually([&] { return ReadFile(live).find("running on cluster") != std::string::npos; }))
        << ReadFile(live) << Log();
    ASSERT_EQ(deleted ? ::unlink(live.c_str()) : ::rename(live.c_str(), (live + ".1").c_str()), 0);
    EXPECT_TRUE(MoreSamples(2)) << Log();
    agent.Signal(SIGHUP);
    EXPECT_TRUE(MoreSamples(1)) << Log();
    ASSERT_TRUE(agent.Alive());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_NE(ReadFile(live).find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
        << ReadFile(live);
    if (!deleted) {
      EXPECT_EQ(ReadFile(live + ".1").find("exiting on"), std::string::npos);
    }
    ::unlink(live.c_str());
  }
}

// SIGTERM at random points of the start-up (the seed is printed). Either the
// agent had not yet set up its signal handling, and then had done nothing
// (no line written) and dies of the signal; or it stops cleanly within the
// bound. Either way the next agent for the host starts.
TEST_F(FaultMatrix, SigtermAtRandomPointsOfTheStartUp) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> after_ms(0, 1500);
  for (int i = 0; i < 8; ++i) {
    const int ms = i == 0 ? 0 : after_ms(random);
    SCOPED_TRACE("SIGTERM after " + std::to_string(ms) + " ms");
    AgentProcess agent(Args(), dir_ / "agent.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto signalled = Clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    EXPECT_LT(Clock::now() - signalled, kStopBound);
    if (status == -SIGTERM) {
      EXPECT_EQ(Log(), "");
    } else {
      EXPECT_EQ(status, 0) << Log();
      EXPECT_EQ(Count("exiting on terminated"), 1u) << Log();
      EXPECT_NE(Log().find("[extra:clean]"), std::string::npos) << Log();
    }
  }
  ASSERT_TRUE(peers_.SettleSink());
  const auto earlier = NodeSeconds();
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  StopCleanly(agent, "sent", earlier.empty() ? 0 : earlier.rbegin()->first);
}

// Signals: SIGHUP with the log on standard error changes nothing; two
// SIGTERMs in a row give one shutdown and one exit line.
TEST_F(FaultMatrix, Signals) {
  AgentProcess agent(Args(), dir_ / "agent.err");
  ASSERT_TRUE(MoreSamples(1)) << Log();
  agent.Signal(SIGHUP);
  EXPECT_TRUE(MoreSamples(2)) << Log();
  ASSERT_TRUE(agent.Alive()) << Log();
  agent.Signal(SIGTERM);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(Count("exiting on"), 1u) << Log();
  EXPECT_NE(Log().find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << Log();
}

}  // namespace

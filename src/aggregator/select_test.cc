#include "aggregator/select.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "aggregator/fake_client.h"
#include "eventually.h"
#include "log_capture.h"

namespace hx::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Clients for "good:*" URIs record to wire_; any other URI fails to resolve.
  LoopOptions Options() {
    LoopOptions o;
    o.samples = &samples_;
    o.agent_name = "a";
    o.clock = &clock_;
    // Records each client made, so a successful URI appears twice: for the probe and for the loop.
    // The lambda uses the fixture through `this` and must not outlive it.
    o.new_client = [this](std::string_view network,
                          std::string_view uri) -> Result<std::unique_ptr<Client>> {
      tries_.push_back({std::string(uri), clock_.Mono()});
      if (uri.starts_with("good:")) return testing::FakeFactory(wire_, clock_)(network, uri);
      return NewClient(network, uri);
    };
    return o;
  }
  // Lets the selection's retry pauses pass.
  void Tick300msWhileRunning(std::thread& t, const std::atomic<bool>& done) {
    while (!done) {
      // Time moves only while something waits on the clock, so it stands still while the code
      // under test is working.
      if (clock_.Waiters() > 0) clock_.Advance(milliseconds(300));
      std::this_thread::yield();
    }
    t.join();
  }

  // Declared before the check-in table and the log capture, which are built with it, so it is
  // destroyed after them.
  FakeClock clock_;
  BoundedQueue<Sample> samples_{4};
  testing::Wire wire_;
  // Has no lock: read it only after the selection has returned.
  std::vector<std::pair<std::string, MonoTime>> tries_;
  checkin::Table checkins_{clock_};
  hx::testing::LogCapture log_{log::GetLevel(), clock_};
};

TEST_F(SelectTest, ALocalSocketPathIsIgnoredAtOnceAndTheNextURIIsProbed) {
  samples_.Close();  // the loop returns at once
  // Nothing advances the clock here, so the selection has to finish without a single pause.
  SelectAndSend({"/var/run/halvex/za-razororivo/ipc.gob", "good:8034"}, false, Options(),
                checkins_);
  ASSERT_EQ(tries_.size(), 3u);  // the path once; the good URI's probe and then its loop
  EXPECT_EQ(tries_[1].second, tries_[0].second);  // no pause for the path
  ASSERT_FALSE(wire_.sent().empty());
  EXPECT_EQ(wire_.sent()[0].bytes, "");  // the zero-byte probe
  std::string log = log_.Text();
  EXPECT_NE(log.find("Ignoring aggregator URI /var/run/halvex/za-razororivo/ipc.gob: socket type "
                     "not supported by OS\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Using aggregator URI good:8034\n"), std::string::npos) << log;
  EXPECT_EQ(checkins_.Get(kCheckinName), checkin::kExitedOk);
}

TEST_F(SelectTest, TheTextLoopRunsUnlessBinaryIsAsked) {
  for (bool binary : {false, true}) {
    // A fresh queue for each round, as the last round's is closed.
    BoundedQueue<Sample> q(4);
    LoopOptions o = Options();
    o.samples = &q;
    Sample s(1, Ts{100});  // an earlier second: the binary loop sends it at once
    s.Add("x", 1, kGauge);
    ASSERT_TRUE(q.Put(s));
    // Closing before the start is fine: the loop still takes the queued sample, then sees the end
    // and returns.
    q.Close();
    std::atomic<bool> done = false;
    std::thread t([&] {
      SelectAndSend({"good:1"}, binary, o, checkins_);
      done = true;
    });
    Tick300msWhileRunning(t, done);  // the binary loop's start-up pause
    auto sent = wire_.sent();
    ASSERT_FALSE(sent.empty());
    // wire_ keeps both rounds' datagrams, so only the last one tells about this round. The text
    // loop sends "1 x 1 g"; in a binary packet the value and type come before the name, so that
    // text does not occur.
    bool text = sent.back().bytes.find("x 1 g") != std::string::npos;
    EXPECT_EQ(text, !binary);
  }
}

TEST_F(SelectTest, AFailingURIIsRetriedEvery300MsFor4SecondsThenTheProcessEnds) {
  // Tries at 0, 300, ..., 3900 ms and one at 4200 ms, the first at 4 s or
  // later; then the URI is given up, and with it the last hope.
  std::string want = "^";
  // The allowance is checked after a failed try: at 3900 ms it still permits a pause, at 4200 ms
  // no longer. That makes 15 lines.
  for (int ms = 0; ms <= 4200; ms += 300) want += "try " + std::to_string(ms) + "\n";
  want +=
      ".*Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address\n"
      ".*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs\n$";
  // The statement runs in a child process, and `want` is matched against its standard error. Hence
  // the log and the "try" lines both go to descriptor 2; what the child puts in memory is lost to
  // the test.
  EXPECT_EXIT(
      {
        log::SetOutput(std::make_shared<log::LineWriter>(std::make_unique<FdWriter>(2), false,
                                                         clock_));
        LoopOptions o = Options();
        const MonoTime start = clock_.Mono();
        o.new_client = [&](std::string_view network, std::string_view uri) {
          auto ms = std::chrono::duration_cast<milliseconds>(clock_.Mono() - start).count();
          (void)FdWriter(2).Write("try " + std::to_string(ms) + "\n");
          return NewClient(network, uri);
        };
        std::thread([&] {
          // Never ends by itself; the process exit stops it. Waiting for a sleeper before each
          // step keeps the printed times at exact multiples of 300.
          for (;;) {
            clock_.AwaitWaiters(1);
            clock_.Advance(milliseconds(300));
          }
        }).detach();
        SelectAndSend({"127.0.0.1"}, false, o, checkins_);
      },
      ::testing::ExitedWithCode(1), want);
}

// The task's thread ends once the sender is on the loop; the check-in ends
// with the sender, and a failure on the loop goes to the runner's rule.
TEST_F(SelectTest, TheStartingThreadEndsWhileTheSenderRuns) {
  LoopOptions o = Options();
  OneShot drained;
  o.drained = &drained;
  BoundedQueue<std::string> reports(4);
  robust::RunOptions rule = robust::TaskRunner::AgentOptions(1, seconds(1));
  rule.Logger = [&](const std::string& s) { (void)reports.TryPut(s); };
  robust::TaskRunner runner(rule, clock_);
  StartSendToAggregator(runner, {"good:1"}, false, o, checkins_).join();
  EXPECT_NE(checkins_.Get(kCheckinName), checkin::kExitedOk);
  Sample bad(1, Ts{100});
  bad.Add("y", 1, 'q');
  ASSERT_TRUE(samples_.Put(bad));
  Sample s(1, Ts{100});
  s.Add("x", 1, kGauge);
  ASSERT_TRUE(samples_.Put(s));
  samples_.Close();
  drained.Wait();
  std::optional<std::string> report = reports.TryTake();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("[robustly] unimplemented type q\n")) << *report;
  EXPECT_FALSE(reports.TryTake().has_value());
  EXPECT_TRUE(hx::testing::Eventually(
      [&] { return checkins_.Get(kCheckinName) == checkin::kExitedOk; }));
  auto sent = wire_.sent();
  ASSERT_EQ(sent.size(), 2u);  // the probe, then the sample
  EXPECT_EQ(sent[1].bytes, "1 x 1 g\n1 agents.a.metrics_sent.count 1 c\n");
}

TEST(NewClient, NetworksAndAddresses) {
  EXPECT_EQ(NewClient("auto", "/var/run/x.sock").error().message(), kSocketTypeNotSupported);
  EXPECT_EQ(NewClient("unix", "127.0.0.1:1").error().message(), kSocketTypeNotSupported);
  // An unknown network throws instead of giving an error result, unlike a bad address.
  EXPECT_THROW((void)NewClient("tcp", "127.0.0.1:1"), Panic);
  auto missing = NewClient("udp", "localhost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "address localhost: missing port in address");
  // The "invalid" top-level domain is reserved and never resolves.
  auto unknown = NewClient("auto", "nowhere.invalid:8034");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "lookup nowhere.invalid: no such host");
  EXPECT_EQ(unknown.error().kind(), "*net.DNSError");
  // A destination that does not listen still takes a datagram.
  for (const char* ok : {"127.0.0.1:9", "[::1]:9"}) {
    auto c = NewClient("auto", ok);
    ASSERT_TRUE(c.has_value()) << ok << ": " << c.error().message();
    EXPECT_TRUE((*c)->IsPacketOriented());
    // 99 stands for a failed write, which would otherwise look like the expected 0 bytes.
    EXPECT_EQ((*c)->Write("").value_or(99), 0u);
    EXPECT_TRUE((*c)->Close().has_value());
  }
  // An IPv6 literal has no IPv4 address to offer.
  EXPECT_FALSE(NewClient("udp4", "[::1]:9").has_value());
}

// A UDP socket on 127.0.0.1 bound to `port` (0: any); its port.
int BindUdp(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The client's socket is connected: a destination that does not listen
// answers "port unreachable", and a later write says "connection refused".
// The refused write's bytes are sent all the same, so an aggregator that has
// just come back loses nothing to the refusal of an earlier datagram.
TEST(NewClient, ARefusalIsHeardOnALaterWriteAndCostsNoDatagram) {
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  const int port = BindUdp(probe, 0);
  ASSERT_GT(port, 0);
  close(probe);  // nothing listens there now

  auto c = NewClient("auto", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE((*c)->Write("").has_value()) << "the first datagram goes out";
  Result<size_t> refused = 0u;
  for (int i = 0; i < 100 && refused; ++i) {
    usleep(1000);
    refused = (*c)->Write("x");
  }
  ASSERT_FALSE(refused.has_value()) << "never refused";
  EXPECT_TRUE(std::regex_match(refused.error().message(),
                               std::regex("write udp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" +
                                          std::to_string(port) + ": write: connection refused")))
      << refused.error().message();

  // The retried "x" was refused in turn; the aggregator comes back.
  usleep(20000);
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(BindUdp(sink, port), port);
  EXPECT_FALSE((*c)->Write("one").has_value()) << "the refusal of the earlier datagram";
  EXPECT_EQ((*c)->Write("two").value_or(0), 3u);
  std::vector<std::string> got;
  char buf[16];
  for (ssize_t n; (n = recv(sink, buf, sizeof buf, 0)) >= 0;)
    got.emplace_back(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  close(sink);
  EXPECT_TRUE((*c)->Close().has_value());
}

// The datagrams of a WriteEach go in one call. A refusal pending from an
// earlier datagram fails the first one, which is sent again with the rest:
// one failure, nothing lost, two calls.
TEST(NewClient, WriteEachIsOneCallAndARefusalCostsNoDatagram) {
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  const int port = BindUdp(probe, 0);
  ASSERT_GT(port, 0);
  close(probe);

  auto c = NewClient("auto", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const std::string_view x[] = {"x"};
  size_t failed = 0;
  for (int i = 0; i < 100 && failed == 0; ++i) {
    usleep(1000);
    failed = (*c)->WriteEach(x, nullptr);
  }
  ASSERT_EQ(failed, 1u) << "never refused";
  usleep(20000);  // the resent "x" is refused in turn
  int sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(BindUdp(sink, port), port);

  const std::string_view three[] = {"one", "two", "three"};
  WriteFailure first;
  uint64_t before = SendSystemCalls();
  EXPECT_EQ((*c)->WriteEach(three, &first), 1u);
  EXPECT_EQ(SendSystemCalls() - before, 2u);
  EXPECT_EQ(first.index, 0u);
  ASSERT_TRUE(first.error.has_value());
  EXPECT_NE(first.error->message().find(": write: connection refused"), std::string::npos)
      << first.error->message();
  before = SendSystemCalls();
  EXPECT_EQ((*c)->WriteEach(three, &first), 0u);
  EXPECT_EQ(SendSystemCalls() - before, 1u);

  std::vector<std::string> got;
  char buf[16];
  for (ssize_t n; (n = recv(sink, buf, sizeof buf, 0)) >= 0;)
    got.emplace_back(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "one", "two", "three"}));
  close(sink);
}

}  // namespace
}  // namespace hx::aggregator

/*
 * Runs the selection on a fake clock, with fake clients for good URIs and the real client factory
 * for the others, so that their errors are real ones. Tests that need time to pass move the clock
 * from a second thread, and the fatal ending is checked in a child process. The last test calls
 * the real factory directly, with real sockets and name lookup.
 */
#include "aggregator/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aggregator/fake_client.h"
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

}  // namespace
}  // namespace hx::aggregator

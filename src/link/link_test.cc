#include "link/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "link/link_testing.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace hx::link {
namespace {

using std::chrono::milliseconds;
using testing::AwaitBlockedInPoll;
using testing::Events;

// Reads until the connection fails and gives what came and how it ended.
std::string Drain(PipeConn& conn) {
  std::string got;
  char buf[64];
  for (;;) {
    auto r = conn.Read(buf);
    // The bar parts the data from the way the stream ended: a peer that writes "one" and closes
    // gives "one|EOF", while a close on our own side with nothing read gives "|Pipe has been
    // closed."
    if (!r) return got + "|" + r.error().message();
    got.append(buf, *r);
  }
}

// A peer dialing the link on the real clock (the link's listener may still
// be on its way).
std::unique_ptr<PipeConn> Peer(const std::string& path) {
  // DialTimeout tries again every 100 ms while the socket file is missing or refuses, so a test
  // may dial right after opening the link.
  auto c = DialTimeout(ResolvePipeAddr(path).value(), testing::kPatience);
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? std::move(*c) : nullptr;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits. A missing path leaves st zeroed and gives 0, which matches
  // neither 0700 nor 0600.
  return st.st_mode & 07777;
}

class LinkTest : public ::testing::Test {
 protected:
  // Joins in the destructor body, while the clock, table and event lists that the link uses still
  // exist. The join blocks until the link has ended, so a test has to bring its links to an end
  // first.
  ~LinkTest() override {
    for (std::thread& t : threads_) t.join();
  }

  // Runs the link task on a thread the test joins, noting the thread's id.
  Runner TestRunner() {
    return [this](std::function<void()> body) {
      threads_.emplace_back([this, body = std::move(body)] {
        link_tid_ = ::gettid();
        body();
      });
    };
  }
  LinkEnv Env() {
    return {
        .checkins = &table_, .clock = &clock_, .fatal = [this](int code, const std::string& text) {
          // Returns instead of ending the process, so the link goes on to its normal end. Code and
          // text become one string, such as "1 invalid socket path pipe_only".
          fatals_.Add(std::to_string(code) + " " + text);
        }};
  }
  AgentLink Open(const std::string& path, bool active, std::vector<CommFunc> handlers) {
    return ConnectAgents(path, "link", active, TestRunner(), std::move(handlers), Env());
  }
  // Spins until the task thread has stored its id, then waits until that thread is blocked in
  // poll. An exit request raised afterwards has to wake an accept that is already waiting. A
  // failed ASSERT here leaves just this helper, not the calling test.
  void AwaitLinkInAccept() {
    while (link_tid_ == 0) std::this_thread::yield();
    ASSERT_TRUE(AwaitBlockedInPoll(link_tid_));
  }

  // Declared before the log capture and the table because both are built on it; members are
  // destroyed in reverse order.
  FakeClock clock_;
  hx::testing::LogCapture log_{log::kInfo, clock_};
  checkin::Table table_{clock_};
  hx::testing::TempDir dir_{"hx-link"};
  // Neither "run" nor "halvex" exists at first, so a passive link has to create two levels.
  const std::string path_ = dir_ / "run/halvex/du-ze-reraror_123";
  Events events_;
  Events fatals_;
  std::atomic<pid_t> link_tid_{0};
  std::vector<std::thread> threads_;
};

TEST_F(LinkTest, NoHandlersNoLink) {
  AgentLink link = Open(path_, false, {});
  EXPECT_TRUE(link.exitCompleted->Raised());
  EXPECT_TRUE(threads_.empty());
  EXPECT_EQ(table_.Get("link"), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run"));
}

TEST_F(LinkTest, UnusableSetUpIsFatal) {
  std::ofstream(dir_ / "file") << "keep";
  struct Case {
    std::string name;
    bool active;
    std::string fatal;
  } cases[] = {
      {"  Agent?1", true, "1 error resolving address:   Agent?1 invalid socket name"},
      {"---", true, "1 error resolving address: --- invalid socket name"},
      {"pipe_only", false, "1 invalid socket path pipe_only"},
      {"/pipe_at_root", false, "1 invalid socket path /pipe_at_root"},
      {dir_ / "file/run/sock", false,
       "1 error creating run dir: mkdir " + (dir_ / "file") + ": not a directory"},
      {dir_ / "file", false,
       "1 listen unix " + (dir_ / "file") + ": path exists and is not a socket"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    AgentLink link = Open(c.name, c.active, {[](PipeConn&, OneShot&) { return CommFuncExit; }});
    ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience)) << c.name;
    auto fatals = fatals_.All();
    ASSERT_EQ(fatals.size(), ++n);
    EXPECT_EQ(fatals.back(), c.fatal);
    EXPECT_EQ(table_.Get("link"), checkin::kExitedOk);
  }
  std::ifstream in(dir_ / "file");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(LinkTest, PassiveReadsEachConnectionAndEndsOnRequest) {
  AgentLink link = Open(path_, false, {[&](PipeConn& conn, OneShot&) {
                          events_.Add(Drain(conn));
                          return CommFuncRestart;
                        }});
  size_t n = 0;
  for (std::string data : {"one", "two"}) {
    auto peer = Peer(path_);
    ASSERT_TRUE(peer);
    peer->Write(data);
    peer->Close();
    events_.Await(++n);  // before the next connection pre-empts this one
  }
  EXPECT_EQ(events_.All(), (std::vector<std::string>{"one|EOF", "two|EOF"}));
  EXPECT_EQ(table_.Get("link"), checkin::kOk);
  // The run directory was made private, and so was the socket.
  EXPECT_EQ(Mode(dir_ / "run"), 0700u);
  EXPECT_EQ(Mode(dir_ / "run/halvex"), 0700u);
  EXPECT_EQ(Mode(path_), 0600u);

  // Without this wait the request could arrive before the link is back in accept, and the wake-up
  // of a blocked accept would go untested.
  AwaitLinkInAccept();
  link.exitRequest->Raise();
  ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience));
  EXPECT_EQ(table_.Get("link"), checkin::kExitedOk);
  // Closing the listener unlinks the socket file, and that has happened by the time exitCompleted
  // is raised.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(fatals_.All().empty());
}

TEST_F(LinkTest, NewerConnectionPreemptsTheOlder) {
  AgentLink link = Open(path_, false, {[&](PipeConn& conn, OneShot&) {
                          char id[1];
                          if (!conn.Read(id)) return CommFuncRestart;
                          events_.Add(std::string("start ") + id[0]);
                          // Drain runs before Add is called, so the "end" event is recorded once
                          // this connection has failed, not when the handler starts reading.
                          events_.Add(std::string("end ") + id[0] + " " + Drain(conn));
                          return CommFuncRestart;
                        }});
  auto a = Peer(path_);
  ASSERT_TRUE(a);
  a->Write("A");
  // A's handler must have read its byte before B dials; otherwise B could close A first and "start
  // A" would be missing.
  events_.Await(1);
  auto b = Peer(path_);
  ASSERT_TRUE(b);
  b->Write("B");
  // "start B" has to come after "end A", since the handler may not run on B until it has returned
  // from A. The closed text, rather than EOF, shows that the link ended A and not the peer.
  EXPECT_EQ(events_.Await(3),
            (std::vector<std::string>{"start A", "end A |Pipe has been closed.", "start B"}));
  char buf[1];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEof(r.error())) << "the older connection is closed at once";
  link.Close();
  EXPECT_EQ(events_.All().back(), "end B |Pipe has been closed.");
}

TEST_F(LinkTest, ExitCompletesOnlyOnceHandlersHaveReturned) {
  OneShot gate;
  AgentLink link = Open(path_, false, {[&](PipeConn& conn, OneShot& stop) {
                          events_.Add("running");
                          stop.Wait();
                          char buf[1];
                          // The connection is closed on the link's side by now, so this read fails
                          // at once instead of blocking.
                          auto r = conn.Read(buf);
                          events_.Add("stopped " + (r ? "" : r.error().message()));
                          gate.Wait();
                          return CommFuncRestart;
                        }});
  auto peer = Peer(path_);
  ASSERT_TRUE(peer);
  events_.Await(1);
  AwaitLinkInAccept();  // waiting for the peer's next connection
  link.exitRequest->Raise();
  EXPECT_EQ(events_.Await(2).back(), "stopped Pipe has been closed.");
  // The handler is still held at the gate, so completion at this point would mean that the link
  // did not wait for it.
  EXPECT_FALSE(link.exitCompleted->Raised());
  gate.Raise();
  ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience));
}

TEST_F(LinkTest, SecondAgentOnThePathIsRefused) {
  AgentLink first = Open(path_, false, {[&](PipeConn& conn, OneShot&) {
                           std::string got = Drain(conn);
                           // Connections without data arrive too: the bare Peer below, and the
                           // probe by which the second link's Listen finds out that someone is
                           // listening. Both drain to a text such as "|EOF" and are left out.
                           if (got.starts_with("hello")) events_.Add(got);
                           return CommFuncRestart;
                         }});
  ASSERT_TRUE(Peer(path_));  // listening
  AgentLink second = Open(path_, false, {[](PipeConn&, OneShot&) { return CommFuncExit; }});
  ASSERT_TRUE(second.exitCompleted->WaitFor(RealClock(), testing::kPatience));
  EXPECT_EQ(fatals_.All(),
            std::vector<std::string>{"1 listen unix " + path_ + ": address already in use"});

  // The refused link has not unlinked the socket file, so the path still leads to the first link.
  auto peer = Peer(path_);
  ASSERT_TRUE(peer);
  peer->Write("hello");
  peer->Close();
  EXPECT_EQ(events_.Await(1), std::vector<std::string>{"hello|EOF"});
  first.Close();
}

// The other agent's side for an active link: a listener of the test's own.
class ActiveLinkTest : public LinkTest {
 protected:
  // An active link does not make the run directory, so the test does. Listening before the link
  // opens lets its first dial succeed.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "run/halvex");
    listener_ = std::move(Listen(ResolvePipeAddr(path_).value()).value());
  }
  std::unique_ptr<PipeConn> Accept() {
    // Blocks without a time limit until the link dials.
    auto c = listener_->Accept();
    if (!c) ADD_FAILURE() << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<PipeListener> listener_;
};

TEST_F(ActiveLinkTest, OnlyRestartingHandlersRunOnTheNextConnection) {
  AgentLink link = Open(path_, true,
                        {[&](PipeConn& conn, OneShot&) {
                           events_.Add("h0 " + Drain(conn));
                           return CommFuncRestart;
                         },
                         [&](PipeConn&, OneShot&) {
                           events_.Add("h1");
                           return CommFuncDone;
                         }});
  for (std::string data : {"1", "2", "3"}) {
    // From the second round on this returns after the link has dialed again, which it does once h0
    // has returned from the connection before.
    auto conn = Accept();
    ASSERT_TRUE(conn);
    conn->Write(data);
    conn->Close();
  }
  auto events = events_.Await(4);
  // Three runs of h0 and one of h1 make the four events. The handlers have threads of their own,
  // so the place of "h1" is not fixed; it is counted and then removed before the order is
  // compared.
  EXPECT_EQ(std::count(events.begin(), events.end(), "h1"), 1);
  std::erase(events, "h1");
  EXPECT_EQ(events, (std::vector<std::string>{"h0 1|EOF", "h0 2|EOF", "h0 3|EOF"}));
  EXPECT_EQ(table_.Get("link"), checkin::kOk);
  link.Close();
}

TEST_F(ActiveLinkTest, LinkEndsWhenEveryHandlerIsDone) {
  auto done = [](PipeConn&, OneShot&) { return CommFuncDone; };
  AgentLink link = Open(path_, true, {done, done});
  auto conn = Accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience));
  EXPECT_EQ(table_.Get("link"), checkin::kExitedOk);
  char buf[1];
  // The test has neither written nor closed, so the end of the stream comes from the link closing
  // its side.
  auto r = conn->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEof(r.error()));
}

TEST_F(ActiveLinkTest, HandlerExitEndsTheLinkUnderTheOthers) {
  AgentLink link = Open(path_, true,
                        {[&](PipeConn& conn, OneShot&) {
                           char buf[1];
                           conn.Read(buf);
                           return CommFuncExit;
                         },
                         [&](PipeConn& conn, OneShot& stop) {
                           // Waiting before the first read keeps this handler out of the contest
                           // for the byte, and its Drain then finds the connection already closed.
                           stop.Wait();
                           events_.Add("h1 stopped " + Drain(conn));
                           return CommFuncRestart;
                         },
                         // Any other code ends the link as well.
                         [&](PipeConn& conn, OneShot&) {
                           Drain(conn);
                           return CommFuncExitcode{7};
                         }});
  auto conn = Accept();
  ASSERT_TRUE(conn);
  // Two handlers read the one connection: whichever takes the byte, the
  // other then sees the end of the stream, so the first handler returns.
  conn->Write("x");
  conn->Close();
  ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience));
  EXPECT_EQ(events_.All(), std::vector<std::string>{"h1 stopped |Pipe has been closed."});
}

TEST_F(ActiveLinkTest, FailuresAreWarnedOfEvery240th) {
  // Destroying the listener also unlinks the socket file, so each dial finds nothing, sleeps 100
  // ms of fake time, tries once more and times out.
  listener_.reset();  // nobody to dial
  const std::string warning = "[WARN] error dialing connection: Timed out waiting for pipe '" +
                              ResolvePipeAddr(path_)->String() + "' to come available";
  AgentLink link = Open(path_, true, {[](PipeConn&, OneShot&) { return CommFuncRestart; }});
  auto warnings = [&] {
    auto lines = log_.Lines();
    return std::count(lines.begin(), lines.end(), warning);
  };
  for (int failure = 1; failure <= 480; ++failure) {
    clock_.AwaitWaiters(1);  // the dial's wait before its last try
    clock_.Advance(kLinkDialTimeout);
    clock_.AwaitWaiters(1);  // the pause after the failure
    if (failure == 239 || failure == 240 || failure == 479) {
      // Integer division gives the expected count: 239 / 240 is 0, 240 and 479 give 1.
      EXPECT_EQ(warnings(), failure / 240) << "after failure " << failure;
    }
    if (failure == 480) {
      EXPECT_EQ(log_.Lines(), std::vector<std::string>(2, warning));
    }
    // The clock stays put after the last failure, which leaves the link inside its 250 ms pause
    // for the exit request below.
    if (failure < 480) clock_.Advance(kLinkRetryPause);
  }
  EXPECT_EQ(table_.Get("link"), checkin::kError);
  // Asked to end while it pauses: it ends without waiting out the pause.
  link.exitRequest->Raise();
  ASSERT_TRUE(link.exitCompleted->WaitFor(RealClock(), testing::kPatience));
  // The last dial failed, so the final state is kExited, where the tests without a failed dial
  // expect kExitedOk.
  EXPECT_EQ(table_.Get("link"), checkin::kExited);
}

}  // namespace
}  // namespace hx::link

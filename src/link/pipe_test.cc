#include "link/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "link/link_testing.h"
#include "temp_dir.h"

namespace hx::link {
namespace {

using std::chrono::milliseconds;
using testing::AwaitBlockedInPoll;
using testing::kPatience;

PipeAddr Addr(const std::string& path) { return ResolvePipeAddr(path).value(); }

// The async policy forces a thread of its own. Under the default policy the call could be deferred
// until get(), and a test that first waits for it to block would wait for nothing.
template <class F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Bounds the wait in real time, so a call that is never woken fails the test. Returning instead of
// aborting would not help: the destructor of a future made by std::async waits for its call to
// end.
template <class T>
T Get(std::future<T>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::abort();  // the call still refers to this frame
  }
  return f.get();
}

// Reads until `n` bytes have come or reading fails.
std::string ReadN(PipeConn& c, size_t n) {
  // Asks for no more than is still missing, so later bytes stay in the socket for the next read:
  // with n = 100 the first read asks for 64 and, if it gets them, the second for 36. After an
  // error the result is shorter than n, which the caller's comparison shows.
  std::string out;
  char buf[64];
  while (out.size() < n) {
    auto r = c.Read(std::span(buf, std::min(sizeof(buf), n - out.size())));
    if (!r) break;
    out.append(buf, *r);
  }
  return out;
}

// A socket file that nobody listens on any more.
void MakeStaleSocket(const std::string& path) {
  // Closing a bound socket does not remove its file. What stays behind is a socket file that
  // refuses connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

TEST(ResolvePipeAddr, FollowsTheNameRule) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"/var/run/halvex/du-ze-reraror_123", "\\\\.\\pipe\\var_run_halvex_du_ze_reraror_123"},
      {" \t/Run//X.sock \n", "\\\\.\\pipe\\run_x_sock"},
      {"  Agent?1", ""},
      {"---", ""},
      {"   ", ""},
  };
  // Runs of separators become one underscore, those at the ends go, and letters are lowered:
  // "/Run//X.sock" between blanks gives run_x_sock. "---" and blanks leave nothing and are
  // refused, as is a name holding "?".
  for (const Case& c : cases) {
    auto got = ResolvePipeAddr(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "invalid socket name") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->String(), c.want);
      EXPECT_EQ(got->Path(), c.name);  // the socket stays at the name as given
      EXPECT_EQ(got->Network(), "pipe");
    }
  }
}

class PipeTest : public ::testing::Test {
 protected:
  // Declared first because path_ and addr_ are initialised from it, in order of declaration.
  hx::testing::TempDir dir_{"hx-pipe"};
  const std::string path_ = dir_ / "sock";
  const PipeAddr addr_ = Addr(path_);
  FakeClock clock_;
};

TEST_F(PipeTest, CarriesBytesBothWaysAndEndsInEof) {
  auto listener = Listen(addr_, clock_);
  ASSERT_TRUE(listener) << listener.error().message();
  // The client connects before anyone accepts; the first Accept takes it.
  auto client = DialTimeout(addr_, milliseconds(100), clock_);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().message();
  // An accepted connection shows the listener's address, though the client's own socket is bound
  // to no path.
  EXPECT_EQ((*server)->LocalAddr().String(), addr_.String());

  EXPECT_EQ((*client)->Write("hello").value_or(0), 5u);
  EXPECT_EQ(ReadN(**server, 5), "hello");
  EXPECT_EQ((*server)->Write("back").value_or(0), 4u);
  EXPECT_EQ(ReadN(**client, 4), "back");

  // The peer goes away: the end of the stream, for reads and writes alike.
  (*client)->Close();
  char buf[8];
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEof(r.error())) << r.error().message();
  auto w = (*server)->Write("late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsEof(w.error())) << w.error().message();
}

TEST_F(PipeTest, SocketIsBornPrivateWhateverTheMask) {
  // With a mask of 0 the system takes no permission bits away, so the 0600 below can only come
  // from Listen. The second umask call both gives the mask Listen left behind and restores the old
  // one, before an assertion can end the test.
  const mode_t saved = ::umask(0);
  auto listener = Listen(addr_, clock_);
  const mode_t after = ::umask(saved);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(after, 0u) << "the process mask is given back";
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PipeTest, LiveSocketIsNeverTakenOver) {
  auto first = Listen(addr_, clock_);
  ASSERT_TRUE(first);
  struct stat before, after;
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);

  auto second = Listen(addr_, clock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen unix " + path_ + ": address already in use");
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  // The same inode shows that the file was not removed and made again.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The first listener still serves. It sees the probe that found it alive
  // first: a connection that ends at once.
  auto probe = (*first)->Accept();
  ASSERT_TRUE(probe);
  char buf[4];
  auto r = (*probe)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEof(r.error()));
  // A timeout of 0 still allows one try, which is enough when the listener is already up.
  auto client = DialTimeout(addr_, milliseconds(0), clock_);
  ASSERT_TRUE(client);
  auto server = (*first)->Accept();
  ASSERT_TRUE(server);
  (*client)->Write("x");
  EXPECT_EQ(ReadN(**server, 1), "x");
}

TEST_F(PipeTest, StaleSocketIsReplaced) {
  MakeStaleSocket(path_);
  auto listener = Listen(addr_, clock_);
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = DialTimeout(addr_, milliseconds(0), clock_);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server);
  (*client)->Write("x");
  EXPECT_EQ(ReadN(**server, 1), "x");
}

TEST_F(PipeTest, PathThatIsNoSocketIsNeverRemoved) {
  std::ofstream(dir_ / "file") << "keep";
  std::filesystem::create_directory(dir_ / "empty-dir");
  for (const std::string name : {"file", "empty-dir"}) {
    const std::string path = dir_ / name;
    auto listener = Listen(Addr(path), clock_);
    ASSERT_FALSE(listener) << name;
    EXPECT_EQ(listener.error().message(),
              "listen unix " + path + ": path exists and is not a socket");
  }
  std::ifstream in(dir_ / "file");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "empty-dir"));
}

TEST_F(PipeTest, PathTooLongForASocketIsAnInvalidAddress) {
  // The last component alone passes the 108 bytes that sun_path holds on Linux. Resolving the name
  // still succeeds; the length matters only to Listen and DialTimeout.
  const PipeAddr addr = Addr(dir_ / std::string(120, 'p'));
  const std::string want = "Invalid pipe address '" + addr.String() + "'.";
  auto listener = Listen(addr, clock_);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), want);
  EXPECT_FALSE(IsTimeout(listener.error()));
  // Runs on this thread with nobody to advance the clock, so it must fail without waiting to try
  // again.
  auto dialed = DialTimeout(addr, milliseconds(100), clock_);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message(), want);
}

TEST_F(PipeTest, DialTriesAgainWithin100ms) {
  auto dialing = Async([&] { return DialTimeout(addr_, std::chrono::seconds(1), clock_); });
  // Once the dial waits on the clock its first try has failed. Listening earlier could let that
  // first try succeed and leave the retry untested.
  clock_.AwaitWaiters(1);
  auto listener = Listen(addr_, clock_);
  ASSERT_TRUE(listener);
  clock_.Advance(milliseconds(100));
  auto client = Get(dialing);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*listener)->Accept());
}

TEST_F(PipeTest, DialGivesUpAtItsTimeOut) {
  std::ofstream(dir_ / "file") << "x";
  MakeStaleSocket(dir_ / "stale");
  // Nothing there, a socket nobody listens on, a file that is no socket.
  for (const std::string name : {"missing", "stale", "file"}) {
    const PipeAddr addr = Addr(dir_ / name);
    // Tries fall at 0, 100 and 150 ms: the first wait is the full 100 ms, the second is cut to the
    // 50 ms left, and the dial gives up after the last try.
    auto dialing = Async([&] { return DialTimeout(addr, milliseconds(150), clock_); });
    clock_.AwaitWaiters(1);
    clock_.Advance(milliseconds(100));
    clock_.AwaitWaiters(1);  // a second try, then a wait for what is left
    clock_.Advance(milliseconds(50));
    auto got = Get(dialing);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(),
              "Timed out waiting for pipe '" + addr.String() + "' to come available");
    EXPECT_TRUE(IsTimeout(got.error()));
  }
  // Other failures are given at once, without waiting on the clock.
  const std::string under_file = dir_ / "file/sock";
  auto dialing = Async([&] { return DialTimeout(Addr(under_file), milliseconds(150), clock_); });
  auto got = Get(dialing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial unix " + under_file + ": not a directory");
  EXPECT_FALSE(IsTimeout(got.error()));
}

class ConnectedPipeTest : public PipeTest {
 protected:
  void SetUp() override { Connect(clock_); }
  // The old listener has to go before the new Listen call, which would otherwise find a live
  // socket at the path and be refused. Dialling comes before Accept because both run on this
  // thread: the connection waits in the listener's queue, whereas an Accept made first would block
  // for good.
  void Connect(Clock& clock) {
    server_.reset();
    client_.reset();
    listener_.reset();
    listener_ = std::move(Listen(addr_, clock).value());
    client_ = std::move(DialTimeout(addr_, milliseconds(0), clock).value());
    server_ = std::move(listener_->Accept().value());
  }
  std::unique_ptr<PipeListener> listener_;
  std::unique_ptr<PipeConn> client_, server_;
};

TEST_F(ConnectedPipeTest, ReadTimesOutAtItsDeadline) {
  server_->SetReadDeadline(clock_.Mono() + milliseconds(50));
  auto reading = Async([&] {
    char buf[8];
    return server_->Read(buf);
  });
  // Advancing before the read waits would let it start with its deadline already passed, and the
  // wake-up would go untested.
  clock_.AwaitWaiters(1);
  clock_.Advance(milliseconds(50));
  auto got = Get(reading);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Pipe IO timed out waiting for '" + addr_.String() + "'");
  EXPECT_TRUE(IsTimeout(got.error()));

  // The connection is still good, and a deadline that has passed lets what
  // is there be read but waits for nothing.
  server_->SetReadDeadline(clock_.Mono());
  client_->Write("x");
  EXPECT_EQ(ReadN(*server_, 1), "x");
  char buf[8];
  auto none = server_->Read(buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsTimeout(none.error()));
  server_->SetReadDeadline(std::nullopt);
  client_->Write("y");
  EXPECT_EQ(ReadN(*server_, 1), "y");
}

TEST_F(ConnectedPipeTest, WriteTimesOutAtItsDeadline) {
  server_->SetWriteDeadline(clock_.Mono() + milliseconds(50));
  // More than the socket buffers hold, with nobody reading.
  auto writing = Async([&] { return server_->Write(std::string(16 << 20, 'w')); });
  clock_.AwaitWaiters(1);
  clock_.Advance(milliseconds(50));
  auto got = Get(writing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Pipe IO timed out waiting for '" + addr_.String() + "'");
}

TEST_F(ConnectedPipeTest, DeadlinesOnTheSystemClock) {
  // A connection keeps the clock it was made with, so another clock needs new connections.
  Connect(RealClock());
  server_->SetDeadline(RealClock().Mono() + milliseconds(20));
  char buf[8];
  auto got = server_->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsTimeout(got.error())) << got.error().message();
}

TEST_F(ConnectedPipeTest, AcceptIsWokenByClose) {
  // This Accept has no deadline to wait for on the clock, so the test watches its thread instead:
  // the id is published just before the call, and Close comes only once that thread is blocked in
  // poll.
  std::atomic<pid_t> tid{0};
  auto accepting = Async([&] {
    tid = ::gettid();
    return listener_->Accept();
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(AwaitBlockedInPoll(tid));
  EXPECT_TRUE(listener_->Close());
  auto got = Get(accepting);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Pipe has been closed.");
  EXPECT_TRUE(IsPipeClosed(got.error()));
  EXPECT_FALSE(IsTimeout(got.error()));

  EXPECT_TRUE(listener_->Close());  // again: nothing to do
  auto again = listener_->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Pipe has been closed.");
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the socket file goes with the listener";
  // Connections already made live on.
  client_->Write("x");
  EXPECT_EQ(ReadN(*server_, 1), "x");
}

// Closes the reading end itself during the wait, so the read must report the owner's close and not
// an end of stream.
TEST_F(ConnectedPipeTest, ReadIsWokenByClose) {
  std::atomic<pid_t> tid{0};
  auto reading = Async([&] {
    tid = ::gettid();
    char buf[8];
    return server_->Read(buf);
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(AwaitBlockedInPoll(tid));
  server_->Close();
  auto got = Get(reading);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsPipeClosed(got.error())) << got.error().message();

  // Our own close is no end of stream; for the peer it is.
  char buf[8];
  auto peer = client_->Read(buf);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(IsEof(peer.error()));
  auto late = server_->Write("x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsPipeClosed(late.error()));
}

TEST_F(ConnectedPipeTest, ClosingAgainLeavesAReusedDescriptorAlone) {
  server_->Close();
  // The lowest free numbers come back: most likely the server's.
  int fds[2];
  // The system gives out the lowest free descriptor numbers, so the pipe probably takes the one
  // the server just gave up. The second Close and the one in the destructor must then leave that
  // number alone.
  ASSERT_EQ(::pipe(fds), 0);
  server_->Close();
  server_.reset();
  // F_GETFD fails with EBADF on a closed number, and the byte sent through afterwards shows that
  // both ends still belong to this pipe.
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
  ASSERT_EQ(::write(fds[1], "z", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace hx::link

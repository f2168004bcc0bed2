/*
 * Exercises the dialer against loopback sockets and checks the connection's socket options, the
 * text, kind and cause of errors, and the debug log that the fixture captures. Time limits and
 * cancellation are tested on connects that stay pending and on a name lookup that blocks. That
 * lookup is SlowLookup, handed to LookupHost in place of the real one; it waits on a signal shared
 * by the whole file, which the last test raises once its waits are over.
 */
#include "net/plain_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "log_capture.h"
#include "log/log.h"
#include "loopback.h"
#include "net/resolver.h"

namespace hx::net {
namespace {

using namespace std::chrono_literals;

// A loopback TCP socket bound to a free port; listening when asked.
using hx::testing::FullListener;
using hx::testing::LoopbackSocket;

// Captures the log at debug level for the life of the fixture.
class PlainDialerTest : public ::testing::Test {
 protected:
  std::string LogText() { return log_.Text(); }

  hx::testing::LogCapture log_{log::kDebug};
};

int SockOpt(int fd, int level, int name) {
  // If getsockopt fails, -1 comes back, which matches none of the expected values.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST_F(PlainDialerTest, ConnectsWithKeepAliveOfThreeQuartersOfTheTimeout) {
  EXPECT_EQ(KeepAlivePeriod(30s), 22500ms);
  LoopbackSocket server(true);
  // Three quarters of 30 s is 22.5 s and of 10 s is 7.5 s, both cut to whole seconds; 0.75 s would
  // be cut to 0 and is raised to 1.
  const std::pair<std::chrono::nanoseconds, int> cases[] = {{30s, 22}, {10s, 7}, {1s, 1}};
  for (const auto& [timeout, secs] : cases) {
    SCOPED_TRACE(timeout.count());
    PlainDialer dialer(timeout);
    // A literal address and a name that needs resolving must both end in a socket with the same
    // options.
    for (const auto& address : {server.addr(), "localhost:" + std::to_string(server.port())}) {
      auto conn = dialer.Dial("tcp", address);
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(SockOpt(conn->fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(SockOpt(conn->fd(), IPPROTO_TCP, TCP_KEEPIDLE), secs);
      EXPECT_EQ(SockOpt(conn->fd(), IPPROTO_TCP, TCP_KEEPINTVL), secs);
      // The connect runs in non-blocking mode, so this shows that the flag was cleared again.
      EXPECT_EQ(fcntl(conn->fd(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
  // Only failed dials are logged.
  EXPECT_EQ(LogText(), "");
}

TEST_F(PlainDialerTest, RefusedConnectionSaysSoAndIsLogged) {
  LoopbackSocket closed(false);  // bound, not listening: connecting is refused
  PlainDialer dialer;
  auto conn = dialer.Dial("tcp", closed.addr());
  ASSERT_FALSE(conn);
  const Error& err = conn.error();
  // Each layer adds its part: OpError the network and address, SyscallError the name of the call,
  // and the errno its text.
  const std::string message = "dial tcp " + closed.addr() + ": connect: connection refused";
  EXPECT_EQ(err.message(), message);
  EXPECT_EQ(err.kind(), "*net.OpError");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->kind(), "*os.SyscallError");
  EXPECT_EQ(err.cause()->message(), "connect: connection refused");
  EXPECT_EQ(err.cause()->code(), ECONNREFUSED);
  EXPECT_NE(LogText().find("[DEBUG]"), std::string::npos);
  // "false" because the dial had no deadline or signal, so PlainDialer passed no context; 30s is
  // its default time-out and 0s the read/write time-out.
  EXPECT_NE(LogText().find("] Dial(false, tcp, " + closed.addr() + ", 30s, 0s) failed: " + message +
                           "\n"),
            std::string::npos)
      << LogText();

  OneShot cancel;
  // The signal is never raised. Its presence alone makes the log say "true", and the refusal must
  // still come through unchanged.
  DialContext ctx{.cancel = &cancel};
  auto with_cancel = Dial(&ctx, "tcp4", closed.addr(), 1500ms, 0s);
  ASSERT_FALSE(with_cancel);
  EXPECT_NE(LogText().find("Dial(true, tcp4, " + closed.addr() + ", 1.5s, 0s) failed: dial tcp4 " +
                           closed.addr() + ": connect: connection refused"),
            std::string::npos)
      << LogText();
}

TEST_F(PlainDialerTest, Failures) {
  struct Case {
    std::string network, address, message, cause_kind;
  };
  // All of these fail before a connect is tried, so the messages name the network but no address
  // after it. The network is checked first, which is why "udp" is refused although its address is
  // well formed.
  const Case cases[] = {
      {"tcp", "nosuch.invalid:80", "dial tcp: lookup nosuch.invalid: no such host",
       "*net.DNSError"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address",
       "*net.AddrError"},
      {"tcp", "127.0.0.1:nosuchservice", "dial tcp: lookup tcp/nosuchservice: unknown port",
       "*net.DNSError"},
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp", "net.UnknownNetworkError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = Dial(nullptr, c.network, c.address, 30s, 0s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.message);
    EXPECT_EQ(conn.error().kind(), "*net.OpError");
    ASSERT_NE(conn.error().cause(), nullptr);
    EXPECT_EQ(conn.error().cause()->kind(), c.cause_kind);
    // The log quotes the address as given, even where the error leaves it out.
    EXPECT_NE(LogText().find("Dial(false, " + c.network + ", " + c.address +
                             ", 30s, 0s) failed: " + c.message + "\n"),
              std::string::npos);
  }
}

TEST_F(PlainDialerTest, RaisedCancellationStopsTheDial) {
  // The server is listening, so the dial would succeed if the raised signal were not noticed.
  LoopbackSocket server(true);
  OneShot cancel;
  cancel.Raise();
  DialContext ctx{.cancel = &cancel};
  auto conn = Dial(&ctx, "tcp", server.addr(), 30s, 0s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + server.addr() + ": operation was canceled");
}

TEST_F(PlainDialerTest, PendingConnectEndsAtTheTimeoutOrWhenCancelled) {
  FullListener server;
  // With one address to try, the whole 200 ms goes to it, less what the lookup took.
  auto timed_out = Dial(nullptr, "tcp", server.addr(), 200ms, 0s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "dial tcp " + server.addr() + ": i/o timeout");
  EXPECT_EQ(timed_out.error().cause()->kind(), "*poll.DeadlineExceededError");

  OneShot cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Raise();
  });
  DialContext ctx{.cancel = &cancel};
  // A zero time-out and a context without a deadline leave no time limit, so only the signal can
  // end this dial. It is raised after about 50 ms and noticed at the next check, which comes at
  // most about 20 ms later.
  auto cancelled = Dial(&ctx, "tcp", server.addr(), 0s, 0s);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  raiser.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "dial tcp " + server.addr() + ": operation was canceled");

  // The caller's deadline cuts a 30 s connect time-out short.
  DialContext soon{.deadline = std::chrono::steady_clock::now() + 100ms};
  auto overdue = PlainDialer().Dial("tcp", server.addr(), soon);
  ASSERT_FALSE(overdue);
  EXPECT_EQ(overdue.error().message(), "dial tcp " + server.addr() + ": i/o timeout");
}

// A lookup that never answers within the test, standing in for a slow name
// service; the lookup thread outlives the caller, who stopped waiting.
OneShot slow_lookup_release;
int SlowLookup(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  // Numeric hosts go to the real getaddrinfo, which parses them without asking a name service.
  // Other hosts block until the release signal and are then reported as unknown.
  if (hints->ai_flags & AI_NUMERICHOST) return getaddrinfo(host, service, hints, res);
  slow_lookup_release.Wait();
  return EAI_NONAME;
}

TEST_F(PlainDialerTest, NameLookupEndsAtTheDeadlineOrWhenCancelled) {
  // Used twice: here it runs out during the wait, and the literal lookup below gets it when it has
  // already passed.
  DialContext soon{.deadline = std::chrono::steady_clock::now() + 100ms};
  auto timed_out = LookupHost("slow.example", "80", AF_UNSPEC, soon, &SlowLookup);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "lookup slow.example: i/o timeout");
  EXPECT_EQ(timed_out.error().kind(), "*net.DNSError");

  OneShot cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Raise();
  });
  DialContext ctx{.cancel = &cancel};
  auto cancelled = LookupHost("slow.example", "80", AF_UNSPEC, ctx, &SlowLookup);
  // Joined before the assertion for the same reason as in the pending connect test.
  raiser.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "lookup slow.example: operation was canceled");
  // Raised any earlier, it would let SlowLookup answer, and the two waits above could end with an
  // unknown host instead of the time-out or the cancellation.
  slow_lookup_release.Raise();  // the abandoned lookups finish and free themselves

  // Literal addresses and answered lookups come back as they are.
  auto literal = LookupHost("127.0.0.1", "80", AF_UNSPEC, soon, &SlowLookup);
  // The deadline in `soon` has passed by now, so this also shows that a literal address is
  // answered regardless of it.
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(literal->get()->ai_family, AF_INET);
  // No lookup function is given here, so the default one resolves the name.
  auto local = LookupHost("localhost", "80", AF_INET, DialContext{});
  ASSERT_TRUE(local) << local.error().message();
}

}  // namespace
}  // namespace hx::net

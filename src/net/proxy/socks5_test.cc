/*
 * Tests Socks5 against two sorts of proxy: a Python peer that plays one script per connection and
 * records what it was sent, and a microsocks process that tunnels to an echo server in this
 * process. Most tests pass a RecordingDialer as the forward dialer, to see how often the proxy was
 * dialled and whether its descriptor was closed after a failure. In the table tests with scripts,
 * case i must open exactly one connection, or the later cases would meet the wrong script.
 */
#include "net/proxy/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/plain_dialer.h"
#include "peer_process.h"

namespace hx::net::proxy {
namespace {

using namespace std::chrono_literals;
using hx::testing::PeerProcess;

// The plain dialer, remembering the descriptor of the last connection it opened.
class RecordingDialer final : public Dialer {
 public:
  using Dialer::Dial;
  Result<Conn> Dial(std::string_view network, std::string_view address,
                    const DialContext& ctx) override {
    // Counted before the attempt, so a failed dial counts too.
    ++dials;
    auto conn = plain_.Dial(network, address, ctx);
    // The -1 of a failed dial reads as closed in IsOpen.
    last_fd = conn ? conn->fd() : -1;
    return conn;
  }
  int dials = 0;
  int last_fd = -1;

 private:
  PlainDialer plain_{5s};
};

// fcntl fails on a descriptor that is not open. Ask right after the dial: once the process opens
// something else, the number may be in use again.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string Hex(std::string_view bytes) {
  std::string out;
  // As an unsigned char each byte is formatted as a number from 0 to 255, so "pw" gives 7077 and
  // high bytes do not turn negative.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Sends `text` through the connection and reads it back.
std::string EchoThrough(const Conn& conn, std::string_view text) {
  if (send(conn.fd(), text.data(), text.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(text.size())) {
    // Failures come back as text, so the caller's EXPECT_EQ prints them in place of the echo.
    return "send failed";
  }
  std::string got(text.size(), '\0');
  size_t n = 0;
  // TCP may return the echo in pieces, so read on until the full length is there.
  while (n < got.size()) {
    pollfd p{conn.fd(), POLLIN, 0};
    // A tunnel that has gone quiet fails the test after 5 s instead of hanging it.
    if (poll(&p, 1, 5000) != 1) return "no answer";
    ssize_t r = recv(conn.fd(), got.data() + n, got.size() - n, 0);
    if (r <= 0) return "closed";
    n += static_cast<size_t>(r);
  }
  return got;
}

// The scripted SOCKS5 peer; connection i follows scripts[i] ("method=2,reply=5").
class ScriptedProxy {
 public:
  // The process id and the counter give each proxy its own record file, also when several test
  // processes share the temporary directory.
  explicit ScriptedProxy(const std::vector<std::string>& scripts)
      : record_(::testing::TempDir() + "socks_record_" + std::to_string(getpid()) + "_" +
                std::to_string(counter_++)),
        peer_(Command(record_, scripts)) {}
  ~ScriptedProxy() { std::remove(record_.c_str()); }
  bool ready() const { return peer_.port() > 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  // Everything the client sent on the last connection, before the last reply, in hex.
  std::string sent() const { return hx::testing::ReadFile(record_); }

 private:
  // Static, as it runs while the object is still being built. An empty script still gets its own
  // "--conn", which keeps the numbering in step with the cases.
  static std::vector<std::string> Command(const std::string& record,
                                          const std::vector<std::string>& scripts) {
    std::vector<std::string> cmd = {
        "python3", hx::testing::SourceDir() + "/tools/peers/socks_script.py", "--record", record};
    for (const auto& script : scripts) {
      cmd.push_back("--conn");
      cmd.push_back(script);
    }
    return cmd;
  }
  static inline std::atomic<int> counter_ = 0;
  // Must stay above peer_: members are built in the order of declaration, and the command line of
  // peer_ contains this path.
  std::string record_;
  PeerProcess peer_;
};

// Compares the client's bytes, all messages joined, with the expected hex, then sends a text
// through the tunnel to see that it is usable.
TEST(Socks5Scripted, WhatTheClientSends) {
  struct Case {
    std::string name;
    std::optional<Auth> auth;
    std::string script;
    std::string dest;
    std::string sent;  // hex
  };
  // One byte more than a length byte can express.
  const std::string long_user(256, 'a');
  const Case cases[] = {
      {"no credentials, IPv4", std::nullopt, "atyp=1", "127.0.0.1:80",
       "050100"
       "050100017f0000010050"},
      {"empty password still authenticates", Auth{"u", ""}, "method=2,atyp=3", "echo.example:7",
       "05020002"
       "01017500"
       "050100030c" +
           Hex("echo.example") + "0007"},
      {"user and password, IPv6", Auth{"user", "pw"}, "method=2,atyp=4", "[::1]:443",
       "05020002"
       "0104" +
           Hex("user") + "02" + Hex("pw") + "05010004" +
           "00000000000000000000000000000001"
           "01bb"},
      {"a 256-byte user offers no authentication", Auth{long_user, "x"}, "",
       "[::ffff:1.2.3.4]:8080",
       "050100"
       "05010001010203041f90"},
      {"password too long offers no authentication", Auth{"u", std::string(256, 'p')}, "",
       "1.2.3.4:1",
       "050100"
       "05010001010203040001"},
      {"offered but not chosen", Auth{"u", "p"}, "method=0", "h.example:65535",
       "05020002"
       "05010003"
       "09" +
           Hex("h.example") + "ffff"},
  };
  std::vector<std::string> scripts;
  for (const auto& c : cases) scripts.push_back(c.script);
  ScriptedProxy proxy(scripts);
  ASSERT_TRUE(proxy.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5 socks(proxy.addr(), c.auth ? &*c.auth : nullptr, std::make_shared<RecordingDialer>());
    auto conn = socks.Dial("tcp", c.dest);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(proxy.sent(), c.sent);
    // The bound address was read whole: the tunnel carries exactly what is sent.
    EXPECT_EQ(EchoThrough(*conn, "ping"), "ping");
  }
}

// Covers rejections in the greeting, the password step and the connect reply, and destinations
// that the client itself refuses. Each must give the exact message, a single dial and a closed
// descriptor.
TEST(Socks5Scripted, FailuresCloseTheProxyConnection) {
  struct Case {
    std::string script;
    std::optional<Auth> auth;
    std::string dest;
    std::string error;  // "{}" stands for the proxy's address
  };
  const std::string long_name(256, 'n');
  // Replies 8 and 9 sit on either side of the end of the text table. A bad port fails before any
  // byte is sent, while the overlong name fails only after the greeting, when the connect request
  // is built. The destination "h" shows the address parser's error coming through without a
  // "proxy:" prefix.
  const Case cases[] = {
      {"method=255", std::nullopt, "h:80", "proxy: SOCKS5 proxy at {} requires authentication"},
      {"version=4", std::nullopt, "h:80", "proxy: SOCKS5 proxy at {} has unexpected version 4"},
      {"method=2,auth=1", Auth{"u", "p"}, "h:80",
       "proxy: SOCKS5 proxy at {} rejected username/password"},
      {"method=2", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} chose authentication method 2, which was not offered"},
      {"method=1", Auth{"u", "p"}, "h:80",
       "proxy: SOCKS5 proxy at {} chose authentication method 1, which was not offered"},
      {"reply=1", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} failed to connect: general failure"},
      {"reply=5", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} failed to connect: connection refused"},
      {"reply=8", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} failed to connect: address type not supported"},
      {"reply=9", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} failed to connect: unknown error"},
      {"reply=12", std::nullopt, "h:80",
       "proxy: SOCKS5 proxy at {} failed to connect: unknown error"},
      {"atyp=7", std::nullopt, "h:80", "proxy: got unknown address type 7 from SOCKS5 proxy at {}"},
      {"", std::nullopt, "h:0", "proxy: port number out of range: 0"},
      {"", std::nullopt, "h:65536", "proxy: port number out of range: 65536"},
      {"", std::nullopt, "h:-1", "proxy: port number out of range: -1"},
      {"", std::nullopt, "h:http", "proxy: failed to parse port number: http"},
      {"", std::nullopt, "h", "address h: missing port in address"},
      {"", std::nullopt, long_name + ":80", "proxy: destination hostname too long: " + long_name},
  };
  std::vector<std::string> scripts;
  for (const auto& c : cases) scripts.push_back(c.script);
  ScriptedProxy proxy(scripts);
  ASSERT_TRUE(proxy.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh dialer for each case, so that its count starts at 0.
    auto forward = std::make_shared<RecordingDialer>();
    Socks5 socks(proxy.addr(), c.auth ? &*c.auth : nullptr, forward);
    auto conn = socks.Dial("tcp", c.dest);
    ASSERT_FALSE(conn);
    std::string expected = c.error;
    // Messages about the destination hold no "{}" and are compared as they stand.
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, proxy.addr());
    EXPECT_EQ(conn.error().message(), expected);
    // Holds for the bad destinations too, because Handshake parses the address after the proxy has
    // been dialled.
    ASSERT_EQ(forward->dials, 1);
    EXPECT_FALSE(IsOpen(forward->last_fd));
  }
}

// The proxy accepts the connection but does not answer, so the read of the greeting reply runs
// into the 200 ms limit.
TEST(Socks5Scripted, SilentProxyTimesOut) {
  ScriptedProxy proxy({"silent=1"});
  ASSERT_TRUE(proxy.ready());
  auto forward = std::make_shared<RecordingDialer>();
  Socks5 socks(proxy.addr(), nullptr, forward, 200ms);
  auto conn = socks.Dial("tcp", "h:80");
  ASSERT_FALSE(conn);
  const std::string& m = conn.error().message();
  // The client's own port is picked by the system, so the message is checked on both sides of it.
  EXPECT_TRUE(m.starts_with("proxy: failed to read greeting from SOCKS5 proxy at " + proxy.addr() +
                            ": read tcp 127.0.0.1:"))
      << m;
  EXPECT_TRUE(m.ends_with("->" + proxy.addr() + ": i/o timeout")) << m;
  EXPECT_FALSE(IsOpen(forward->last_fd));
}

TEST(Socks5, RefusesOtherNetworksWithoutDialling) {
  auto forward = std::make_shared<RecordingDialer>();
  Socks5 socks("127.0.0.1:1", nullptr, forward);
  for (const char* network : {"udp", "unix", "ip"}) {
    auto conn = socks.Dial(network, "example.com:53");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              std::string("proxy: no support for SOCKS5 proxy connections of type ") + network);
  }
  // Checked before the next dial, which does reach the forward dialer and would raise the count.
  EXPECT_EQ(forward->dials, 0);
  // An unreachable proxy: the forward dialer's error as it is.
  auto conn = socks.Dial("tcp", "example.com:80");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  // The kind has to survive as well as the text, which shows that Dial returns the error itself
  // and not a new one with the same words.
  EXPECT_EQ(conn.error().kind(), "*net.OpError");
}

// A loopback TCP echo server, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below finds out which one it gave.
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, after the socket listens. By then mu_, conns_ and workers_, declared
    // below acceptor_, have been built, so AcceptLoop can use them.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoServer() {
    // On Linux this wakes the blocked accept4 with an error, which ends AcceptLoop.
    shutdown(listen_fd_, SHUT_RDWR);
    // Joined first, so that conns_ and workers_ can no longer grow while they are walked below.
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      // Makes the recv of each worker return, so the joins below come to an end even if a client
      // is still connected.
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    // Closed only after the joins, so a descriptor number cannot be reused while a worker still
    // reads from it.
    for (int fd : conns_) close(fd);
    close(listen_fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      // The worker takes its descriptor by value and touches no member, so it needs no lock. It
      // leaves the closing to the destructor.
      workers_.emplace_back([fd] {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
          send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      });
    }
  }
  int listen_fd_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Lets the kernel pick a port and releases it, so that another process can bind it. The number is
// not reserved after that, so pass it on at once.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Debian's microsocks on a free loopback port, optionally demanding a user.
class Microsocks {
 public:
  explicit Microsocks(const std::optional<Auth>& auth)
      : port_(FreePort()), peer_(Command(port_, auth)) {
    // microsocks says nothing when it is ready: wait until it accepts.
    PlainDialer probe(1s);
    // Up to 250 pauses of 20 ms, so about 5 s plus the time of the dials. The connection of a
    // successful probe is dropped at once. If the proxy never accepts, the constructor still
    // returns, and the test's own dial fails.
    for (int i = 0; i < 250 && !probe.Dial("tcp", addr()); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::vector<std::string> Command(int port, const std::optional<Auth>& auth) {
    // With exec the shell turns into microsocks, so the process that was started is the proxy
    // itself and not its parent.
    std::string cmd = fmt::format("echo PORT {0}; exec microsocks -i 127.0.0.1 -p {0}", port);
    // The values stand in single quotes in a shell command, so they must not contain a single
    // quote.
    if (auth) cmd += fmt::format(" -u '{}' -P '{}'", auth->User, auth->Password);
    return {"sh", "-c", cmd};
  }
  // Must stay above peer_, whose command line is made from this port.
  int port_;
  PeerProcess peer_;
};

// The same exchange with a real proxy, one open and one that demands a user.
TEST(Socks5Microsocks, TunnelsWithAndWithoutCredentials) {
  EchoServer echo;
  Microsocks open_proxy(std::nullopt);
  Microsocks locked_proxy(Auth{"alice", "s3cret"});
  struct Case {
    std::string name;
    const Microsocks& proxy;
    std::optional<Auth> auth;
    std::string dest;
    std::string error;  // "" when the tunnel works; "{}" stands for the proxy's address
  };
  // With "bob" both methods are offered and the open proxy picks no authentication, so his
  // password is not sent. The locked proxy fails at two different steps: a wrong password is
  // rejected in the password step, while a client without credentials is already turned away in
  // the greeting.
  const Case cases[] = {
      {"open proxy", open_proxy, std::nullopt, echo.addr(), ""},
      {"open proxy ignores offered credentials", open_proxy, Auth{"bob", "x"}, echo.addr(), ""},
      {"right credentials", locked_proxy, Auth{"alice", "s3cret"}, echo.addr(), ""},
      {"wrong password", locked_proxy, Auth{"alice", "wrong"}, echo.addr(),
       "proxy: SOCKS5 proxy at {} rejected username/password"},
      {"no credentials", locked_proxy, std::nullopt, echo.addr(),
       "proxy: SOCKS5 proxy at {} requires authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = std::make_shared<RecordingDialer>();
    Socks5 socks(c.proxy.addr(), c.auth ? &*c.auth : nullptr, forward);
    auto conn = socks.Dial("tcp", c.dest);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(EchoThrough(*conn, "hello through the tunnel"), "hello through the tunnel");
    } else {
      ASSERT_FALSE(conn);
      std::string expected = c.error;
      // Each non-empty error in this table holds "{}"; without it, find would give npos and
      // replace would throw.
      expected.replace(expected.find("{}"), 2, c.proxy.addr());
      EXPECT_EQ(conn.error().message(), expected);
      EXPECT_FALSE(IsOpen(forward->last_fd));
    }
  }
}

// The proxy demands a user, so the echo works only if the credentials in the URL made it through
// ParseURL and FromURL into the dialer.
TEST(Socks5Microsocks, ThroughAProxyURL) {
  EchoServer echo;
  Microsocks proxy(Auth{"alice", "s3cret"});
  auto url = ParseURL("socks5://alice:s3cret@" + proxy.addr());
  ASSERT_TRUE(url);
  auto dialer = FromURL(&*url, std::make_shared<RecordingDialer>());
  ASSERT_TRUE(dialer) << dialer.error().message();
  auto conn = (*dialer)->Dial("tcp", echo.addr());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(EchoThrough(*conn, "ping"), "ping");
}

}  // namespace
}  // namespace hx::net::proxy

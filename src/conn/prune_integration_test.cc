// Pruning and the error throttle after real failed requests through the
// process's HTTP transport: a name that does not resolve, and loopback ports
// nobody listens on.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log_capture.h"
#include "conn/conn_log.h"
#include "conn/variations.h"
#include "net/address.h"
#include "net/http.h"
#include "peer_process.h"

namespace hx::conn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A loopback port that is closed right now.
std::string ClosedPort() {
  return std::to_string(hx::testing::FreePort());
}

// Tries list[0] the way the driver does, and gives the transport's error.
Error FailedRequest(const Creds& c) {
  // A transport for this one request, so no connection kept from an earlier one can change the
  // outcome.
  net::Transport transport(net::TransportSettings{});
  Result<net::Response> r = transport.RoundTrip(
      {.url = "http://" + net::JoinHostPort(Get(c, "host"), Get(c, "port")) + "/",
       .timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(r.has_value());
  // If something did answer, the caller still gets an error, but one that its checks on kind or
  // message reject.
  return r ? Error("unexpected answer") : r.error();
}

// Pruned variations stay in the list as empty maps, so the indexes of the others do not shift;
// they are skipped here. An empty user leaves a trailing space, as in "localhost 9200 ".
std::vector<std::string> Remaining(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const Creds& c : list) {
    if (!c.empty()) out.push_back(Get(c, "host") + " " + Get(c, "port") + " " + Get(c, "user"));
  }
  return out;
}

// The top-level name "invalid" is reserved and never resolves, so the lookup fails on any network.
TEST(PruneAfterRealFailure, UnresolvedNameDropsTheHost) {
  hx::testing::LogCapture log(log::kDebug);
  const Creds c = {{"host", "nowhere.invalid"}, {"port", "9200"}};
  std::vector<Creds> list =
      PrioritizedEndpointVariations(c, "127.0.0.1:9201", {"", "elastic"}, {""});
  ASSERT_EQ(Get(list[0], "host"), "nowhere.invalid");

  const Error err = FailedRequest(list[0]);
  EXPECT_EQ(err.kind(), "*url.Error");
  // Has to stop the test when a link is missing, because the next lines dereference both causes.
  ASSERT_TRUE(err.cause() && err.cause()->cause());
  EXPECT_EQ(err.cause()->kind(), "*net.OpError");
  EXPECT_EQ(err.cause()->cause()->kind(), "*net.DNSError");

  // Index 0 is the variation that failed. It stays in the list; the later ones for the same host
  // go, whatever their port or user, since the name would not resolve for them either.
  PruneEndpoints(list, 0, err);
  EXPECT_EQ(Remaining(list),
            (std::vector<std::string>{
                "nowhere.invalid 9200 ", "localhost 9200 ", "localhost 9201 ",
                "localhost 9200 elastic", "localhost 9201 elastic", "127.0.0.1 9200 ",
                "127.0.0.1 9201 ", "127.0.0.1 9200 elastic", "127.0.0.1 9201 elastic", "::1 9200 ",
                "::1 9201 ", "::1 9200 elastic", "::1 9201 elastic"}));
  EXPECT_THAT(log.Lines(), Contains("[DEBUG] DNS error trying to connect to nowhere.invalid"));
}

TEST(PruneAfterRealFailure, RefusedConnectionDropsOnlyThatHostAndPort) {
  hx::testing::LogCapture log(log::kDebug);
  const std::string port = ClosedPort();
  const Creds c = {{"host", "127.0.0.1"}, {"port", port}};
  std::vector<Creds> list =
      PrioritizedEndpointVariations(c, "127.0.0.1:9201", {"", "elastic"}, {""});
  const std::vector<std::string> before = Remaining(list);
  // The request below uses list[0], so the closed port has to come first for the refusal to be
  // about it.
  ASSERT_EQ(before[0], "127.0.0.1 " + port + " ");

  const Error err = FailedRequest(list[0]);
  EXPECT_EQ(err.kind(), "*url.Error");
  EXPECT_THAT(err.message(), HasSubstr("connection refused"));
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.cause()->kind(), "*net.OpError");

  PruneEndpoints(list, 0, err);
  std::vector<std::string> want = before;
  // A refusal concerns the host and port, so another user there cannot help: "elastic" on the
  // closed port goes, while the failed entry itself and port 9201 stay.
  std::erase(want, "127.0.0.1 " + port + " elastic");
  EXPECT_EQ(Remaining(list), want);
  // Shows that the erase removed exactly one entry; had it matched nothing, the comparison above
  // would have passed with no pruning at all.
  EXPECT_EQ(want.size(), before.size() - 1);
  EXPECT_THAT(log.Lines(),
              Contains("[DEBUG] Connection refused trying to connect to 127.0.0.1:" + port));
}

// Refused connections to two endpoints fail with the same system error, but
// are two errors to the throttle.
TEST(ThrottleAfterRealFailure, TwoRefusedEndpointsAreTwoErrors) {
  hx::testing::LogCapture log;
  FakeClock clock;
  // The fake clock is never moved, so the ten minutes do not pass and a repeated error stays
  // suppressed.
  currentError ce = ErrLogger("", std::chrono::minutes(10), true, clock);
  const std::string port_a = ClosedPort();
  // Two calls may give the same port, so it is drawn again until they differ; with equal ports the
  // two messages would be the same.
  std::string port_b = ClosedPort();
  while (port_b == port_a) port_b = ClosedPort();
  const Error a = FailedRequest({{"host", "127.0.0.1"}, {"port", port_a}});
  const Error b = FailedRequest({{"host", "127.0.0.1"}, {"port", port_b}});
  ASSERT_THAT(a.message(), HasSubstr("connection refused"));
  ASSERT_THAT(b.message(), HasSubstr("connection refused"));
  ASSERT_NE(a.message(), b.message());
  // Update returns true when it logs: `a` is new, then a repeat, and `b` is new again because its
  // message names another port.
  EXPECT_TRUE(ce.Update(a));
  EXPECT_FALSE(ce.Update(a));
  EXPECT_TRUE(ce.Update(b));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[WARN] " + a.message(), "[WARN] " + b.message()}));
}

}  // namespace
}  // namespace hx::conn

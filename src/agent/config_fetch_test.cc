// The start-up's configuration fetch and its retrying: which failures are
// retried, the waits on a fake clock, the limit, a stop.
#include "agent/config_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log_capture.h"

namespace hx::agent {
namespace {

using namespace std::chrono_literals;

// Sets both the response and, when `error` is not empty, the error. With a response present
// Mendable decides on the status alone and never walks the error chain, so the messages in the
// table below don't affect these verdicts.
api::Reply Answer(int status, std::string error = "") {
  api::Reply r;
  r.response = api::ApiResponse{status, std::to_string(status) + " X", "HTTP/1.1", {}};
  if (!error.empty()) r.error = Error(error);
  return r;
}

// A transport failure as the client gives it: the request's error wrapping
// `cause`.
api::Reply NoAnswer(Error cause) {
  // The empty response sends Mendable down the chain of causes. The outer kind "*url.Error"
  // matches none of its rules, so the verdict has to come from `cause` or something deeper.
  return api::Reply{std::nullopt, Error::Wrap("Get \"http://api/v2/x\": " + cause.message(), cause, "*url.Error")};
}

// Builds three layers as a failed dial gives them: the net error, the system call's error, then
// the bare errno. The text stays "connect: e" whatever `err` is, so only the code can tell
// ECONNREFUSED from EACCES. The outermost layer is no match because its message doesn't start with
// "tls: handshake failure:".
Error Syscall(int err) {
  Error errno_error("e", "syscall.Errno", err);
  return Error::Wrap("dial tcp 127.0.0.1:1: connect: e",
                     Error("connect: e", "*os.SyscallError", err, std::make_shared<const Error>(errno_error)),
                     "*net.OpError");
}

// Several rows come in pairs that share a kind and differ only in message or code, such as the two
// "*http.httpError" rows and the three "*net.DNSError" rows. They pin the text matching in
// MendableError, so a change to the wording of those errors must be made in both places.
TEST(ConfigFetch, WhichFailuresAreRetried) {
  const struct {
    const char* name;
    api::Reply reply;
    bool mendable;
  } cases[] = {
      {"503", Answer(503, "HTTP Status Code: 503"), true},
      {"500", Answer(500, "HTTP Status Code: 500"), true},
      {"502 with a body that does not read", Answer(502, "HTTP Status Code: 502"), true},
      {"429", Answer(429, "HTTP Status Code: 429"), true},
      {"401", Answer(401, "HTTP Status Code: 401"), false},
      {"403", Answer(403, "HTTP Status Code: 403"), false},
      {"404", Answer(404, "HTTP Status Code: 404"), false},
      {"400", Answer(400, "HTTP Status Code: 400"), false},
      {"a redirect", Answer(301, "get: api-client does not follow HTTP redirects"), false},
      {"200 with a body that is not a configuration", Answer(200, "json: cannot unmarshal"), false},
      {"connection refused", NoAnswer(Syscall(ECONNREFUSED)), true},
      {"connection reset", NoAnswer(Syscall(ECONNRESET)), true},
      {"dial time-out", NoAnswer(Syscall(ETIMEDOUT)), true},
      {"network unreachable", NoAnswer(Syscall(ENETUNREACH)), true},
      {"permission denied to connect", NoAnswer(Syscall(EACCES)), false},
      {"reset while reading", NoAnswer(Error("Recv failure", "*curl.Error", CURLE_RECV_ERROR)), true},
      {"empty reply", NoAnswer(Error("Empty reply from server", "*curl.Error", CURLE_GOT_NOTHING)), true},
      {"host not resolved by the library",
       NoAnswer(Error("Could not resolve host", "*curl.Error", CURLE_COULDNT_RESOLVE_HOST)), false},
      {"request deadline", NoAnswer(Error("context deadline exceeded", "context.deadlineExceededError")), true},
      {"dial deadline", NoAnswer(Error("i/o timeout", "*poll.DeadlineExceededError")), true},
      {"headers time-out", NoAnswer(Error("net/http: timeout awaiting response headers", "*http.httpError")), true},
      {"header too long", NoAnswer(Error("response header too long", "*http.httpError")), false},
      {"TLS handshake time-out",
       NoAnswer(Error("net/http: TLS handshake timeout", "*http.tlsHandshakeTimeoutError")), true},
      {"handshake reset", NoAnswer(Error("tls: handshake failure: Recv failure: Connection reset", "*net.OpError")),
       true},
      {"certificate not trusted",
       NoAnswer(Error("tls: failed to verify certificate: x", "*tls.CertificateVerificationError")), false},
      {"lookup time-out", NoAnswer(Error("lookup api.example: i/o timeout", "*net.DNSError")), true},
      {"lookup to try again",
       NoAnswer(Error("lookup api.example: temporary failure in name resolution", "*net.DNSError")), true},
      {"no such host", NoAnswer(Error("lookup api.example: no such host", "*net.DNSError")), false},
      {"cancelled", NoAnswer(Error("context canceled")), false},
      {"success", Answer(200), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Mendable(c.reply), c.mendable) << c.name;
}

// A listening socket on the loopback: connections complete (in the
// backlog) but nothing answers, or, with `reset`, each is accepted and
// reset at once by a thread of its own.
class Listener {
 public:
  explicit Listener(bool reset = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (reset) {
      // The loop ends only when accept fails, which the destructor brings about with its shutdown.
      thread_ = std::thread([this] {
        for (;;) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          char buf[4096];
          (void)!read(c, buf, sizeof buf);  // the request, then a reset
          // Linger switched on with a time of zero makes close send a reset instead of the orderly
          // end of the connection, so the client sees ECONNRESET rather than an empty reply.
          linger l{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(c);
        }
      });
    }
  }
  ~Listener() {
    // The order matters: the shutdown wakes a thread blocked in accept, the join waits for it to
    // leave, and only then is the descriptor closed, so the thread can't call accept on a number
    // that has been closed or reused.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Uri(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/api";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The client's own failures for a refused and a reset connection, plain or
// in the TLS handshake, are retried.
TEST(ConfigFetch, RefusedAndResetConnectionsOfTheRealClientAreRetried) {
  api::Client client("t");
  api::AgentsService agents(client);
  int closed_port;
  {
    // The inner scope closes this listener before the request is made, which leaves a port number
    // with nothing listening behind it.
    Listener gone;
    closed_port = std::stoi(gone.Uri().substr(17));
  }
  api::SetBaseURI("http://127.0.0.1:" + std::to_string(closed_port) + "/api");
  api::Reply refused = agents.GetConfig(1, "du-ze-reraror").second;
  // Has to be an ASSERT: the message of the next check dereferences the error, which a successful
  // reply need not have.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Mendable(refused)) << refused.error->message();

  Listener resetting(true);
  api::SetBaseURI(resetting.Uri());
  api::Reply reset = agents.GetConfig(1, "du-ze-reraror").second;
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(Mendable(reset)) << reset.error->message();

  // Over TLS the reset cuts the handshake short.
  api::SetBaseURI(resetting.Uri("https"));
  api::Reply handshake = agents.GetConfig(1, "du-ze-reraror").second;
  ASSERT_FALSE(handshake.ok());
  EXPECT_TRUE(Mendable(handshake)) << handshake.error->message();
}

// FetchConfig on its own thread against scripted replies, on a fake clock.
struct FetchRun {
  FakeClock clock;
  backoff::Random random;
  OneShot stop;
  // Must be filled before Start, since the fetch takes the front without checking for an empty
  // queue. Replies A, B, C are given as A, B, C, C and so on.
  std::deque<std::pair<api::StringMap, api::Reply>> script;  // the last repeats
  // Written by the fetch thread without a lock, as is `result`; the tests read both only after the
  // join.
  std::vector<Duration> attempts;                          // since the start
  FetchResult result;
  std::atomic<bool> done{false};
  std::thread thread;

  explicit FetchRun(uint64_t seed) : random(seed) {}
  // Raising the stop first gets the thread out of a wait on a clock that nobody advances any more.
  // Without the join, a test left early by an ASSERT would destroy a joinable thread and end the
  // process.
  ~FetchRun() {
    stop.Raise();
    if (thread.joinable()) thread.join();
  }
  void Start() {
    const MonoTime t0 = clock.Mono();
    thread = std::thread([this, t0] {
      result = FetchConfig(
          [&] {
            attempts.push_back(clock.Mono() - t0);
            auto next = script.front();
            if (script.size() > 1) script.pop_front();
            return next;
          },
          clock, random, stop);
      done = true;
    });
  }
  // Moves time on by `step` whenever the fetch waits, until it returns.
  void Finish(Duration step = 25ms) {
    // Time moves only while a waiter is registered, so it doesn't run ahead while the fetch is
    // busy with an attempt. Waits end on whole steps: one of 3.01 s ends at 3.025 s with the
    // default step, hence the 25 ms of slack allowed below.
    while (!done) {
      if (clock.Waiters() == 0) {
        std::this_thread::yield();
        continue;
      }
      clock.Advance(step);
    }
    thread.join();
  }
};

std::pair<api::StringMap, api::Reply> Refused() { return {{}, NoAnswer(Syscall(ECONNREFUSED))}; }

TEST(ConfigFetch, RetriesWithinTheDoublingBoundsUntilTheLimit) {
  std::vector<std::vector<Duration>> runs;
  for (uint64_t host : {7, 8}) {
    SCOPED_TRACE(host);
    testing::LogCapture log(log::kInfo);
    FetchRun run(backoff::Random::SeedFor(host, 99));
    // One reply that repeats without end, so only the policy's limit can finish the run.
    run.script = {Refused()};
    run.Start();
    run.Finish();
    EXPECT_EQ(run.result.outcome, FetchResult::Outcome::kFailed);
    EXPECT_TRUE(Mendable(run.result.reply));
    const auto& at = run.attempts;
    // The first three waits are at most 5, 10 and 20 s, so the fourth attempt comes within about
    // 35 s. The check also keeps the loop and at.back() below from working on too few entries.
    ASSERT_GE(at.size(), 4u);
    for (size_t k = 1; k < at.size(); ++k) {
      // The ceiling of the wait before attempt k: 5 s for k = 1, 40 s for k = 4, and for k = 7 the
      // 320 s are cut to 5 minutes. Holding the exponent at 20 keeps the shift in range however
      // many attempts there are.
      const Duration ceiling = std::min<Duration>(5s * (1LL << std::min<size_t>(k - 1, 20)), 5min);
      EXPECT_LE(at[k] - at[k - 1], ceiling + 25ms) << "wait " << k - 1;
    }
    // No slack is needed here: 15 minutes are exactly 36,000 steps of 25 ms, so rounding a wait up
    // to a step can't carry it past the limit.
    EXPECT_LE(at.back(), 15min);
    // Given up no later than the limit; not long before it either, unless
    // the wait drawn would have gone past it.
    EXPECT_GT(at.back(), 15min - 5min);
    // Each retried failure logged once, with when the next attempt comes.
    const auto lines = log.Lines();
    // The last failure is not logged, because FetchConfig returns before the warning when the next
    // attempt would pass the deadline: ten attempts leave nine lines.
    ASSERT_EQ(lines.size(), at.size() - 1);
    EXPECT_TRUE(lines[0].starts_with("[WARN] failed to get config from the API: Get \"http://api/v2/x\": dial tcp"))
        << lines[0];
    EXPECT_NE(lines[0].find("; next attempt in "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" +0000 UTC"), std::string::npos) << lines[0];
    runs.push_back(at);
  }
  EXPECT_NE(runs[0], runs[1]) << "two hosts waited alike";
}

TEST(ConfigFetch, AnAnswerNoRetryMendsEndsAtOnce) {
  testing::LogCapture log(log::kInfo);
  FetchRun run(1);
  run.script = {{{}, Answer(401, "HTTP Status Code: 401 Unauthorized")}};
  run.Start();
  run.Finish();
  EXPECT_EQ(run.result.outcome, FetchResult::Outcome::kFailed);
  EXPECT_EQ(run.attempts.size(), 1u);
  EXPECT_EQ(run.result.reply.error->message(), "HTTP Status Code: 401 Unauthorized");
  // A failure that isn't mendable returns ahead of the warning, so reporting it is left to the
  // caller.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ConfigFetch, ASuccessAfterFailuresGivesTheConfiguration) {
  testing::LogCapture log(log::kInfo);
  FetchRun run(2);
  run.script = {{{}, Answer(503, "HTTP Status Code: 503 Service Unavailable")},
                Refused(),
                {{{"log-level", "debug"}}, Answer(200)}};
  run.Start();
  run.Finish();
  EXPECT_EQ(run.result.outcome, FetchResult::Outcome::kFetched);
  EXPECT_EQ(run.result.values, (api::StringMap{{"log-level", "debug"}}));
  EXPECT_EQ(run.attempts.size(), 3u);
  // One line for the 503 and one for the refusal; the success logs nothing.
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(ConfigFetch, AStopDuringAWaitEndsItAtOnce) {
  FetchRun run(3);
  run.script = {Refused()};
  run.Start();
  // Makes sure the first attempt is over and the fetch is in its wait. A stop raised earlier could
  // be caught before the first attempt, and the count below would then be 0.
  run.clock.AwaitWaiters(1);
  run.stop.Raise();  // no time passes on the clock
  // Joined directly and not through Finish, which would advance the clock and could end the wait
  // by time instead of by the stop.
  run.thread.join();
  EXPECT_EQ(run.result.outcome, FetchResult::Outcome::kStopped);
  EXPECT_EQ(run.attempts.size(), 1u);
}

// The attempt under way is given up: here one the service never answers.
TEST(ConfigFetch, AStopGivesUpTheAttemptUnderWay) {
  Listener silent;
  api::SetBaseURI(silent.Uri());
  api::Client client("t");
  api::AgentsService agents(client);
  backoff::Random random(4);
  OneShot stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.Raise();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The attempt blocks in real network I/O, which a fake clock can't move, so this test runs in
  // real time. The stop reaches the request through the CancelScope that FetchConfig puts around
  // each attempt.
  FetchResult r = FetchConfig([&] { return agents.GetConfig(1, "du-ze-reraror"); }, RealClock(), random, stop);
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_EQ(r.outcome, FetchResult::Outcome::kStopped);
  // The abandoned attempt counts too, since the counter goes up before the stop is looked at
  // again.
  EXPECT_EQ(r.attempts, 1);
  EXPECT_LT(took, 5s);  // not the request's 60 s time-out
}

}  // namespace
}  // namespace hx::agent

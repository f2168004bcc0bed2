/*
 * Runs ConnectToDB on a thread of its own against fakes of the service API, the driver and the
 * clock, and checks which credentials were tried and stored, which asserts went out, the check-in
 * state and the log. Harness owns the fakes, the options and the thread. A test scripts the fakes'
 * callbacks, calls Start, then either joins the thread or moves the fake clock with RunUntil until
 * a condition holds. FakeApi's records are guarded by its mutex; the connector's lists have no
 * lock, so they are read once the loop waits on the clock or has ended. Callbacks are set before
 * Start for the same reason.
 */
#include "conn/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "log_capture.h"
#include "temp_dir.h"

namespace hx::conn {
namespace {

using namespace std::chrono_literals;

// A reply that did arrive: the response is present whatever the status, and the error is separate.
// A 404 made here has both, which sends the loop to the defaults, unlike NoAnswer, which makes it
// wait and fetch again.
api::Reply Answer(int status, std::optional<std::string> error = std::nullopt,
                  net::Headers headers = {}) {
  api::Reply r;
  r.response = api::ApiResponse{status, std::to_string(status), "HTTP/1.1", std::move(headers)};
  if (error) r.error = Error(*error);
  return r;
}
// The response stays empty, as when a request fails before any HTTP answer.
api::Reply NoAnswer(const std::string& error) { return api::Reply{std::nullopt, Error(error)}; }

// The service API as the loop sees it; every call stamped with the fake
// clock's seconds since the test began.
class FakeApi final : public CredentialsApi {
 public:
  // The start is read once here, so a fetch made before the clock first moves is stamped 0.
  explicit FakeApi(FakeClock& clock) : clock_(clock), start_(clock.Mono()) {}

  // Runs on the loop's thread with mu_ held. Left alone, it gives an unreachable API, so the loop
  // stays in its fetch and wait cycle.
  std::function<std::pair<Creds, api::Reply>()> get = [] {
    return std::pair<Creds, api::Reply>{{}, NoAnswer("dial tcp 127.0.0.1:1: connect: connection refused")};
  };
  api::Reply set_answer = Answer(200);
  // Called after the credentials are recorded and before the answer is returned, so a test can
  // raise the stop in the middle of a store.
  std::function<void()> on_set = [] {};

  std::pair<Creds, api::Reply> GetCredentials(uint64_t host, const std::string& type) override {
    MutexLock l(mu_);
    EXPECT_EQ(host, 42u);
    EXPECT_EQ(type, "es");
    // Stamped before get() runs, so a fetch during which the stop is raised still counts.
    fetch_seconds.push_back(Seconds());
    return get();
  }
  api::Reply SetCredentials(uint64_t, const std::string&, const Creds& creds) override {
    MutexLock l(mu_);
    stored.push_back(creds);
    on_set();
    return set_answer;
  }
  api::Reply CreateAssert(const api::Assert& a) override {
    MutexLock l(mu_);
    asserts.push_back(a);
    return Answer(200);
  }

  int64_t Seconds() { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Mono() - start_).count(); }

  // Public so that tests can hold it: RunUntil takes it around its condition, and a test that
  // changes set_answer while the loop runs must take it too.
  Mutex mu_;
  std::vector<int64_t> fetch_seconds;
  std::vector<Creds> stored;
  std::vector<api::Assert> asserts;

 private:
  FakeClock& clock_;
  MonoTime start_;
};

// Has no lock. The loop's thread appends to the two lists, so a test may read them only while the
// loop is parked on the clock or after Join.
class FakeConnector final : public Connector {
 public:
  // Connects when `works` holds for the credentials tried.
  std::function<bool(const Creds&)> works = [](const Creds&) { return false; };
  // By default the credentials come back unchanged, with "root" still in them if it was there.
  std::function<Result<Creds>(const Creds&)> setup = [](const Creds& c) { return c; };
  std::vector<Creds> tried;
  std::vector<Creds> set_up;

  std::string HostType() override { return "es"; }
  Result<Creds> SetupUser(const Creds& c, std::string_view) override {
    set_up.push_back(c);
    return setup(c);
  }
  Attempt TryConnecting(const Creds& c, std::string_view bindings) override {
    EXPECT_EQ(bindings, "127.0.0.1:9200");
    tried.push_back(c);
    // Success carries the credentials tried and no first error. Failure carries no connection and
    // a fixed error, whose text the expected asserts and log lines below repeat.
    if (works(c)) return Attempt{std::make_shared<Connection>(), std::nullopt, c};
    return Attempt{nullptr, Error("dial tcp 127.0.0.1:9200: connect: connection refused"), std::nullopt};
  }
};

const Creds kDefaults = {{"host", "127.0.0.1"}, {"port", "9200"}};

// The clock is declared first because the API, the table and the registry are built on it, and
// members are destroyed in reverse order. The thread uses nearly all of them, so the destructor
// ends it before any member goes.
struct Harness {
  FakeClock clock;
  FakeApi api{clock};
  FakeConnector connector;
  checkin::Table table{clock};
  features::Registry registry{clock};
  features::Feature feature = registry.Register(features::kDbConnection, "DB connection");
  // Starts at 1, inside the 300 s grace period, so a test that wants asserts for failing defaults
  // has to raise it, to 301 for instance.
  std::atomic<uint32_t> uptime{1};
  std::atomic<int> immediate_checkins{0};
  OneShot cancel;
  // A fixed seed makes the drawn waits the same in each run.
  backoff::Random random{42};
  ManagerOptions options{.host_id = 42, .bindings = "127.0.0.1:9200"};
  ManagerEnv env;
  std::optional<Connected> result;
  std::thread thread;
  // Set after `result`. It tells RunUntil that the loop will not wait on the clock again, which
  // would otherwise leave it polling for a waiter forever.
  std::atomic<bool> finished{false};

  // `first`: this is the process's first connection.
  explicit Harness(bool first = true) {
    // The flag belongs to the process, so a connection made by an earlier test would otherwise
    // suppress the immediate check-in that this one counts.
    if (first) ResetFirstConnectionForTesting();
    env.api = &api;
    env.checkins = &table;
    env.db_feature = &feature;
    env.uptime = [this] { return uptime.load(); };
    env.start_immediate_checkin = [this] { ++immediate_checkins; };
    env.clock = &clock;
    env.random = &random;
    // Reaching this fails the test; the tests that turn fetch-config off install their own
    // handler.
    env.fatal = [](int code, const std::string& text) { ADD_FAILURE() << code << " " << text; };
  }
  // The stop has to come before the join: a loop parked on the fake clock has nobody left to
  // advance it. Destroying a thread that is still joinable would terminate the process.
  ~Harness() {
    cancel.Raise();
    Join();
  }

  void Start() {
    thread = std::thread([this] {
      result = ConnectToDB(connector, kDefaults, cancel, options, env);
      finished = true;
    });
  }
  void Join() {
    // The check lets the destructor call this again after a test has already joined.
    if (thread.joinable()) thread.join();
  }
  // Moves the clock a second at a time, each time once the loop waits on it,
  // until `done` holds (checked with the fake API's lock held); false when it
  // did not within `limit` or the loop returned first.
  template <class F>
  bool RunUntil(F done, Duration limit = 600s) {
    // `t` counts fake time, starting with a check at 0 before the clock moves. The inner loop
    // polls in real time until the loop's thread is parked or has returned, so the condition sees
    // a settled state rather than a half-finished pass.
    for (Duration t{0}; t <= limit; t += 1s) {
      while (clock.Waiters() == 0 && !finished) std::this_thread::sleep_for(100us);
      {
        MutexLock l(api.mu_);
        if (done()) return true;
      }
      // Comes after the condition, so that one met by the loop's very last step still counts.
      // Finish relies on this, since its condition is `finished` itself.
      if (finished) return false;
      // Small steps keep a fetch from being stamped much later than its wait ended; one large step
      // would blur the backoff bounds.
      clock.Advance(1s);
    }
    return false;
  }
  // Lets the loop run until it returns.
  void Finish() {
    // The stop is not raised here, so this succeeds only if the loop returns by itself within the
    // default 600 s of fake time.
    EXPECT_TRUE(RunUntil([&] { return finished.load(); }));
    Join();
  }
};

TEST(ConnectToDB, UnreachableApiFetchesOnTheBackoffStepsAndCancelReturnsAtOnce) {
  testing::LogCapture log(log::kInfo);
  Harness h;
  h.Start();
  auto warned = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find("ConnectToDB: dial tcp") != std::string::npos;
    return n;
  };
  // Eight fetches come well within the throttle's 10 minutes: it logged the
  // repeating error once.
  ASSERT_TRUE(h.RunUntil([&] { return h.api.fetch_seconds.size() == 8; }));
  // Eight fetches have seven waits between them, at most 6 + 12 + 36 + 4 × 74 = 350 s, which is
  // under the 600 s of the throttle.
  EXPECT_EQ(warned(), 1);
  // The 23 waits up to the 24th fetch take at most 54 + 20 × 74 = 1534 s, so the default limit of
  // 600 s would be too short.
  ASSERT_TRUE(h.RunUntil([&] { return h.api.fetch_seconds.size() == 24; }, 3000s));
  // 0, then about 5, 10, 30, 61, 61, ... later: each wait within a fifth
  // of its step (the clock moves a second at a time, so whole seconds
  // rounded up), the 20 waits of 61 s not all alike.
  const auto& at = h.api.fetch_seconds;
  EXPECT_EQ(at[0], 0);
  // Each pair is 0.8 and 1.2 times the step: 5 s gives 4 to 6, and 61 s gives 48.8 to 73.2,
  // widened to whole seconds as 49 to 74.
  const std::pair<int64_t, int64_t> bounds[] = {{4, 6}, {8, 12}, {24, 36}, {49, 74}};
  std::set<int64_t> long_waits;
  for (size_t i = 1; i < at.size(); ++i) {
    // The wait before fetch i uses step i - 1, and the last pair serves all later ones: i = 1
    // takes {4, 6}, while i = 4 and above take {49, 74}.
    const auto [low, high] = bounds[std::min<size_t>(i - 1, 3)];
    EXPECT_GE(at[i] - at[i - 1], low) << i;
    EXPECT_LE(at[i] - at[i - 1], high) << i;
    if (i > 3) long_waits.insert(at[i] - at[i - 1]);
  }
  EXPECT_GT(long_waits.size(), 1u) << "the 61 s waits all alike";
  EXPECT_TRUE(h.connector.tried.empty()) << "no credentials fetched, nothing tried";
  // Still the first pass: nothing was tried that could be unfinished.
  EXPECT_EQ(h.table.Get("connectToDB"), checkin::kStarted);

  h.cancel.Raise();  // in the middle of a 61 s wait
  // Nobody advances the clock from here on, so this returns only if raising the stop itself wakes
  // the loop from its wait.
  h.Join();
  EXPECT_FALSE(h.result.has_value());
  // A stop counts as a normal end for the check-in, though no connection was made.
  EXPECT_EQ(h.table.Get("connectToDB"), checkin::kExitedOk);
  EXPECT_EQ(h.immediate_checkins, 0);
}

TEST(ConnectToDB, FetchedCredentialsAndTheirOutcomes) {
  struct Case {
    const char* name;
    int status;               // of the GetCredentials answer
    bool error;               // the answer is an error
    Creds creds;              // what it carried
    bool connects;            // TryConnecting works
    std::vector<Creds> want;  // the credentials tried in the first pass
  };
  const Creds api_creds = {{"host", "10.0.0.5"}, {"port", "9201"}, {"db", "x"}};
  Creds tagged = api_creds;
  // The expected tags: "source" is the value of the credential-type header, and "source_db"
  // repeats "db". The defaults are expected untagged, even where an empty map comes with that same
  // header.
  tagged["source"] = "vault";
  tagged["source_db"] = "x";
  const Case cases[] = {
      {"404 falls back to the defaults in the same pass", 404, true, {}, true, {kDefaults}},
      {"empty map: the defaults", 200, false, {}, true, {kDefaults}},
      {"API credentials tagged with their source", 200, false, api_creds, true, {tagged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(log::kInfo);
    Harness h;
    // The header name is in lower case here, while kCredentialTypeHeader has capitals, so the case
    // also needs a lookup that ignores case.
    h.api.get = [&] {
      return std::pair<Creds, api::Reply>{
          c.creds, c.error ? Answer(c.status, "not found") : Answer(c.status, std::nullopt, {{"x-hx-meta-credential-type", "vault"}})};
    };
    h.connector.works = [&](const Creds&) { return c.connects; };
    h.Start();
    h.Join();  // no wait on the way
    ASSERT_TRUE(h.result.has_value());
    EXPECT_EQ(h.connector.tried, c.want);
    EXPECT_EQ(h.api.fetch_seconds, std::vector<int64_t>{0});
    EXPECT_EQ(h.table.Get("connectToDB"), checkin::kExitedOk);
    EXPECT_EQ(h.feature.Get().State, features::ServiceState::kOk);
    ASSERT_EQ(h.api.asserts.size(), 1u);
    EXPECT_TRUE(h.api.asserts[0].Passed);
    EXPECT_EQ(h.api.asserts[0].Message, "Connected to the database successfully.");
    EXPECT_EQ(h.api.asserts[0].Condition, "agent.db.connection");
    EXPECT_EQ(h.api.asserts[0].Severity, "warn");
    EXPECT_EQ(h.api.asserts[0].Host, 42u);
    EXPECT_EQ(h.immediate_checkins, 1);
  }
}

TEST(ConnectToDB, RootCredentialsSetUpAMonitoringUserFirst) {
  testing::LogCapture log(log::kInfo);
  Harness h;
  const Creds root = {{"host", "127.0.0.1"}, {"port", "9200"}, {"user", "admin"}, {"root", "true"}};
  h.api.get = [&] { return std::pair<Creds, api::Reply>{root, Answer(200)}; };
  // Stands for a driver that creates the user: the result has a new name and no "root" mark, and
  // it is this result that must be stored and then tried.
  h.connector.setup = [](const Creds& c) {
    Creds out = c;
    out["user"] = "monitor";
    out.erase("root");
    return Result<Creds>(out);
  };
  h.api.set_answer = Answer(202);  // the first store is refused: next pass
  // Accepts only the new user, so connecting with the administrator's credentials by mistake would
  // never end the loop.
  h.connector.works = [](const Creds& c) { return Get(c, "user") == "monitor"; };
  h.Start();
  ASSERT_TRUE(h.RunUntil([&] { return h.api.stored.size() == 1; }));
  EXPECT_TRUE(h.connector.tried.empty()) << "not connected after a refused store";
  {
    // The loop's thread reads set_answer in SetCredentials under this lock.
    MutexLock l(h.api.mu_);
    h.api.set_answer = Answer(200);
  }
  h.Finish();  // the second pass, about 5 s later, connects
  ASSERT_TRUE(h.result.has_value());
  ASSERT_EQ(h.api.fetch_seconds.size(), 2u);
  EXPECT_EQ(h.api.fetch_seconds[0], 0);
  EXPECT_GE(h.api.fetch_seconds[1], 4);
  EXPECT_LE(h.api.fetch_seconds[1], 6);
  ASSERT_EQ(h.connector.tried.size(), 1u);
  EXPECT_EQ(Get(h.connector.tried[0], "user"), "monitor");
  // The API keeps handing out the root credentials, so the second pass sets up and stores the user
  // again.
  EXPECT_EQ(h.api.stored.size(), 2u);
  EXPECT_EQ(Get(h.result->creds, "user"), "monitor");
  bool warned = false;
  for (const auto& l : log.Lines()) {
    // The 202 reply carries no error, and the log line then ends in this placeholder text.
    warned |= l == "[WARN] error setting monitoring user credentials in the API (http status 202): %!s(<nil>)";
  }
  EXPECT_TRUE(warned);

  // From the environment, root credentials are used as they are.
  Harness env(false);
  Creds from_env = root;
  from_env["host"] = "10.1.1.1";
  // The "root" mark is still there; the header value "environment" alone is what makes the loop
  // skip SetupUser.
  env.api.get = [&] { return std::pair<Creds, api::Reply>{from_env, Answer(200, std::nullopt, {{kCredentialTypeHeader, "environment"}})}; };
  env.connector.works = [](const Creds&) { return true; };
  env.Start();
  env.Join();
  EXPECT_TRUE(env.connector.set_up.empty());
  ASSERT_EQ(env.connector.tried.size(), 1u);
  EXPECT_EQ(Get(env.connector.tried[0], "user"), "admin");
  EXPECT_EQ(env.immediate_checkins, 0) << "only the process's first connection checks in at once";
}

TEST(ConnectToDB, FailedSetupSendsAFailedAssert) {
  testing::LogCapture log(log::kInfo);
  Harness h;
  h.api.get = [] { return std::pair<Creds, api::Reply>{{{"user", "root"}, {"root", "true"}}, Answer(200)}; };
  h.connector.setup = [](const Creds&) { return Result<Creds>(Fail("no privileges")); };
  h.Start();
  // The second assert shows that a failed setup ends only its pass and is reported again in the
  // next. Uptime is still 1, so the grace period does not hold back asserts when credentials were
  // found.
  ASSERT_TRUE(h.RunUntil([&] { return h.api.asserts.size() == 2; }));
  h.cancel.Raise();
  h.Join();
  EXPECT_EQ(h.api.asserts[0].Message, "Could not setup monitoring-user using provided root credentials: no privileges");
  EXPECT_FALSE(h.api.asserts[0].Passed);
  EXPECT_TRUE(h.connector.tried.empty());
  EXPECT_EQ(h.feature.Get().State, features::ServiceState::kSetupRequired);
  EXPECT_EQ(h.feature.Get().StateExtra, "Can't connect to DB; check credentials");
}

TEST(ConnectToDB, AssertsOfFailedConnectionsWaitForTheGracePeriodWithoutCredentials) {
  testing::LogCapture log(log::kInfo);
  Harness h;
  h.api.get = [] { return std::pair<Creds, api::Reply>{{}, Answer(404, "not found")}; };
  h.Start();
  // Three fetches, each answered 404, mean that the defaults were already tried and failed without
  // an assert.
  ASSERT_TRUE(h.RunUntil([&] { return h.api.fetch_seconds.size() == 3; }));
  EXPECT_TRUE(h.api.asserts.empty()) << "defaults failing during the first 300 s";
  // One second past the grace period; the passes that follow report the same failure.
  h.uptime = 301;
  ASSERT_TRUE(h.RunUntil([&] { return h.api.asserts.size() == 2; }));
  h.cancel.Raise();
  h.Join();
  EXPECT_EQ(h.api.asserts[0].Message, "Did not find any credentials for connecting to the database.");
  EXPECT_FALSE(h.api.asserts[0].Passed);
  EXPECT_GE(h.connector.tried.size(), 4u);

  // Fetched credentials are asserted at once.
  Harness f;
  f.api.get = [] {
    return std::pair<Creds, api::Reply>{{{"host", "h"}}, Answer(200, std::nullopt, {{kCredentialTypeHeader, "vault"}})};
  };
  // Uptime is 1 here as well, but the API gave credentials, so the first failure is asserted. The
  // message names their source, taken from the header.
  f.Start();
  ASSERT_TRUE(f.RunUntil([&] { return f.api.asserts.size() == 1; }));
  f.cancel.Raise();
  f.Join();
  EXPECT_EQ(f.api.asserts[0].Message,
            "Could not connect to database using provided vault credentials: dial tcp 127.0.0.1:9200: connect: "
            "connection refused");
}

// A stop raised while a step of a pass is under way: what the step then
// gives is no failure to report, and nothing further goes to the service or
// the database (a connection made meanwhile is not used).
TEST(ConnectToDB, AStopDuringAStepEndsTheLoopQuietly) {
  // In the order in which a pass reaches them; the last two are the two outcomes of the connection
  // attempt.
  enum Step { kFetch, kSetup, kStore, kConnects, kFails };
  const struct Case {
    const char* name;
    Step step;
    size_t tried;  // connections tried
  } cases[] = {
      {"fetching the credentials", kFetch, 0},    {"setting up the monitoring user", kSetup, 0},
      {"storing the monitoring user", kStore, 0}, {"a connection that works", kConnects, 1},
      {"a connection that fails", kFails, 1},
  };
  const Creds root = {{"host", "127.0.0.1"}, {"port", "9200"}, {"user", "admin"}, {"root", "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(log::kInfo);
    Harness h;
    h.uptime = 301;  // past the grace period: a failed connection is asserted
    // Setup and storing happen only for root credentials. The other cases get plain ones, which
    // lead straight to the connection attempt.
    const bool as_root = c.step == kSetup || c.step == kStore;
    h.api.get = [&] {
      if (c.step == kFetch) {
        // Raised inside the call, which then fails the way an aborted request would. The loop has
        // to look at the stop before it treats the error as a failure.
        h.cancel.Raise();
        return std::pair<Creds, api::Reply>{{}, NoAnswer("context canceled")};
      }
      return std::pair<Creds, api::Reply>{
          as_root ? root : Creds{{"host", "h"}},
          Answer(200, std::nullopt, {{kCredentialTypeHeader, "vault"}})};
    };
    h.connector.setup = [&](const Creds& creds) {
      // In the storing case setup has to succeed, or the loop would never reach SetCredentials.
      if (c.step != kSetup) return Result<Creds>(creds);
      h.cancel.Raise();
      return Result<Creds>(Fail("context canceled"));
    };
    if (c.step == kStore) {
      h.api.set_answer = NoAnswer("context canceled");
      h.api.on_set = [&] { h.cancel.Raise(); };
    }
    // Raises the stop whatever the outcome, so a connection that works arrives too late to be
    // used. The first three cases must not get this far, hence their zero tries.
    h.connector.works = [&](const Creds&) {
      h.cancel.Raise();
      return c.step == kConnects;
    };
    h.Start();
    // The clock is never advanced, so a loop that went into a backoff wait despite the stop would
    // hang here.
    h.Join();
    EXPECT_FALSE(h.result.has_value());
    EXPECT_EQ(h.connector.tried.size(), c.tried);
    EXPECT_EQ(h.api.fetch_seconds.size(), 1u);
    // The store under way was recorded before the stop was raised, so it counts once; no second
    // one follows.
    EXPECT_EQ(h.api.stored.size(), c.step == kStore ? 1u : 0u);
    EXPECT_TRUE(h.api.asserts.empty());
    EXPECT_EQ(h.immediate_checkins, 0);
    EXPECT_NE(h.table.Get("connectToDB"), checkin::kError);
    EXPECT_TRUE(log.Lines().empty()) << log.Text();
  }
}

TEST(ConnectToDB, CredentialsFile) {
  testing::LogCapture log(log::kInfo);
  testing::TempDir dir("hx-creds");
  const std::string path = dir / "creds.json";
  // Valid JSON without a single key, which the loop reports as "empty" instead of falling back to
  // the defaults.
  std::ofstream(path) << "{}";
  Harness h;
  h.options.credentials_file = path;
  // The file has no "source" key; the loop adds it, so a connection proves that the credentials
  // came from the file.
  h.connector.works = [](const Creds& c) { return Get(c, "source") == "file"; };
  h.Start();
  // An empty object is retried like an unreadable file, on the backoff.
  ASSERT_TRUE(h.RunUntil([&] {
    // Two lines mean two reads. Unlike the connection errors, this message is repeated on each
    // pass.
    int n = 0;
    for (const auto& l : log.Lines()) n += l.find("error reading from json credentials file") != std::string::npos;
    return n == 2;
  }));
  // The temporary stream closes at the end of the statement, so the file is complete before Finish
  // moves the clock to the next read.
  std::ofstream(path) << R"({"host":"127.0.0.1","port":"9201","user":"u","pass":"p"})";
  h.Finish();
  EXPECT_TRUE(h.api.fetch_seconds.empty()) << "a credentials file replaces the API";
  EXPECT_EQ(Get(h.result->creds, "port"), "9201");
  EXPECT_EQ(log.Lines()[0], "[WARN] error reading from json credentials file \"" + path + "\": empty");
}

// The connection loop started on a credentials file holding `json`.
struct CredentialsFileRun {
  // The members are built before this body runs, so the directory and the path exist, and the file
  // is written before the loop can read it.
  explicit CredentialsFileRun(const char* json) {
    std::ofstream(path) << json;
    h.options.credentials_file = path;
    h.Start();
  }
  testing::TempDir dir{"hx-creds"};
  const std::string path = dir / "creds.json";
  Harness h;  // after the directory: stopped before it goes
};

// A file that does not read says which key is wrong and what was expected,
// after the usual line; it is retried on the backoff like an unreadable one.
TEST(ConnectToDB, ACredentialsFileOfTheWrongKindsNamesEachKey) {
  const struct {
    const char* json;
    const char* detail;
  } cases[] = {
      {R"({"host":"127.0.0.1","port":9200})", R"("port" must be a text ("9200"), not a number)"},
      {R"({"port":"9200","sslEnabled":true,"user":["a"],"pass":{"x":"y"},"db":-1.5})",
       R"("sslEnabled" must be a text ("true"), not a boolean; "user" must be a text, not an array; )"
       R"("pass" must be a text, not an object; "db" must be a text ("-1.5"), not a number)"},
      {R"(["host","127.0.0.1"])", "the file must hold one JSON object of texts, not an array"},
      {R"("127.0.0.1:9200")", "the file must hold one JSON object of texts, not a text"},
      {R"({"host":"127.0.0.1",})", "json: "},  // the parser's own words follow
  };
  for (const auto& c : cases) {
    testing::LogCapture log(log::kInfo);
    CredentialsFileRun run(c.json);
    const std::string& path = run.path;
    Harness& h = run.h;
    ASSERT_TRUE(h.RunUntil([&] { return log.Lines().size() == 2; })) << c.json;
    const std::string line = "[WARN] error reading from json credentials file \"" + path + "\": " + c.detail;
    // Only the start is compared, because the parser's own text after "json: " is not fixed here.
    // Both lines must match, the first read's and the retry's.
    for (const auto& l : log.Lines()) EXPECT_EQ(l.substr(0, line.size()), line) << c.json;
    EXPECT_TRUE(h.connector.tried.empty()) << c.json;
  }
}

// Keys no part of the agent reads are named once however often the file is
// read again, and a file whose user does not work says so in the log, not
// only in the service's assert.
TEST(ConnectToDB, ACredentialsFileNamesUnknownKeysOnceAndAnUnusableUser) {
  const struct {
    const char* json;
    std::vector<std::string> lines;  // after "credentials file "PATH"" or the throttle's prefix
  } cases[] = {
      {R"({"host":"127.0.0.1","port":"9200","usr":"elastic","password":"p"})",
       {R"([WARN] credentials file "PATH": key "password" is not known and is ignored (the keys are )"
        R"(host, port, user, pass, db, sslEnabled, root))",
        R"([WARN] credentials file "PATH": key "usr" is not known and is ignored (did you mean "user"?))",
        R"([WARN] ConnectToDB: credentials file "PATH": no usable user: it gives neither "user" nor )"
        R"("pass"; connecting failed: dial tcp 127.0.0.1:9200: connect: connection refused)"}},
      {R"({"user":"elastic","pass":"p","sslenabled":"true"})",
       {R"([WARN] credentials file "PATH": key "sslenabled" is not known and is ignored (did you mean "sslEnabled"?))",
        R"([WARN] ConnectToDB: credentials file "PATH": no usable user: it gives no "host" and no "port"; )"
        R"(connecting as "elastic" failed: dial tcp 127.0.0.1:9200: connect: connection refused)"}},
      {R"({"host":"10.0.0.5","port":"9200","user":"elastic","pass":"p"})",
       {R"([WARN] ConnectToDB: credentials file "PATH": no usable user: connecting as "elastic" )"
        R"(failed: dial tcp 127.0.0.1:9200: connect: connection refused)"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log(log::kInfo);
    CredentialsFileRun run(c.json);
    const std::string& path = run.path;
    Harness& h = run.h;
    // Four asserts mean four failed passes, with waits of at most 6 + 12 + 36 = 54 s between them.
    // The exact comparison below therefore shows that each warning was logged once, not once a
    // pass.
    ASSERT_TRUE(h.RunUntil([&] { return h.api.asserts.size() == 4; })) << c.json;
    std::vector<std::string> want;
    // `l` is a copy, so the table stays as it is. Just the first PATH is replaced, and each line
    // has one.
    for (std::string l : c.lines) want.push_back(l.replace(l.find("PATH"), 4, path));
    EXPECT_EQ(log.Lines(), want);
    EXPECT_EQ(h.api.asserts[0].Message,
              "Could not connect to database using provided file credentials: dial tcp 127.0.0.1:9200: connect: "
              "connection refused");
    EXPECT_TRUE(h.api.fetch_seconds.empty());
  }
}

TEST(ConnectToDB, FetchConfigOffEndsTheProcessWithoutWaitingOrAsserting) {
  Harness h;
  h.options.fetch_config = false;
  int code = 0;
  std::string text;
  // Records the call and returns, so that the test can look at the status and the text; the loop
  // has to end afterwards instead of retrying.
  h.env.fatal = [&](int c, const std::string& t) {
    code = c;
    text = t;
  };
  h.Start();
  h.Join();
  EXPECT_EQ(code, 2);
  // The password is masked as *** even though the defaults have none, and the second pair of
  // braces holds the binding.
  EXPECT_EQ(text,
            "cannot connect to db @ {:***@127.0.0.1:9200/} + {127.0.0.1:9200} : dial tcp 127.0.0.1:9200: connect: "
            "connection refused");
  EXPECT_TRUE(h.api.asserts.empty());
  EXPECT_TRUE(h.api.fetch_seconds.empty());
}

TEST(ConnectToDBDeathTest, FetchConfigOffExitsWithStatusTwo) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no handler set, the loop ends the process itself. The harness is built inside the
  // statement, so it lives in the child, and the pattern is matched against what the child writes
  // to stderr.
  EXPECT_EXIT(
      {
        Harness h;
        h.options.fetch_config = false;
        h.env.fatal = nullptr;
        h.Start();
        h.Join();
      },
      ::testing::ExitedWithCode(2), "cannot connect to db @");
}

}  // namespace
}  // namespace hx::conn

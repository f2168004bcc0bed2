#include "conn/conn_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace hx::conn {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The password is a distinctive text, so the tests can search the whole captured output for a part
// of it.
const Creds kCreds = {{"user", "u"}, {"pass", "s3cr3t-pw"}, {"host", "h"}, {"port", "9200"}};

TEST(LoggingDSN, MasksThePassword) {
  EXPECT_EQ(LoggingDSN(kCreds), "u:****@h:9200/");
  // Three stars instead of four mark an empty password.
  EXPECT_EQ(LoggingDSN(Variation(kCreds, {{"pass", ""}})), "u:***@h:9200/");
  EXPECT_EQ(LoggingDSN(Variation(kCreds, {{"db", "logs"}})), "u:****@h:9200/logs");
  // Missing keys read as empty, so the separators remain and the line keeps its shape.
  EXPECT_EQ(LoggingDSN({}), ":***@:/");
}

TEST(LogConnSuccess, Table) {
  struct Case {
    size_t index;
    std::string db, requested, extra, want;
  };
  // The cases pair the index with the database note: index 0 has no variation prefix, equal names
  // add no note, and a difference in either direction does. The last case fixes the order, with
  // the extra text after the note.
  const Case cases[] = {
      {0, "", "", "", "[INFO] authenticated with creds u:****@h:9200/"},
      {2, "", "", " over TLS",
       "[INFO] (variation 2) authenticated with creds u:****@h:9200/ over TLS"},
      {0, "logs", "", "",
       "[INFO] authenticated with creds u:****@h:9200/logs (original db was <empty>)"},
      {1, "", "orig", "!",
       "[INFO] (variation 1) authenticated with creds u:****@h:9200/ (original db was orig)!"},
  };
  for (const Case& c : cases) {
    hx::testing::LogCapture log;
    LogConnSuccess(Variation(kCreds, {{"db", c.db}}), c.index, c.requested, c.extra);
    EXPECT_THAT(log.Lines(), ElementsAre(c.want));
    EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
  }
}

TEST(LogConnFailure, ShowsTheErrorKind) {
  hx::testing::LogCapture log;
  // The outer error wraps one of another kind. The expected line names the outer kind,
  // "*url.Error", and prints the message once.
  const Error err = Error::Wrap(
      "Get \"http://h:9200/\": dial tcp 10.0.0.5:9200: connect: connection refused",
      Error("dial tcp 10.0.0.5:9200: connect: connection refused", "*net.OpError"), "*url.Error");
  LogConnFailure("connection failed for ",
                 "; will try up to 3 variations to find usable connection parameters", kCreds, err);
  // An empty suffix must leave nothing behind the message.
  LogConnFailure("(variation 1) failed for ", "", Variation(kCreds, {{"pass", ""}}),
                 Error("EOF", "*errors.errorString"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] connection failed for u:****@h:9200/ with *url.Error: Get "
                          "\"http://h:9200/\": dial tcp 10.0.0.5:9200: connect: connection "
                          "refused; will try up to 3 variations to find usable connection "
                          "parameters",
                          "[WARN] (variation 1) failed for u:***@h:9200/ with "
                          "*errors.errorString: EOF"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("s3cr3t")));
}

// One call of Update: time moves by `advance` first; `err` null is a success.
struct Step {
  // Relative to the previous step, so the time since a warning is the sum of the advances after
  // it.
  Duration advance;
  const char* err;
  std::optional<int64_t> code;
  bool want_new;
  const char* want_line;  // null: nothing logged
};

// Plays the steps in order and checks both the return value and the lines written by each one. The
// two are separate expectations because a repeat can write a line and still return false.
void RunSteps(FakeClock& clock, currentError& ce, const std::vector<Step>& steps) {
  // Debug level is needed to see the repeats of a throttle with a zero interval.
  hx::testing::LogCapture log(log::kDebug);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    clock.Advance(s.advance);
    const size_t before = log.Lines().size();
    const bool got =
        s.err ? ce.Update(Error(s.err, Error::kDefaultKind, s.code)) : ce.Update(nullptr);
    EXPECT_EQ(got, s.want_new) << "step " << i;
    std::vector<std::string> lines = log.Lines();
    // Drops the lines of earlier steps, so a step that should be silent must leave an empty list.
    lines.erase(lines.begin(), lines.begin() + before);
    EXPECT_EQ(lines,
              s.want_line ? std::vector<std::string>{s.want_line} : std::vector<std::string>{})
        << "step " << i;
  }
}

// After the first warning the advances add up to 5 + 5 + 5 + 584 = 599 seconds, one short of the
// interval; the next second brings the repeat. Going from B back to A is new again, because only
// the latest error is remembered.
TEST(ErrLogger, StickyLogsARepeatOncePerInterval) {
  FakeClock clock;
  currentError ce = ErrLogger("ConnectToDB:", minutes(10), true, clock);
  EXPECT_EQ(ce.prefix(), "ConnectToDB: ");
  RunSteps(clock, ce,
           {
               {seconds(0), "A", {}, true, "[WARN] ConnectToDB: A"},
               {seconds(5), "A", {}, false, nullptr},
               {seconds(5), nullptr, {}, false, nullptr},  // a success is not forgotten
               {seconds(5), "A", {}, false, nullptr},
               {seconds(584), "A", {}, false, nullptr},  // 9m59s after it was logged
               {seconds(1), "A", {}, false, "[WARN] ConnectToDB: A"},
               {seconds(5), "B", {}, true, "[WARN] ConnectToDB: B"},
               {seconds(5), "A", {}, true, "[WARN] ConnectToDB: A"},
           });
}

TEST(ErrLogger, StickyErrorEveryFiveSecondsForHalfAnHour) {
  FakeClock clock;
  currentError ce = ErrLogger("ConnectToDB:", minutes(10), true, clock);
  hx::testing::LogCapture log;
  const Error err("HTTP 503 can't get credentials: unavailable");
  int new_errors = 0;
  // 361 tries at 5 second steps cover 0 to 1800 seconds, both ends included, which is why the 30
  // minute warning is counted.
  for (int i = 0; i <= 360; ++i) {  // 0 s to 30 min
    new_errors += ce.Update(err);
    // The success after each failure would make every try a new error if the throttle were not
    // sticky.
    ce.Update(nullptr);
    clock.Advance(seconds(5));
  }
  // The three later warnings are repeats, for which Update returns false.
  EXPECT_EQ(new_errors, 1);
  // At 0, 10, 20 and 30 minutes.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>(4,
                                     "[WARN] ConnectToDB: HTTP 503 can't get credentials: "
                                     "unavailable"));
}

// The same error is new again after a success, although far less than the interval has passed. The
// second success in a row checks that forgetting with nothing remembered has no effect.
TEST(ErrLogger, NotStickyForgetsOnSuccess) {
  FakeClock clock;
  currentError ce = ErrLogger("", minutes(10), false, clock);
  EXPECT_EQ(ce.prefix(), "");
  RunSteps(clock, ce,
           {
               {seconds(0), "A", {}, true, "[WARN] A"},
               {seconds(5), nullptr, {}, false, nullptr},
               {seconds(5), "A", {}, true, "[WARN] A"},
               {seconds(5), "A", {}, false, nullptr},
               {seconds(5), nullptr, {}, false, nullptr},
               {seconds(0), nullptr, {}, false, nullptr},
               {seconds(5), "A", {}, true, "[WARN] A"},
           });
}

// With a zero interval no amount of elapsed time brings a repeat back to a warning: an hour later
// it is still a debug line. A different error still warns.
TEST(ErrLogger, ZeroIntervalRepeatsAtDebugLevel) {
  FakeClock clock;
  currentError ce = ErrLogger("p", Duration::zero(), false, clock);
  RunSteps(clock, ce,
           {
               {seconds(0), "A", {}, true, "[WARN] p A"},
               {seconds(0), "A", {}, false, "[DEBUG] p A"},
               {minutes(60), "A", {}, false, "[DEBUG] p A"},
               {seconds(0), "B", {}, true, "[WARN] p B"},
           });
}

// Code 7 with another message stays silent, while the same message under code 8 is new. Dropping
// the code changes the identity from "8" to the message text, so that is new as well.
TEST(ErrLogger, ErrorsWithACodeAreTheSameByCode) {
  FakeClock clock;
  currentError ce = ErrLogger("", minutes(10), true, clock);
  RunSteps(clock, ce,
           {
               {seconds(0), "dial failed", 7, true, "[WARN] dial failed"},
               {seconds(5), "read failed", 7, false, nullptr},
               {seconds(5), "read failed", 8, true, "[WARN] read failed"},
               {seconds(5), "read failed", {}, true, "[WARN] read failed"},
               {seconds(5), "read failed", {}, false, nullptr},
           });
}

// A wrapper is not known by the code of what it wraps: two failures of
// different endpoints with the same system error are two errors.
TEST(ErrLogger, AWrapperIsKnownByItsOwnMessage) {
  FakeClock clock;
  currentError ce = ErrLogger("", minutes(10), true, clock);
  hx::testing::LogCapture log;
  const Error refused("connect: connection refused", "*os.SyscallError", 111);
  const Error a = Error::Wrap("Get \"http://a/\": connection refused", refused, "*url.Error");
  const Error b = Error::Wrap("Get \"http://b/\": connection refused", refused, "*url.Error");
  EXPECT_EQ(a.code(), std::nullopt);
  EXPECT_EQ(a.cause()->code(), 111);
  EXPECT_TRUE(ce.Update(a));
  EXPECT_FALSE(ce.Update(a));
  EXPECT_TRUE(ce.Update(b));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[WARN] Get \"http://a/\": connection refused",
                                      "[WARN] Get \"http://b/\": connection refused"}));
}

}  // namespace
}  // namespace hx::conn

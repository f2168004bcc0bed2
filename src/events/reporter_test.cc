// The event reporter against the fake service API over HTTP, fed by
// test-owned queues standing in for the events queue and the tick
// subscription.
#include "events/reporter.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <map>
#include <thread>

#include "fake_api_peer.h"
#include "log_capture.h"

namespace hx::events {
namespace {

using hx::testing::Eventually;
using std::chrono::hours;
using std::chrono::seconds;

const WallTime kT0 = WallTime(seconds(FakeClock::kDefaultStartUnixSeconds));
constexpr char kOtherThrottled[] = "Replication Lag";

api::Event Ev(const std::string& type, const std::string& uuid) {
  api::Event e;
  e.Start = 1704209000;
  e.UUID = uuid;
  e.Host = 12;
  e.Type = type;
  e.Level = "warn";
  return e;
}

// The reporter as a loop task on `loop`, fed by the given queues.
std::shared_ptr<robust::LoopTask> Go(loop::Loop& loop, api::EventsService& service,
                                     BoundedQueue<api::Event>& events, BoundedQueue<WallTime>& ticks,
                                     Duration resend_period, const std::set<std::string>& throttled,
                                     OneShot* cancel = nullptr) {
  return robust::LoopTask::Go(loop, {.name = kTaskName, .ticks = &ticks, .cancel = cancel},
                              [&, resend_period](robust::TaskRun&) {
    return std::make_unique<ReporterStep>(service, events, resend_period, throttled);
  });
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(api_.port(), 0) << api_.first_line(); }
  void TearDown() override { Stop(); }

  void Start(Duration resend_period) {
    loop_.Start("events-test");
    task_ = Go(loop_, service_, events_, ticks_, resend_period, throttled_);
  }
  // Ends the tick subscription and waits for the reporter to end.
  void Stop() {
    ticks_.Close();
    if (task_) task_->Ended().Wait();
  }
  void Put(const std::string& type, const std::string& uuid) {
    ASSERT_TRUE(events_.Put(Ev(type, uuid)));
  }
  // Delivers a tick at `t` and waits until the reporter has taken it: events
  // put afterwards come after this tick.
  void Tick(WallTime t) {
    ASSERT_TRUE(ticks_.Put(t));
    ASSERT_TRUE(Eventually([&] { return ticks_.Size() == 0; })) << "the reporter took no tick";
  }
  // The identifiers of the events the service was asked to create, in order.
  std::vector<std::string> Created() {
    std::vector<std::string> out;
    simdjson::dom::parser p;
    for (const auto& r : api_.Requests()) {
      EXPECT_EQ(r.method + " " + r.path, "POST /api/v2/events");
      out.emplace_back(std::string_view(p.parse(r.body)["uuid"]));
    }
    return out;
  }

  hx::testing::LogCapture log_;
  hx::testing::FakeApiPeer api_;
  api::Client client_{"tok-s3cret-9"};
  api::EventsService service_{client_};
  const std::set<std::string> throttled_ = {kDatabaseConnectionError, kOtherThrottled};
  BoundedQueue<api::Event> events_{kQueueCapacity};
  BoundedQueue<WallTime> ticks_{1};
  loop::Loop loop_;
  std::shared_ptr<robust::LoopTask> task_;
};

TEST_F(ReporterTest, ThrottledTypeOncePerResendPeriod) {
  Start(seconds(60));
  for (int i = 0; i <= 150; ++i) {
    const std::string n = std::to_string(i);
    if (i == 0) Put(kDatabaseConnectionError, "db-0-early");  // replaced by the next
    Put(kDatabaseConnectionError, "db-" + n);
    if (i == 30) Put(kOtherThrottled, "lag-30");  // a type of its own, not held up by the first
    Tick(kT0 + seconds(i));
  }
  Stop();
  // 60 s after the first sending is not yet more than the period; 61 s is.
  EXPECT_EQ(Created(), (std::vector<std::string>{"db-0", "lag-30", "db-61", "db-122"}));
  auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[INFO] created event db-0/1704209000 (Database Connection Error)");
}

TEST_F(ReporterTest, OtherTypesGoAtOnce) {
  Start(hours(1));
  Put(kDatabaseConnectionError, "db-pending");
  Put("Agent Note", "note-1");
  // Sent without waiting for a tick, and ahead of the throttled event before it.
  ASSERT_TRUE(Eventually([&] { return api_.Requests().size() == 1; }));
  EXPECT_EQ(Created(), (std::vector<std::string>{"note-1"}));
  Tick(kT0);
  Stop();
  EXPECT_EQ(Created(), (std::vector<std::string>{"note-1", "db-pending"}));
}

TEST_F(ReporterTest, PendingEventsFlushedWhenTheTicksEnd) {
  Start(hours(1));
  Put(kDatabaseConnectionError, "db-a");
  Tick(kT0);
  Put(kDatabaseConnectionError, "db-b");  // within the hour: dropped at the next tick
  Tick(kT0 + seconds(1));
  Put(kDatabaseConnectionError, "db-c");
  Put(kOtherThrottled, "lag-c");
  Stop();  // within the hour, still sent
  auto created = Created();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0], "db-a");
  EXPECT_EQ(std::set<std::string>(created.begin() + 1, created.end()),
            (std::set<std::string>{"db-c", "lag-c"}));
}

TEST_F(ReporterTest, ClosedEventQueueDoesNotEndTheReporter) {
  Start(seconds(60));
  Put(kDatabaseConnectionError, "db-a");
  events_.Close();
  EXPECT_FALSE(events_.Put(Ev(kDatabaseConnectionError, "too late")));
  for (int i = 0; i < 5; ++i) Tick(kT0 + seconds(i));  // still taken
  Stop();
  EXPECT_EQ(Created(), (std::vector<std::string>{"db-a"}));
}

TEST_F(ReporterTest, FailedSendingStillStartsThePeriod) {
  api_.Script(R"([{"path":"/api/v2/events","status":500,"times":2}])");
  Start(seconds(60));
  Put("Agent Note", "note-lost");  // not throttled, failed: lost
  Put(kDatabaseConnectionError, "db-a");
  Tick(kT0);
  Put(kDatabaseConnectionError, "db-b");
  Tick(kT0 + seconds(30));
  Put(kDatabaseConnectionError, "db-c");
  Tick(kT0 + seconds(61));
  Stop();
  EXPECT_EQ(Created(), (std::vector<std::string>{"note-lost", "db-a", "db-c"}));
  std::vector<std::string> warnings;
  for (const auto& l : log_.Lines()) {
    if (l.starts_with("[WARN]")) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u) << log_.Text();
  for (const auto& w : warnings) {
    EXPECT_TRUE(
        w.starts_with("[WARN] error sending event to API: HTTP Status Code: 500 "
                      "Internal Server Error [sending "))
        << w;
  }
  EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
}

// The sendings run on the worker inside the task's cancel scope: once the
// cancel is raised (the shutdown began), a sending is given up unsent.
TEST_F(ReporterTest, ARaisedCancelGivesUpTheSendingOnTheWorker) {
  OneShot cancel;
  loop_.Start("events-test");
  task_ = Go(loop_, service_, events_, ticks_, hours(1), throttled_, &cancel);
  Put("Agent Note", "note-sent");
  ASSERT_TRUE(Eventually([&] { return api_.Requests().size() == 1; }));
  cancel.Raise();
  Put("Agent Note", "note-given-up");
  Put(kDatabaseConnectionError, "db-given-up");
  Stop();  // the flush at the end is given up too
  EXPECT_EQ(Created(), (std::vector<std::string>{"note-sent"}));
  EXPECT_NE(log_.Text().find("error sending event to API:"), std::string::npos) << log_.Text();
}

// Several senders on a small queue: they wait while it is full, and every
// event is dealt with once.
TEST(Reporter, ConcurrentSendersOnAFullQueue) {
  hx::testing::LogCapture log;
  hx::testing::FakeApiPeer api;
  ASSERT_GT(api.port(), 0);
  api::Client client("t");
  api::EventsService service(client);
  BoundedQueue<api::Event> events(2);
  BoundedQueue<WallTime> ticks(1);
  const std::set<std::string> throttled = {kDatabaseConnectionError};
  loop::Loop loop;
  loop.Start("events-test");
  auto reporter = Go(loop, service, events, ticks, hours(1), throttled);

  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 4; ++i) {
        events.Put(Ev(kDatabaseConnectionError, fmt::format("db-{}-{}", s, i)));
        events.Put(Ev("Agent Note", fmt::format("note-{}-{}", s, i)));
      }
    });
  }
  for (auto& t : senders) t.join();
  // Each sender's last event is a note: once all twelve are created, every
  // event has been taken.
  EXPECT_TRUE(Eventually([&] { return api.Requests().size() == 12; }));
  ticks.Close();
  reporter->Ended().Wait();

  std::map<std::string, int> kinds;
  simdjson::dom::parser p;
  for (const auto& r : api.Requests()) {
    std::string uuid(std::string_view(p.parse(r.body)["uuid"]));
    ++kinds[uuid.substr(0, uuid.find('-'))];
  }
  // No tick came: the throttled events replaced one another and the last
  // one went out when the ticks ended.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"db", 1}, {"note", 12}}));
}

}  // namespace
}  // namespace hx::events

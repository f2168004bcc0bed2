// Check-ins and lifecycle events against the fake service API over HTTP,
// with time on a fake clock.
#include "checkin/send.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "fake_api_peer.h"
#include "log_capture.h"

namespace hx::checkin {
namespace {

using hx::testing::Eventually;
using std::chrono::seconds;

constexpr int64_t kStart = FakeClock::kDefaultStartUnixSeconds;  // 2024-01-02 15:30:00 UTC

// "15:31:46" on the fake clock's day, as a wall time.
WallTime At(const std::string& hms) {
  int h = std::stoi(hms.substr(0, 2)), m = std::stoi(hms.substr(3, 2)),
      s = std::stoi(hms.substr(6, 2));
  return WallTime(seconds(kStart + (h - 15) * 3600 + (m - 30) * 60 + s));
}

// The inverse of At.
std::string Hms(WallTime t) {
  int64_t s =
      std::chrono::floor<seconds>(t).time_since_epoch().count() - kStart + 15 * 3600 + 30 * 60;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The value of `key` in a flat JSON object, as its JSON text.
std::string Field(const std::string& json, const char* key) {
  simdjson::dom::parser p;
  return simdjson::minify(p.parse(json)[key]);
}

// The schedule as a loop task on a loop of its own, fed by `ticks`; the queue
// is closed and the task's end waited for on every way out of the test.
class JoinedTask {
 public:
  JoinedTask(BoundedQueue<WallTime>& ticks, Sender& sender, uint64_t host) : ticks_(ticks) {
    loop_.Start("send-test");
    task_ = robust::LoopTask::Go(loop_, {.name = kSendLoopName, .ticks = &ticks, .worker = &worker_},
                                 [&sender, host](robust::TaskRun&) {
                                   return std::make_unique<SendLoopStep>(sender, host);
                                 });
  }
  ~JoinedTask() { Join(); }
  void Join() {
    ticks_.Close();
    task_->Ended().Wait();
  }

 private:
  BoundedQueue<WallTime>& ticks_;
  loop::Loop loop_;
  loop::Worker worker_{"send-test-api"};
  std::shared_ptr<robust::LoopTask> task_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(api_.port(), 0) << api_.first_line(); }

  FakeClock clock_;
  hx::testing::LogCapture log_{log::kDebug, clock_};
  hx::testing::FakeApiPeer api_;
  api::Client client_{"tok-s3cret-77"};
  Table table_{clock_};
  Sender sender_{table_};
};

// The schedule, tick by tick, for a host whose low 32 bits are 42 (the high
// ones must not matter). That host's second is 29 in the minute from 15:30,
// 46 in the one from 15:31, 50 from 15:32, 19 from 15:33, 44 from 15:34
// (worked out apart from the agent: the first four bytes of the MD5 of the
// minute's Unix second plus 42, big-endian, modulo 60).
TEST_F(SendTest, ScheduleFirstTickThenOncePerMinuteAtTheHostsSecond) {
  const uint64_t host = (uint64_t{5} << 32) + 42;
  const struct {
    const char* name;
    const char* first_tick;
    std::set<std::string> lost;  // ticks the subscription never delivers
    std::vector<std::string> sent;
    std::vector<std::string> go_again;
  } cases[] = {
      // A check-in ending on a whole minute schedules within that minute;
      // a tick after the scheduled second (its own was lost) sends.
      {"on the minute",
       "15:30:00",
       {"15:31:46"},
       {"15:30:00", "15:30:29", "15:31:47", "15:32:50", "15:33:19"},
       {"15:30:29", "15:31:46", "15:32:50", "15:33:19", "15:34:44"}},
      {"mid-minute",
       "15:30:30",
       {},
       {"15:30:30", "15:31:46", "15:32:50", "15:33:19"},
       {"15:31:46", "15:32:50", "15:33:19", "15:34:44"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    hx::testing::LogCapture log(log::kDebug, clock);
    hx::testing::FakeApiPeer api;
    ASSERT_GT(api.port(), 0);
    Table table(clock);
    Sender sender(table);
    sender.Setup("du-ze-reraror", "1.2.3", "", client_);

    BoundedQueue<WallTime> ticks(1);
    JoinedTask loop(ticks, sender, host);
    size_t done = 0;
    for (WallTime t = At(c.first_tick); t <= At("15:34:00"); t += seconds(1)) {
      // The clock shows the tick's second while the loop handles it: a send
      // is waited for before time moves on.
      clock.Advance(t - clock.Now());
      const std::string hms = Hms(t);
      if (c.lost.contains(hms)) continue;
      ASSERT_TRUE(ticks.Put(t));
      if (std::find(c.sent.begin(), c.sent.end(), hms) != c.sent.end()) {
        ++done;
        ASSERT_TRUE(Eventually([&] { return CountContaining(log.Lines(), "Go again") >= done; }))
            << "no check-in at " << hms;
      }
    }
    loop.Join();  // the subscription ends: so does the loop

    auto requests = api.Requests();
    ASSERT_EQ(requests.size(), c.sent.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].path, "/api/v2/hosts/21474836522/agents/du-ze-reraror/checkin");
      EXPECT_EQ(Field(requests[i].body, "ts"), std::to_string(Ts::FromTime(At(c.sent[i])).value));
      EXPECT_EQ(Field(requests[i].body, "tasks"), "[]");  // no task has registered
    }
    std::vector<std::string> want;
    for (const auto& t : c.go_again) {
      want.push_back("[DEBUG] \tCheckin done! Go again at 2024-01-02 " + t + " +0000 UTC");
    }
    std::vector<std::string> got;
    for (const auto& l : log.Lines()) {
      if (l.find("Go again") != std::string::npos) got.push_back(l);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(CountContaining(log.Lines(), "[INFO] checkin OK"), c.sent.size());
  }
}

TEST_F(SendTest, BodyCarriesTheAgentAndEveryTask) {
  sender_.Setup("du-ze-reraror", "1.2.3", "built by ci 4f2a9c", client_);
  State db = table_.Start("connectToDB");
  clock_.Advance(seconds(5));
  db.Unfinished("no credentials");
  State status = table_.Start("getStatus");
  status.Ok();
  table_.Update("collectQuerySamples", kOk, "");
  clock_.Advance(seconds(2));
  sender_.Send(12);

  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v2/hosts/12/agents/du-ze-reraror/checkin");
  const std::string body = requests[0].body;
  const std::string agent =
      fmt::format(R"({{"pid":{},"version":"1.2.3","started":{},"sha":"4f2a9c","ts":{},"tasks":)",
                  getpid(), kStart, kStart + 7);
  ASSERT_EQ(body.substr(0, agent.size()), agent) << body;
  // The tasks come in no particular order.
  simdjson::dom::parser p;
  std::set<std::string> tasks;
  for (simdjson::dom::element t : p.parse(body)["tasks"].get_array()) {
    tasks.insert(simdjson::minify(t));
  }
  const std::set<std::string> want = {
      fmt::format(
          R"({{"name":"connectToDB","status":"Unfinished","event":"no credentials","ts":{}}})",
          kStart + 5),
      fmt::format(R"({{"name":"getStatus","status":"OK","event":"","ts":{}}})", kStart + 5),
      fmt::format(R"({{"name":"collectQuerySamples","status":"OK","event":"","ts":{}}})",
                  kStart + 5),
  };
  EXPECT_EQ(tasks, want) << body;
}

TEST_F(SendTest, OutcomeLines) {
  const struct {
    const char* name;
    const char* script;  // empty: no API client set up
    bool reachable;
    const char* line;  // the whole line, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"200", R"([{"status":200}])", true, "[INFO] checkin OK", false},
      {"201", R"([{"status":201}])", true, "[INFO] checkin failed with http status 201 201 Created",
       false},
      {"500", R"([{"status":500}])", true,
       "[WARN] checkin failed: HTTP Status Code: 500 Internal Server Error [sending ", true},
      {"refused", "[]", false, "[WARN] checkin failed: ", true},
      {"no client", "", true, "[WARN] checkin failed: checkin: no API client set up", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Table table(clock_);
    Sender sender(table);
    api_.Script(*c.script ? c.script : "[]");
    api::SetBaseURI(c.reachable ? api_.BaseURI()
                                : "http://127.0.0.1:" + std::to_string(testing::FreePort()));
    if (*c.script) sender.Setup("du-ze-reraror", "1.2.3", "", client_);
    sender.Send(12);
    std::vector<std::string> lines;  // the transport's own debug lines aside
    for (auto& l : log_.Lines()) {
      if (!l.starts_with("[DEBUG]")) lines.push_back(std::move(l));
    }
    ASSERT_EQ(lines.size(), 1u) << log_.Text();
    if (c.prefix) {
      EXPECT_EQ(lines[0].substr(0, std::string(c.line).size()), c.line) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
  }
}

// Sends from several threads (the schedule and an immediate check-in) while
// tasks change their statuses: each check-in carries a whole table.
TEST_F(SendTest, ConcurrentSendsWhileTasksChange) {
  sender_.Setup("du-ze-reraror", "1.2.3", "", client_);
  State busy = table_.Start("getStatus");
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) i % 2 ? busy.Ok() : busy.Warn("slow");
  });
  std::thread a([&] {
    for (int i = 0; i < 4; ++i) sender_.Send(12);
  });
  for (int i = 0; i < 4; ++i) sender_.Send(12);
  a.join();
  changer.join();
  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests) {
    const std::regex whole_table(
        R"re("tasks":\[\{"name":"getStatus","status":"(Started|OK|Warn)")re");
    EXPECT_TRUE(std::regex_search(r.body, whole_table)) << r.body;
  }
}

TEST_F(SendTest, LifecycleEvents) {
  const std::regex uuid(R"("uuid":"[0-9a-f]{32}")");
  auto without_uuid = [&](const std::string& body) {
    return std::regex_replace(body, uuid, R"("uuid":"U")");
  };
  clock_.Advance(seconds(3));
  SendStartupEvent(client_, 12, "du-ze-reraror", "1.2.3", clock_);
  SendShutdownEvent(client_, 12, "du-ze-reraror 1.2.3 stopped: signal received (terminated)",
                    clock_);
  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto event = [&](const char* type, const char* message) {
    return fmt::format(R"({{"start":{},"uuid":"U","host":12,"type":"{}","group":"system",)"
                       R"("metric":"","duration":0,"level":"info","score":0,"digest":"0",)"
                       R"("message":"{}","meta":""}})",
                       kStart + 3, type, message);
  };
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/api/v2/events");
    EXPECT_TRUE(std::regex_search(r.body, uuid)) << r.body;
  }
  EXPECT_EQ(without_uuid(requests[0].body),
            event("Agent Startup", "du-ze-reraror starting version 1.2.3"));
  EXPECT_EQ(without_uuid(requests[1].body),
            event("Agent Shutdown", "du-ze-reraror 1.2.3 stopped: signal received (terminated)"));
  EXPECT_NE(Field(requests[0].body, "uuid"), Field(requests[1].body, "uuid"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[INFO] sent agent startup event to API",
                                                    "[INFO] sending shutdown event"}));

  log_.Clear();
  api_.Script(R"([{"path":"/api/v2/events","status":503}])");
  SendStartupEvent(client_, 12, "du-ze-reraror", "1.2.3", clock_);
  SendShutdownEvent(client_, 12, "bye", clock_);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u) << log_.Text();
  EXPECT_EQ(lines[0], "[INFO] could not send agent startup event to API");
  EXPECT_EQ(lines[1], "[INFO] sending shutdown event");
  EXPECT_TRUE(lines[2].starts_with(
      "[INFO] could not send shutdown event: HTTP Status Code: 503 Service Unavailable"))
      << lines[2];
  EXPECT_EQ(api_.Requests().size(), 4u);  // neither is retried
  EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace hx::checkin

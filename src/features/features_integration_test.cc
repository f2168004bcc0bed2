// Feature publication against the fake service API over HTTP, timed by a
// fake clock.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/services.h"
#include "features/features.h"
#include "log_capture.h"
#include "loop_task_run.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "ticker/ticker.h"
#include "eventually.h"

namespace hx::features {
namespace {

// The publishing task on a loop of its own, fed by `ticks`, until they end.
void SendLoop(Registry& reg, const std::string& agent, uint64_t host, Publisher* client,
              BoundedQueue<WallTime>& ticks) {
  hx::testing::RunLoopTaskUntilEnded(kSendLoopSubscriber, ticks, [&](robust::TaskRun&) {
    return std::make_unique<PublishStep>(reg, agent, host, client);
  });
}


using hx::testing::PeerProcess;
using hx::testing::SourceDir;
using std::chrono::seconds;

constexpr uint32_t kStart = FakeClock::kDefaultStartUnixSeconds;
constexpr char kRoute[] = "/api/v2/hosts/12/agents/du-ze-reraror/features";

// Waits (in real time, bounded) for `cond`.
using hx::testing::Eventually;

// Runs `f` when the scope ends, also after a failed ASSERT.
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> f_;
};

std::vector<std::string> RecordLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Moves the clock one second, once the ticker's thread (the only one that
// waits on the clock) is waiting, and returns once it waits again, that is
// once it has delivered the tick.
void Step(FakeClock& clock) {
  clock.AwaitWaiters(1);
  clock.Advance(seconds(1));
  clock.AwaitWaiters(1);
}

class FeaturesOverHttp : public ::testing::Test {
 protected:
  void StartPeer(const std::string& script) {
    std::ofstream(dir_ / "script.json") << script;
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0",
                                 "--record", record_, "--script", dir_ / "script.json"});
    ASSERT_GT(peer_->port(), 0) << peer_->first_line();
    api::SetBaseURI("http://127.0.0.1:" + std::to_string(peer_->port()) + "/api");
  }

  // One recorded request: its method and path, and its body's features.
  struct Published {
    std::string method, path;
    bool gzip = false;
    std::vector<api::AgentFeature> features;
    std::vector<bool> has_attributes_key;
  };
  Published Parse(const std::string& line) {
    Published p;
    simdjson::dom::element req = parser_.parse(line);
    p.method = std::string(std::string_view(req["method"]));
    p.path = std::string(std::string_view(req["path"]));
    p.gzip = bool(req["gzip"]);
    for (simdjson::dom::element f : req["body"].get_array()) {
      api::AgentFeature a;
      a.Name = std::string(std::string_view(f["name"]));
      a.Description = std::string(std::string_view(f["description"]));
      a.State = std::string(std::string_view(f["state"]));
      a.Severity = std::string(std::string_view(f["severity"]));
      a.StateExtra = std::string(std::string_view(f["extra"]));
      a.Ts = static_cast<uint32_t>(uint64_t(f["ts"]));
      simdjson::dom::object attrs;
      p.has_attributes_key.push_back(!f["attributes"].get(attrs));
      if (p.has_attributes_key.back()) {
        for (auto [k, v] : attrs) a.Attributes[std::string(k)] = std::string(std::string_view(v));
      }
      p.features.push_back(std::move(a));
    }
    return p;
  }

  hx::testing::TempDir dir_{"hx-features"};
  const std::string record_ = dir_ / "record.jsonl";
  std::unique_ptr<PeerProcess> peer_;
  simdjson::dom::parser parser_;
  FakeClock clock_;
  hx::testing::LogCapture log_{log::kInfo, clock_};
  Registry reg_{clock_};
  robust::TaskRunner runner_{robust::RunOptions{}, clock_};
  api::Client client_{"tok-features"};
};

TEST_F(FeaturesOverHttp, FirstPublicationAt15sAndAFailureRetriedAbout37sLaterWithTheWholeList) {
  StartPeer(R"([{"method": "POST", "path": ")" + std::string(kRoute) +
            R"(", "times": 1, "status": 500}])");
  AgentFeatures af = InitFeatures(reg_, {.security_gateway = true}, nullptr, runner_,
                                  "du-ze-reraror", 12, std::nullopt);
  af.db_connection.SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kError,
                                 "Can't connect to DB; check credentials");

  // Ticks of the fake clock fed one at a time, each followed by a repeat of
  // itself: the loop takes the repeat only once it has handled the tick, and
  // a repeated second is nothing new to it. So when the repeat has been
  // taken, every publication up to that tick has been recorded.
  BoundedQueue<WallTime> ticks(1);
  AgentsPublisher publisher{api::AgentsService(client_)};
  std::thread loop([&] { SendLoop(reg_, "du-ze-reraror", 12, &publisher, ticks); });
  Finally stop([&] {
    ticks.Close();
    loop.join();
  });
  auto handled = [&] {
    ticks.Put(clock_.Now());
    ticks.Put(clock_.Now());
    ASSERT_TRUE(Eventually([&] { return ticks.Size() == 0; }));
  };
  auto tick_to = [&](uint32_t second) {
    while (Ts::Now(clock_).value < kStart + second) {
      clock_.Advance(seconds(1));
      handled();
    }
  };
  // The loop has started (and fixed its first check at 15) once it has
  // handled a tick of second 0.
  handled();

  tick_to(14);
  EXPECT_EQ(RecordLines(record_).size(), 0u);
  tick_to(15);
  EXPECT_EQ(RecordLines(record_).size(), 1u) << "published at 15";
  // Retried 37 s later, less or more by up to a fifth: 30 to 44 s.
  tick_to(44);
  EXPECT_EQ(RecordLines(record_).size(), 1u);
  tick_to(59);
  ASSERT_EQ(RecordLines(record_).size(), 2u) << "retried at 15 + 37 ± 7";
  tick_to(80);
  EXPECT_EQ(RecordLines(record_).size(), 2u) << "nothing changed since: nothing published";

  for (const std::string& line : RecordLines(record_)) {
    Published p = Parse(line);
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.path, kRoute);
    EXPECT_TRUE(p.gzip);
    ASSERT_EQ(p.features.size(), 2u);
    const api::AgentFeature& db = p.features[0];
    EXPECT_EQ(db.Name, "DB Connection");
    EXPECT_EQ(db.Description, "DB Connection");
    EXPECT_EQ(db.State, "SetupRequired");
    EXPECT_EQ(db.Severity, "error");
    EXPECT_EQ(db.StateExtra, "Can't connect to DB; check credentials");
    EXPECT_EQ(db.Ts, kStart);
    EXPECT_FALSE(p.has_attributes_key[0]) << "no attributes: no key";
    const api::AgentFeature& qs = p.features[1];
    EXPECT_EQ(qs.Name, "Query Samples");
    EXPECT_EQ(qs.Description, "Query samples");
    EXPECT_EQ(qs.State, "Initializing");
    EXPECT_EQ(qs.Severity, "info");
    EXPECT_EQ(qs.StateExtra, "");
    EXPECT_EQ(qs.Attributes, (std::map<std::string, std::string>{
                                 {"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "on"}}));
  }
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[INFO] features.SendLoop: []api.AgentFeature{"));
  EXPECT_TRUE(lines[1].starts_with("[WARN] SendLoop error: HTTP Status Code: 500")) << lines[1];
  EXPECT_EQ(lines[2], lines[0]) << "nothing had succeeded: the whole list again";
  EXPECT_TRUE(lines[3].starts_with("[INFO] service API answers again after 1 failed request since "))
      << lines[3];
}

// InitFeatures' own task: subscribes, publishes what was set at start-up
// once the initial delay has passed, and ends with the ticker.
TEST_F(FeaturesOverHttp, InitFeaturesStartsThePublishingTask) {
  StartPeer("[]");
  auto ticker = ticker::Ticker::New(clock_, seconds(1), Duration::zero());
  AgentFeatures af = InitFeatures(reg_, {.disable_sampling_text = true}, ticker, runner_,
                                  "du-ze-reraror", 12, api::AgentsService(client_));
  ASSERT_TRUE(af.publisher);
  Finally stop([&] {
    ticker->Stop();
    af.publisher->Ended().Wait();
  });
  ASSERT_TRUE(Eventually([&] { return ticker->IsSubscribed(kSendLoopSubscriber); }));

  for (int i = 0; i < 14; ++i) Step(clock_);
  af.db_connection.SetState(ServiceState::kOk);
  EXPECT_TRUE(RecordLines(record_).empty());
  // The task publishes at the first tick it handles from 15 s after it read
  // the clock. It may have read it a few steps late (the subscription comes
  // first), or taken a tick or two late (a busy subscriber loses a tick).
  bool published = false;
  for (int i = 0; i < 30 && !published; ++i) {
    Step(clock_);
    for (int j = 0; j < 2000 && !published; ++j) {
      published = !RecordLines(record_).empty();
      if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(published);
  Published p = Parse(RecordLines(record_)[0]);
  ASSERT_EQ(p.features.size(), 2u);
  EXPECT_EQ(p.features[0].State, "Ok");
  EXPECT_EQ(p.features[0].Ts, kStart + 14);
  EXPECT_EQ(p.features[1].State, "Initializing");
  EXPECT_EQ(p.features[1].Attributes["default"], "metadata");
  EXPECT_EQ(p.features[1].Attributes["sdv"], "off");

  ticker->Stop();
  ASSERT_TRUE(Eventually([&] { return !ticker->IsSubscribed(kSendLoopSubscriber); }))
      << "the task ends with the ticker, giving up its subscription";
  EXPECT_EQ(RecordLines(record_).size(), 1u);
}

}  // namespace
}  // namespace hx::features

// The agent's API-calling tasks, each started as the agent starts it, with
// the host's offset in the second: one ticker on whole seconds (of a fake
// clock) drives them all, and no request reaches the fake API sooner than
// the offset after what set it off.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "api/services.h"
#include "checkin/send.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "events/reporter.h"
#include "fake_api_peer.h"
#include "features/features.h"
#include "query/forward.h"
#include "ticker/ticker.h"

namespace hx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kOffset = milliseconds(300);

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The task a request comes from, by its route; empty: none of them.
std::string Route(const std::string& path) {
  for (const char* r : {"/checkin", "/features", "/events", "/queries/samples"}) {
    if (path.find(r) != std::string::npos) return r;
  }
  return "";
}

TEST(ApiOffset, EveryApiCallingTaskCallsTheOffsetAfterItsTick) {
  hx::testing::FakeApiPeer api;
  ASSERT_GT(api.port(), 0) << api.first_line();
  api::Client client("token");
  FakeClock clock;  // on a whole second
  const robust::TaskRunner runner(robust::RunOptions{}, clock);
  auto ticker = ticker::Ticker::New(clock, seconds(1), Duration::zero());
  loop::Loop loop;
  loop.Start("offset-test");
  OneShot cancel;

  checkin::Table table(clock);
  checkin::Sender sender(table);
  sender.Setup("du-ze-reraror", "1.0", "b", client);
  features::Registry registry(clock);
  api::EventsService events_service(client);
  BoundedQueue<api::Event> events(40);
  const std::set<std::string> throttled;
  query::SampleQueue samples(16);
  std::unique_ptr<query::SamplesApi> samples_api = query::ServiceSamplesApi(client);
  const query::ForwardOptions forward;

  std::vector<std::shared_ptr<robust::LoopTask>> tasks = {
      checkin::StartSendLoop(loop, ticker, sender, 7, &cancel, runner, kOffset),
      events::StartReporter(loop, ticker, table, events_service, events, std::chrono::hours(1), throttled, &cancel,
                            runner, kOffset),
      query::StartForwarder(loop, ticker, table, samples, forward, {.api = samples_api.get(), .clock = &clock},
                            nullptr, &cancel, runner, kOffset),
  };
  features::AgentFeatures af =
      features::InitFeatures(registry, {.cancel_api = &cancel, .api_offset = kOffset}, ticker, runner,
                             "du-ze-reraror", 7, api::AgentsService(client), loop);
  ASSERT_TRUE(af.publisher);
  tasks.push_back(af.publisher);
  for (const char* name : {checkin::kSendLoopName, events::kTaskName, query::kSendName, features::kSendLoopSubscriber}) {
    ASSERT_TRUE(hx::testing::Eventually([&] { return ticker->IsSubscribed(name); })) << name;
  }

  // The first step comes 14 s on, so that the features are due too (15 s
  // after the publisher read the clock, at most a step late).
  std::map<std::string, int> seen;
  size_t counted = 0;
  for (int step = 0; step < 8 && seen.size() < 4; ++step) {
    const double before = WallSeconds();
    auto sample = std::make_unique<api::QuerySample>();
    sample->Query = 1;
    const std::string_view text = "select 1";
    sample->Text.assign(text.begin(), text.end());
    ASSERT_TRUE(samples.TryPut(std::move(sample)));
    api::Event e;
    e.Type = "Test";
    e.UUID = "e" + std::to_string(step);
    ASSERT_TRUE(events.TryPut(std::move(e)));  // sent as it comes, at the offset too
    clock.Advance(step == 0 ? seconds(14) : seconds(1));
    // Until this step's requests are in: each at the offset after the step,
    // well before the next one.
    std::this_thread::sleep_for(milliseconds(1500));
    const std::vector<hx::testing::ApiRequest> requests = api.Requests();
    for (size_t i = counted; i < requests.size(); ++i) {
      const std::string route = Route(requests[i].path);
      EXPECT_NE(route, "") << requests[i].path;
      EXPECT_GE(requests[i].at - before, std::chrono::duration<double>(kOffset).count())
          << route << " at step " << step;
      ++seen[route];
    }
    counted = requests.size();
  }
  EXPECT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);

  cancel.Raise();
  ticker->Stop();
  for (auto& t : tasks) EXPECT_TRUE(t->Ended().WaitFor(RealClock(), seconds(10)));
  loop.Quit();
}

}  // namespace
}  // namespace hx

// The agent's self-telemetry reaches the aggregator sink over loopback UDP
// through a real send loop: the dropped ticks of a real ticker's slow
// subscriber, and the API traffic of real calls to the fake service API as
// that peer received them. The sink decodes the datagrams on its own; what it
// printed must be exactly the points expected, name, type and value.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "aggregator/send_loop.h"
#include "api/client.h"
#include "api/services.h"
#include "log/log.h"
#include "peer_process.h"
#include "sink_lines.h"
#include "telemetry/telemetry.h"
#include "temp_dir.h"
#include "core/one_shot.h"
#include "robust/loop_task.h"

namespace hx::telemetry {
namespace {

using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

// host, name, value, type, timestamp (0 for the text encoding, which has none)
using Point = std::tuple<uint64_t, std::string, double, char, uint32_t>;

constexpr uint64_t kHost = 7;
constexpr char kAgent[] = "du-ze-reraror";
const WallTime kBase{seconds(FakeClock::kDefaultStartUnixSeconds)};

// What the fake service API has recorded: requests, and request body bytes
// in all and per route key (the segment after "/api/v2/"), keys with bytes only.
struct Received {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> per_route;
};

Received ReadRecord(const std::string& path) {
  Received r;
  const std::string text = ReadFile(path);
  simdjson::dom::parser parser;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    simdjson::dom::element e = parser.parse(text.substr(start, end - start));
    std::string_view p = e["path"];
    const std::string_view prefix = "/api/v2/";
    EXPECT_TRUE(p.starts_with(prefix)) << p;
    p.remove_prefix(prefix.size());
    const std::string key(p.substr(0, p.find_first_of("/?")));
    const uint64_t bytes = uint64_t(int64_t(e["body_bytes"]));
    ++r.requests;
    r.bytes += bytes;
    if (bytes > 0) r.per_route[key] += bytes;
  }
  return r;
}

class TelemetryIntegrationTest : public ::testing::TestWithParam<bool> {};

TEST_P(TelemetryIntegrationTest, TheSinkDecodesDroppedTicksAndApiTraffic) {
  const bool binary = GetParam();
  hx::testing::TempDir dir("hx-telemetry");
  PeerProcess sink({"python3", SourceDir() + "/tools/peers/aggregator_sink.py", "--port", "0",
                    "--out", dir / "sink.jsonl"});
  ASSERT_GT(sink.port(), 0) << sink.first_line();
  PeerProcess fake_api({"python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0",
                        "--record", dir / "record.jsonl"});
  ASSERT_GT(fake_api.port(), 0) << fake_api.first_line();
  api::SetBaseURI("http://127.0.0.1:" + std::to_string(fake_api.port()) + "/api");
  api::Client client("tok3n");
  api::AgentsService agents(client);
  api::EventsService events(client);

  // The shared ticker on a fake clock, ticking at whole seconds, with a
  // subscriber that never reads.
  FakeClock clock(kBase);
  auto ticker = ticker::Ticker::New(clock, seconds(1), Duration::zero());
  clock.AwaitWaiters(1);
  auto slow = ticker->Subscribe("Slow Sub");
  (void)slow->C();

  BoundedQueue<Sample> samples(100);
  aggregator::LoopOptions o;
  o.samples = &samples;
  o.address = "127.0.0.1:" + std::to_string(sink.port());
  o.logger = log::StandardLineWriter();  // no agent name: no count points of the loop's own
  std::thread sender(
      [&] { binary ? aggregator::SendGobsToAggregator(o) : aggregator::SendToAggregator(o); });

  // The API-traffic reporter on its subscription; each Ok it calls tells the
  // test that the tick's sample is on the queue.
  checkin::Table table(clock);
  auto api_sub = ticker->Subscribe(kApiTraffic);
  auto& api_ticks = api_sub->C();
  checkin::State state = table.Start(kApiTraffic);
  BoundedQueue<int> oks(16);
  state.Subscribe([&](const std::string& s) {
    if (s == checkin::kOk) (void)oks.TryPut(1);
  });
  ApiTotals totals;
  loop::Loop loop;
  loop.Start("telemetry-test");
  auto api_reporter = robust::LoopTask::Go(loop, {.name = kApiTraffic, .ticks = &api_ticks}, [&](robust::TaskRun&) {
    return std::make_unique<ApiTrafficStep>(samples, kHost, kAgent, state, totals);
  });

  // The dropped-ticks reporter, given its second half a second after the
  // ticker's phase.
  clock.Advance(milliseconds(500));
  BoundedQueue<WallTime> missed_ticks(1);
  auto missed = robust::LoopTask::Go(loop, {.name = kMissedMultiticks, .ticks = &missed_ticks},
                                     [&](robust::TaskRun&) {
                                       return std::make_unique<MissedMultiticksStep>(
                                           samples, MissedMultiticks(kHost, kAgent, {ticker}));
                                     });
  auto step = [&] {
    clock.AwaitWaiters(1);
    clock.Advance(milliseconds(500));
    clock.AwaitWaiters(1);
    if ((clock.Now() - kBase) % seconds(1) != milliseconds(500)) return;
    ASSERT_TRUE(missed_ticks.Put(clock.Now()));
    OneShot done;  // the loop has handled what came before
    loop.Post([&] { done.Raise(); });
    done.Wait();
  };

  std::multiset<Point> want;
  const std::string a = "agents.du_ze_reraror.";
  auto want_dropped = [&](uint32_t second, double total, double slow_sub) {
    const uint32_t ts = binary ? Ts::FromTime(kBase + seconds(second)).value : 0;
    want.insert({kHost, a + "dropped_ticks", total, 'c', ts});
    if (slow_sub > 0) want.insert({kHost, a + "slow_sub.dropped_ticks", slow_sub, 'g', ts});
  };
  auto want_api = [&](uint32_t second, const Received& now, const Received& before) {
    const uint32_t ts = binary ? Ts::FromTime(kBase + seconds(second)).value : 0;
    want.insert({kHost, a + "api.total.req_count", double(now.requests), 'd', ts});
    want.insert({kHost, a + "api.total.bytes_sent", double(now.bytes), 'd', ts});
    if (now.requests > before.requests) {
      want.insert({kHost, "agents.all.api.total.req_count", double(now.requests - before.requests),
                   'c', ts});
    }
    if (now.bytes > before.bytes) {
      want.insert(
          {kHost, "agents.all.api.total.bytes_sent", double(now.bytes - before.bytes), 'c', ts});
    }
    for (const auto& [key, bytes] : now.per_route) {
      want.insert({kHost, a + "api." + key + ".bytes_sent", double(bytes), 'd', ts});
    }
  };

  // Second 1: traffic before the first tick.
  EXPECT_TRUE(agents.CheckIn(kHost, kAgent, 4242, "1.0.0", 100, "", 160, {}).ok());
  api::Event ev;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  EXPECT_TRUE(events.Create(ev).ok());
  const Received first = ReadRecord(dir / "record.jsonl");
  EXPECT_EQ(first.requests, 2u);
  step();  // the tick
  EXPECT_TRUE(oks.Take());
  step();  // the report
  want_api(1, first, {});
  want_dropped(1, 0, 0);

  // Second 2: more traffic, one request without a body; the slow
  // subscriber loses its first tick.
  EXPECT_TRUE(events.Create(ev).ok());
  EXPECT_TRUE(client.makeRequest("GET", "/config/defaults", {}, std::nullopt, nullptr).ok());
  const Received second = ReadRecord(dir / "record.jsonl");
  EXPECT_EQ(second.requests, 4u);
  step();
  EXPECT_TRUE(oks.Take());
  step();
  want_api(2, second, first);
  want_dropped(2, 1, 1);

  // Second 3: no traffic.
  step();
  EXPECT_TRUE(oks.Take());
  step();
  want_api(3, second, second);
  want_dropped(3, 2, 2);

  // The shutdown order: the ticker stops, the producers end, the queue closes.
  ticker->Stop();
  missed_ticks.Close();
  missed->Ended().Wait();
  api_reporter->Ended().Wait();
  samples.Close();
  sender.join();

  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = ReadFile(dir / "sink.jsonl");
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= want.size()) break;
    usleep(10000);
  }
  EXPECT_EQ(sink.Stop(), 0);
  text = ReadFile(dir / "sink.jsonl");

  std::multiset<Point> got;
  for (const auto& l : hx::testing::ReadSinkLines(text)) {
    ASSERT_EQ(l.error, "");
    got.insert({l.host, l.name, l.value, l.type, static_cast<uint32_t>(binary ? l.ts : 0)});
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Encodings, TelemetryIntegrationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

}  // namespace
}  // namespace hx::telemetry

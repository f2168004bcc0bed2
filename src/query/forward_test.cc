/*
 * Checks the forwarding side of the query samples at three depths: taking one sample off the queue
 * under the filter and text rules, swapping texts and plans for the gateway's hashes, and the
 * whole sender driven by ticks. The first two call their functions directly, while the sender
 * tests run a ForwarderStep on a loop and end it by closing the sample queue or the ticks.
 * Recording fakes stand in for the service and the gateway, except in the last test, which goes
 * through real clients to a scripted peer. Log lines are mostly compared whole, so their wording
 * and order count as behaviour.
 */
#include "query/forward.h"

#include <gtest/gtest.h>

#include <cmath>

#include "digest/digest.h"
#include "fake_api_peer.h"
#include "log_capture.h"
#include "loop_task_run.h"

namespace hx::query {
namespace {

// Truncated starts out true so that a test can tell a text passed on untouched, which keeps the
// flag, from one that was removed or rewritten, which clears it.
std::unique_ptr<api::QuerySample> Sample(uint64_t query, std::string_view text, std::string reason = "") {
  auto s = std::make_unique<api::QuerySample>();
  s->Query = query;
  s->Text.assign(text.begin(), text.end());
  s->Truncated = true;
  s->TextEmptyReason = std::move(reason);
  return s;
}

std::string Text(const api::QuerySample& s) { return std::string(s.Text.begin(), s.Text.end()); }

// The sender on a loop of its own, fed by `ticks`, until it ends.
void SendQuerySamplesToAPI(SampleQueue& queue, BoundedQueue<WallTime>& ticks, checkin::State& state,
                           const ForwardOptions& options, SenderEnv env) {
  // The factory captures everything by reference, which holds because this call returns only after
  // the task has ended.
  hx::testing::RunLoopTaskUntilEnded(kSendName, ticks, [&](robust::TaskRun&) {
    return std::make_unique<ForwarderStep>(queue, state, options, env);
  });
}

TEST(TryGetSample, FiltersAndTextRules) {
  // An entry set to false must act like a missing one: queries 44 and 43 both lose their text
  // below, and only 42 keeps it.
  SampleTextWhitelist whitelist;
  whitelist.Set(42, true);
  whitelist.Set(44, false);
  // A text must match the first pattern and must not match the second. "select secret" matches
  // both and is dropped, so the second one wins.
  auto filter = PatternFilter::New("select", "secret");
  ASSERT_TRUE(filter.has_value());
  struct Case {
    const char* name;
    ForwardOptions options;
    uint64_t query;
    const char* text;
    const char* reason;  // set by the sniffer
    bool dropped;
    const char* want_text;
    // Empty means that the sniffer's own reason has to come through unchanged; otherwise this one
    // replaces it, as "text-disabled" replaces "r".
    const char* want_reason;
  } cases[] = {
      {"sampling disabled", {.disable_sampling = true}, 1, "select 1", "", true, "", ""},
      {"blacklisted", {.filter = filter->get()}, 1, "select secret", "", true, "", ""},
      {"whitelist does not match", {.filter = filter->get()}, 1, "update t", "", true, "", ""},
      {"whitelist matches", {.filter = filter->get()}, 1, "select 1", "", false, "select 1", ""},
      {"text disabled, query whitelisted", {.disable_sampling_text = true, .whitelist = &whitelist}, 42, "select 1", "", false, "select 1", ""},
      {"text disabled", {.disable_sampling_text = true, .whitelist = &whitelist}, 43, "select 1", "r", false, "", "text-disabled"},
      {"text disabled, whitelisted false", {.disable_sampling_text = true, .whitelist = &whitelist}, 44, "x", "", false, "", "text-disabled"},
      {"empty comment", {}, 1, "/**/", "", false, "", "text-empty"},
      {"empty text keeps the sniffer's reason", {}, 1, "", "too-long", false, "", "too-long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleQueue queue(4);
    ASSERT_TRUE(queue.TryPut(Sample(c.query, c.text, c.reason)));
    auto [taken, s] = tryGetSample(queue, c.options);
    if (c.dropped) {
      EXPECT_EQ(taken, Taken::kDropped);
      continue;
    }
    ASSERT_EQ(taken, Taken::kSample);
    EXPECT_EQ(Text(*s), c.want_text);
    EXPECT_EQ(s->TextEmptyReason, std::string(c.want_reason).empty() ? c.reason : c.want_reason);
    // The flag survives only with a non-empty text that is passed on as it came. For query 43 the
    // wanted "" differs from "select 1", so false is expected; for an empty text the two are
    // equal, but the second condition makes it false.
    EXPECT_EQ(s->Truncated, std::string(c.want_text) == c.text && !std::string(c.text).empty() && std::string(c.text) != "/**/");
  }
  SampleQueue queue(1);
  // An open queue with nothing in it and a closed one give different results, since the first
  // means "try again at the next tick" and the second means that no sample will come.
  EXPECT_EQ(tryGetSample(queue, {}).first, Taken::kNone);
  queue.Close();
  EXPECT_EQ(tryGetSample(queue, {}).first, Taken::kClosed);
  // The parenthesis is never closed, so the pattern does not compile. Only the start of the
  // message is compared: it tells which of the two patterns was bad, and the rest is left to the
  // regular expression library.
  EXPECT_EQ(PatternFilter::New("(", "").error().message().rfind("Invalid whitelist pattern: ", 0), 0u);
  EXPECT_EQ(PatternFilter::New("", "a**").error().message().rfind("Invalid blacklist pattern: ", 0), 0u);
}

TEST(TryGetSample, CommentModeThroughTheDigest) {
  digest::Digester digester;
  // Holds the digester by reference, so the digester has to outlive the filters made from this
  // function.
  auto comments = [&digester](std::string_view t) { return digester.Comments(t); };
  SampleTextWhitelist whitelist;
  whitelist.Set(1, true);
  // A pattern keeps just the part it matches, put back between comment marks, while "*" keeps the
  // comment with its inner space, hence the two spaces in the first case. The last two cases tell
  // a query whose comments do not match from one that has no comments.
  struct Case {
    const char* pattern;
    const char* text;
    const char* want_text;
    const char* want_reason;
  } cases[] = {
      {"*", "SELECT 1 /* app:web */", "/*  app:web */", ""},
      {R"(app:\w+)", "SELECT 1 /* app:web */", "/* app:web */", ""},
      {R"(job:\w+)", "SELECT 1 /* app:web */", "", "comments-mismatch"},
      {"*", "SELECT 1", "", "comments-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.text);
    auto filter = CommentFilter::New(c.pattern, comments);
    ASSERT_TRUE(filter.has_value());
    SampleQueue queue(1);
    ASSERT_TRUE(queue.TryPut(Sample(1, c.text)));
    // Comment mode comes with disable-sampling-text: the query is whitelisted.
    auto [taken, s] = tryGetSample(queue, {.disable_sampling_text = true, .whitelist = &whitelist, .comments = filter->get()});
    ASSERT_EQ(taken, Taken::kSample);
    EXPECT_EQ(Text(*s), c.want_text);
    EXPECT_EQ(s->TextEmptyReason, c.want_reason);
    // The flag described the query text as the sniffer cut it. What goes out here is an extract of
    // comments or nothing, so it is cleared in all four cases.
    EXPECT_FALSE(s->Truncated);
  }
  EXPECT_FALSE(CommentFilter::New("(", comments).has_value());
}

// Answers each call with the preset hashes, however many samples were sent, and with status 200. A
// test can so make the number of hashes differ from the number of samples while the call itself
// succeeds.
class FakeGateway final : public GatewayApi {
 public:
  std::vector<std::string> hashes;
  std::vector<std::vector<secgw::QuerySample>> calls;
  std::pair<secgw::SaveSamplesResponse, api::Reply> SaveSamples(const std::vector<secgw::QuerySample>& s) override {
    calls.push_back(s);
    secgw::SaveSamplesResponse r;
    r.SampleID = hashes;
    return {r, api::Reply{api::ApiResponse{200, "200 OK"}, std::nullopt}};
  }
};

TEST(SecurityGateway, TextsAndPlansMoveAndHashesComeBack) {
  hx::testing::LogCapture log(log::kInfo);
  // Builds a new batch for each round because preProcessSecGwSamples changes the samples in place.
  // Only the middle sample has something to hand over: the first is blank and the third has an
  // explain error without a message.
  auto batch = [] {
    std::vector<api::QuerySample> b(3);
    b[1].Text = {'s', 'q'};
    b[1].Plan = R"("{\"p\":1}")";
    b[2].ExplainError = api::ExplainError{0, "", ""};  // no message: stays
    return b;
  };
  FakeGateway gw;
  gw.hashes = {"ab12"};
  auto b = batch();
  preProcessSecGwSamples(b, gw);
  ASSERT_EQ(gw.calls.size(), 1u);
  ASSERT_EQ(gw.calls[0].size(), 1u);
  EXPECT_EQ(gw.calls[0][0].Text, "sq");
  EXPECT_EQ(gw.calls[0][0].Plan.json, R"("{\"p\":1}")");
  // The gateway saw this sample at index 0, yet its hash must land at index 1 of the batch, so the
  // replies have to be mapped back past the samples that were not sent.
  EXPECT_EQ(Text(b[1]), "HXSG:ab12");
  EXPECT_EQ(b[1].Plan, "");
  EXPECT_EQ(Text(b[0]), "");
  EXPECT_TRUE(b[2].ExplainError.has_value());

  // With no hash for the one sample sent, its text and plan must still be gone: a gateway failure
  // may cost the data but must not let it through. The warning shows sent over received, 1/0, and
  // "<nil>" because the reply carried no error.
  gw.hashes.clear();
  b = batch();
  preProcessSecGwSamples(b, gw);
  EXPECT_EQ(Text(b[1]), "");
  EXPECT_EQ(b[1].Plan, "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] SG SaveSamples failed [1/0]: <nil>"});
}

// Records what the sender hands over. Only the call count is guarded, because a test polls it
// while the sender is running; the vectors have no lock and may be read only after the sender has
// ended.
class FakeSamplesApi final : public SamplesApi {
 public:
  std::vector<size_t> batches;  // read by the test once the sender is done
  std::vector<double> latencies;
  std::vector<std::string> plans;
  bool fail = false;
  size_t Calls() {
    MutexLock l(mu_);
    return calls_;
  }
  api::Reply AddSamples(const std::vector<api::QuerySample>& samples) override {
    {
      MutexLock l(mu_);
      // Raised before the vectors are filled, so a new count says that a call has begun, not that
      // its samples can be read yet.
      ++calls_;
    }
    batches.push_back(samples.size());
    for (const auto& s : samples) {
      latencies.push_back(s.Latency);
      plans.push_back(s.Plan);
    }
    // Comes after the recording, so a failed call still shows up in the batches.
    if (fail) return api::Reply{std::nullopt, Error("dial tcp: connection refused")};
    return api::Reply{api::ApiResponse{200, "200 OK"}, std::nullopt};
  }

 private:
  Mutex mu_;
  size_t calls_ GUARDED_BY(mu_) = 0;
};

TEST(SendQuerySamplesToAPI, OneCallPerTickAndAMinuteSummary) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  checkin::State state = table.Start(kSendName);
  SampleQueue queue(kSampleQueueCapacity);
  BoundedQueue<WallTime> ticks(128);
  FakeSamplesApi api;
  // 60 ticks of 10 samples, then a quiet tick, then the queue closes with 3 left.
  std::thread sender([&] { SendQuerySamplesToAPI(queue, ticks, state, {}, {.api = &api}); });
  for (int t = 0; t < 60; ++t) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.TryPut(Sample(i, "select 1")));
    // The wait after each tick keeps the batches apart. Without it the next ten samples could be
    // queued before the pass for this tick had run, and one call could carry twenty.
    ASSERT_TRUE(ticks.Put(WallTime()));
    while (api.Calls() < size_t(t + 1)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.TryPut(Sample(i, "select 1")));
  // Closed before the last tick is put, so that one pass finds the three samples and then the end
  // of the queue. That alone must end the sender, as the ticks stay open.
  queue.Close();
  ASSERT_TRUE(ticks.Put(WallTime()));
  // After the join the fake's vectors can be read without a lock.
  sender.join();
  std::vector<size_t> want(60, 10);
  want.push_back(3);
  EXPECT_EQ(api.batches, want);
  // The summary comes after 60 bundles of 10, which makes 600, and the counts then start again:
  // the last line reports just the 3 samples sent on the way out, after the exit message.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[INFO] sent 600 query samples (60 bundles) to API",
                                                   "[INFO] Samples channel closed, exiting SendQuerySamplesToAPI",
                                                   "[INFO] sent 3 query samples (1 bundles) to API"}));
  EXPECT_EQ(table.Get(kSendName), checkin::kOk);
}

TEST(SendQuerySamplesToAPI, FailuresBadLatenciesAndShutdown) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  checkin::State state = table.Start(kSendName);
  SampleQueue queue(kSampleQueueCapacity);
  BoundedQueue<WallTime> ticks(8);
  FakeSamplesApi api;
  api.fail = true;
  auto nan = Sample(1, "x");
  // JSON has no way to write a NaN, so the sender has to replace it before the samples are
  // encoded.
  nan->Latency = NAN;
  // Not valid JSON. It must arrive wrapped as a JSON string, so that one bad plan cannot spoil the
  // body of the whole batch.
  nan->Plan = "{broken";
  ASSERT_TRUE(queue.TryPut(std::move(nan)));
  ASSERT_TRUE(queue.TryPut(Sample(2, "y")));
  ASSERT_TRUE(ticks.Put(WallTime()));
  ASSERT_TRUE(ticks.Put(WallTime()));  // a quiet tick: no call
  // Both ticks are in and the source is closed before the sender starts, so the result does not
  // depend on timing: the first tick takes both samples and the second finds none.
  ticks.Close();
  SendQuerySamplesToAPI(queue, ticks, state, {}, {.api = &api});
  EXPECT_EQ(api.batches, std::vector<size_t>{2});
  EXPECT_EQ(api.latencies, (std::vector<double>{0, 0}));
  EXPECT_EQ(api.plans, (std::vector<std::string>{R"("{broken")", ""}));
  // The quiet tick after the failed call must not turn the status back to OK.
  EXPECT_EQ(table.Get(kSendName), checkin::kError);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[WARN] sending 1 query samples with a latency that is not a number as 0",
                             "[WARN] error sending 2 samples to API: dial tcp: connection refused"}));

  // Samples still queued when the ticks end are dropped, and counted.
  log.Clear();
  ASSERT_TRUE(queue.TryPut(Sample(3, "z")));
  BoundedQueue<WallTime> ended(1);
  ended.Close();
  SendQuerySamplesToAPI(queue, ended, state, {}, {.api = &api});
  // Still the single call of the first run: the pass at shutdown sends nothing.
  EXPECT_EQ(api.batches.size(), 1u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] not sending 1 query samples: shutting down"});
}

// A pass takes at most kMaxBatch samples, whether the filters keep them or
// not: a flood that is dropped whole must not keep one pass going while the
// queue refills. Here the queue holds more than two passes' worth; one tick,
// then the ticks end, so the sender makes exactly two passes (the second its
// shutdown pass) and leaves the rest queued.
TEST(SendQuerySamplesToAPI, APassTakesAtMostItsBatchKeptOrDropped) {
  auto filter = PatternFilter::New("", "secret");
  ASSERT_TRUE(filter.has_value());
  struct Case {
    const char* name;
    ForwardOptions options;
    // One batch at most although two passes are made, because the second pass only counts what it
    // takes and does not send it.
    std::vector<size_t> batches;  // what reaches the API
  } cases[] = {
      {"all dropped", {.disable_sampling = true}, {}},
      {"every other dropped", {.filter = filter->get()}, {kMaxBatch / 2}},
  };
  // Two full passes and 88 more, so that a pass without a limit would show up as a queue with
  // fewer than 88 samples left.
  constexpr size_t kQueued = 2 * kMaxBatch + 88;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hx::testing::LogCapture log(log::kInfo);
    checkin::Table table;
    checkin::State state = table.Start(kSendName);
    SampleQueue queue(kQueued);
    for (size_t i = 0; i < kQueued; ++i) {
      // Odd samples match the blacklist, so half of the kMaxBatch samples in a pass are kept.
      ASSERT_TRUE(queue.TryPut(Sample(i, i % 2 ? "select secret" : "select 1")));
    }
    BoundedQueue<WallTime> ticks(1);
    ASSERT_TRUE(ticks.Put(WallTime()));
    ticks.Close();
    FakeSamplesApi api;
    SendQuerySamplesToAPI(queue, ticks, state, c.options, {.api = &api});
    EXPECT_EQ(queue.Size(), kQueued - 2 * kMaxBatch);
    EXPECT_EQ(api.batches, c.batches);
  }
}

TEST(SendQuerySamplesToAPI, WhatReachesTheServiceAndTheGateway) {
  hx::testing::LogCapture log(log::kInfo);
  hx::testing::FakeApiPeer peer;
  // The order matters: the gateway has to be asked first, since its hash goes into the body sent
  // to the service.
  peer.Script(R"([{"method": "POST", "path": "/sg/v1/queries/samples", "body": {"hashes": ["h1"], "known": 0}},
                  {"method": "POST", "path": "/api/v2/queries/samples", "body": {}}])");
  secgw::SetBaseURI("http://127.0.0.1:" + std::to_string(peer.port()) + "/sg");
  api::Client client("t");
  secgw::Client gateway_client("g");
  auto samples_api = ServiceSamplesApi(client);
  auto gateway = ServiceGatewayApi(gateway_client);
  checkin::Table table;
  checkin::State state = table.Start(kSendName);
  SampleQueue queue(kSampleQueueCapacity);
  auto s = Sample(7, "select secret");
  s->Plan = R"("{\"node\":1}")";
  s->Latency = 0.5;
  s->Database = "db";
  ASSERT_TRUE(queue.TryPut(std::move(s)));
  BoundedQueue<WallTime> ticks(2);
  ASSERT_TRUE(ticks.Put(WallTime()));
  // One tick is waiting and the queue is already closed, so a single pass sends the sample and
  // ends the sender.
  queue.Close();
  SendQuerySamplesToAPI(queue, ticks, state, {}, {.api = samples_api.get(), .gateway = gateway.get()});
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u) << log.Text();
  EXPECT_EQ(requests[0].path, "/sg/v1/queries/samples");
  EXPECT_EQ(requests[0].body, R"([{"text":"select secret","plan":"{\"node\":1}","planErrMsg":""}])");
  EXPECT_EQ(requests[1].path, "/api/v2/queries/samples");
  // The text's bytes travel as base64 in the JSON body, so the encoded form of the hash is what
  // has to be found.
  EXPECT_NE(requests[1].body.find(R"("text":"SFhTRzpoMQ==")"), std::string::npos) << requests[1].body;  // "HXSG:h1"
  EXPECT_EQ(requests[1].body.find("secret"), std::string::npos) << "no text or plan reaches the service";
  EXPECT_EQ(requests[1].body.find("node"), std::string::npos);
}

}  // namespace
}  // namespace hx::query

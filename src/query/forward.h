// Forwarding of query samples: once a second the queue of query samples is
// emptied, every sample is filtered and its text kept, cut to its comments,
// or removed as the sampling options say, texts and plans move to the
// security gateway when there is one, and the rest goes to the service API in
// one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "api/secgw.h"
#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "query/intake.h"
#include "robust/loop_task.h"

namespace re2 {
class RE2;
}

namespace hx::query {

// The check-in (and ticker subscription) name of the sender.
inline constexpr char kSendName[] = "sendQuerySamplesToAPI";
// A pass takes at most this many samples off the queue (its capacity), kept
// or dropped.
inline constexpr size_t kMaxBatch = kSampleQueueCapacity;

// Queries whose text may be sent although disable-sampling-text is on.
class SampleTextWhitelist {
 public:
  void Set(uint64_t query, bool value);
  bool Get(uint64_t query) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> whitelist_;
};

// Two optional expressions (RE2 syntax, matched anywhere in the text).
class PatternFilter {
 public:
  // Errors: "Invalid whitelist pattern: <why>", "Invalid blacklist pattern: <why>".
  static Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);
  ~PatternFilter();
  // False when the blacklist matches; else true without a whitelist or when it matches.
  bool CanSample(std::string_view text) const;

 private:
  PatternFilter() = default;
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

// Comment mode ("query-comment-pattern" not empty): only the text's comments
// are sent, all of them ("*") or the first match of the expression.
class CommentFilter {
 public:
  // `pattern`: "*" or an RE2 expression. `comments` gives the comment text
  // of a query text (the digest's collected comments).
  static Result<std::shared_ptr<CommentFilter>> New(const std::string& pattern,
                                                    std::function<std::string(std::string_view)> comments);
  ~CommentFilter();
  std::string Comments(std::string_view text) const { return comments_(text); }
  // The leftmost match in `comments`, empty when none; only with an expression.
  std::string_view Match(std::string_view comments) const;
  bool all() const { return !re_; }

 private:
  CommentFilter() = default;
  std::unique_ptr<re2::RE2> re_;
  std::function<std::string(std::string_view)> comments_;
};

// The settings the sender reads; fixed after start-up.
struct ForwardOptions {
  bool disable_sampling = false;       // "disable-sampling"
  bool disable_sampling_text = false;  // "disable-sampling-text"
  const std::atomic<bool>* rt_sampling = nullptr;  // run-time switch; may be null
  const SampleTextWhitelist* whitelist = nullptr;   // may be null: empty
  const PatternFilter* filter = nullptr;            // may be null: everything passes
  const CommentFilter* comments = nullptr;          // comment mode when set
};

// What tryGetSample decided for one sample.
enum class Taken { kNone, kClosed, kSample, kDropped };

// Takes one sample without waiting and applies the filters and text rules.
std::pair<Taken, std::unique_ptr<api::QuerySample>> tryGetSample(SampleQueue& queue, const ForwardOptions& o);

// The calls the sender makes.
class SamplesApi {
 public:
  virtual ~SamplesApi() = default;
  virtual api::Reply AddSamples(const std::vector<api::QuerySample>& samples) = 0;
};
class GatewayApi {
 public:
  virtual ~GatewayApi() = default;
  virtual std::pair<secgw::SaveSamplesResponse, api::Reply> SaveSamples(const std::vector<secgw::QuerySample>& s) = 0;
};
std::unique_ptr<SamplesApi> ServiceSamplesApi(api::Client& client);
std::unique_ptr<GatewayApi> ServiceGatewayApi(secgw::Client& client);

// Moves texts, plans and plan errors of `batch` to the gateway and puts
// "HXSG:<hash>" in place of the texts; with a failed or short answer the
// samples keep nothing of what moved ("SG SaveSamples failed [%d/%d]: %v").
void preProcessSecGwSamples(std::vector<api::QuerySample>& batch, GatewayApi& gateway);

// Makes every sample of a batch writable: a latency that is not a finite
// number becomes 0 (warned at most once a minute), a plan that is not one
// JSON value becomes a JSON string. One bad sample must not make the whole
// call fail.
void MakeSendable(std::vector<api::QuerySample>& batch, Clock& clock);

struct SenderEnv {
  SamplesApi* api = nullptr;
  GatewayApi* gateway = nullptr;  // none: no security gateway
  Clock* clock = &RealClock();
};

// The sender as a step of a loop task: one pass per tick until its ticks or
// `queue` end. A pass takes what is queued (at most kMaxBatch samples) on the
// loop; the gateway's and the service's calls for it run on the worker, and
// the sender is busy until they are back. Once a minute (every 60 passes, and
// at the end) it logs what it sent. Once the ticks have ended (shutdown), the
// last pass sends nothing that could outlive the shutdown: what it took is
// dropped and counted in the log. `state` is the task's check-in: OK after a
// call that worked, Error after one that failed.
class ForwarderStep final : public robust::Step {
 public:
  ForwarderStep(SampleQueue& queue, checkin::State state, ForwardOptions options, SenderEnv env)
      : queue_(queue), state_(std::move(state)), options_(options), env_(env) {}
  void OnTick(robust::TaskRun& run, WallTime t) override;
  void OnEnd(robust::TaskRun& run) override;

 private:
  void Pass(robust::TaskRun& run, bool ticking);
  // The pass is over: the minute's count, and the end of the run when it
  // was the last.
  void Passed(robust::TaskRun& run, bool keep_going);

  SampleQueue& queue_;
  checkin::State state_;
  const ForwardOptions options_;
  const SenderEnv env_;
  int tick_count_ = 0;
  uint64_t sent_ = 0;
  uint64_t bundles_ = 0;
};

// The sender as the agent runs it: a loop task under kSendName (check-in,
// mirrored by `feature_mirror`, and subscription to `shared`); `cancel`
// gives up a call in flight.
std::shared_ptr<robust::LoopTask> StartForwarder(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                 checkin::Table& table, SampleQueue& queue,
                                                 const ForwardOptions& options, SenderEnv env,
                                                 std::function<void(checkin::State)> feature_mirror,
                                                 OneShot* cancel, const robust::TaskRunner& runner,
                                                 std::optional<Duration> api_offset = std::nullopt);

}  // namespace hx::query

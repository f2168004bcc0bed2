#include "query/forward.h"

#include <re2/re2.h>

#include <cmath>
#include <mutex>

#include "api/services.h"
#include "log/log.h"

namespace hx::query {
namespace {

constexpr std::string_view kEmptyComment = "/**/";
// A latency that cannot be sent is warned about at most this often.
constexpr Duration kLatencyWarnEvery = std::chrono::minutes(1);

// Turns off RE2's own logging, so a bad pattern is reported once, through the returned error.
// `what` is put in front of RE2's text and may be empty.
Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern, std::string_view what) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) return Fail(Error(std::string(what) + re->error()));
  return re;
}

bool Find(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A view into the sample's own bytes: it is valid only until Text is changed or the sample is
// freed.
std::string_view TextOf(const api::QuerySample& s) {
  return std::string_view(reinterpret_cast<const char*>(s.Text.data()), s.Text.size());
}

void SetText(api::QuerySample& s, std::string_view text) { s.Text.assign(text.begin(), text.end()); }

class ServiceSamples final : public SamplesApi {
 public:
  explicit ServiceSamples(api::Client& c) : queries_(c) {}
  api::Reply AddSamples(const std::vector<api::QuerySample>& samples) override { return queries_.AddSamples(samples); }

 private:
  api::QueriesService queries_;
};

class ServiceGateway final : public GatewayApi {
 public:
  explicit ServiceGateway(secgw::Client& c) : queries_(c) {}
  std::pair<secgw::SaveSamplesResponse, api::Reply> SaveSamples(const std::vector<secgw::QuerySample>& s) override {
    return queries_.SaveSamples(s);
  }

 private:
  secgw::QueriesService queries_;
};

}  // namespace

void SampleTextWhitelist::Set(uint64_t query, bool value) {
  std::unique_lock lock(mu_);
  whitelist_[query] = value;
}

bool SampleTextWhitelist::Get(uint64_t query) const {
  std::shared_lock lock(mu_);
  auto it = whitelist_.find(query);
  // A query that was never set and one set to false give the same answer.
  return it != whitelist_.end() && it->second;
}

Result<std::shared_ptr<PatternFilter>> PatternFilter::New(const std::string& whitelist,
                                                          const std::string& blacklist) {
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  if (!whitelist.empty()) {
    auto re = Compile(whitelist, "Invalid whitelist pattern: ");
    if (!re) return Fail(re.error());
    f->whitelist_ = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist, "Invalid blacklist pattern: ");
    if (!re) return Fail(re.error());
    f->blacklist_ = std::move(*re);
  }
  return f;
}

PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist wins: with the whitelist "select" and the blacklist "secret", the text "select
  // secret" is refused.
  if (blacklist_ && Find(*blacklist_, text)) return false;
  return !whitelist_ || Find(*whitelist_, text);
}

Result<std::shared_ptr<CommentFilter>> CommentFilter::New(const std::string& pattern,
                                                          std::function<std::string(std::string_view)> comments) {
  std::shared_ptr<CommentFilter> f(new CommentFilter());
  f->comments_ = std::move(comments);
  // "*" leaves re_ null, and that null is what all() reports; tryGetSample must ask all() before
  // it uses Match.
  if (pattern != "*") {
    auto re = Compile(pattern, "");
    if (!re) return Fail(re.error());
    f->re_ = std::move(*re);
  }
  return f;
}

CommentFilter::~CommentFilter() = default;

// The result points into `comments` and copies nothing, so the caller has to keep that text alive
// while using it.
std::string_view CommentFilter::Match(std::string_view comments) const {
  re2::StringPiece m;
  if (!re_ || !re_->Match(re2::StringPiece(comments.data(), comments.size()), 0, comments.size(),
                          re2::RE2::UNANCHORED, &m, 1)) {
    return {};
  }
  return std::string_view(m.data(), m.size());
}

std::pair<Taken, std::unique_ptr<api::QuerySample>> tryGetSample(SampleQueue& queue, const ForwardOptions& o) {
  std::optional<std::unique_ptr<api::QuerySample>> taken = queue.TryTake();
  if (!taken) return {queue.Ended() ? Taken::kClosed : Taken::kNone, nullptr};
  std::unique_ptr<api::QuerySample> s = std::move(*taken);
  // The run-time switch overrides both disable flags below, but not the pattern filter. Relaxed
  // order is enough because no other data is published through the flag.
  const bool rt = o.rt_sampling && o.rt_sampling->load(std::memory_order_relaxed);
  if (o.disable_sampling && !rt) return {Taken::kDropped, nullptr};
  if (o.filter && !o.filter->CanSample(TextOf(*s))) return {Taken::kDropped, nullptr};
  // Comes before comment mode: with text disabled, a query must be whitelisted or the run-time
  // switch on for its comments to be looked at.
  if (o.disable_sampling_text && !rt && !(o.whitelist && o.whitelist->Get(s->Query))) {
    s->Text.clear();
    s->TextEmptyReason = "text-disabled";
    s->Truncated = false;
    return {Taken::kSample, std::move(s)};
  }
  const std::string_view text = TextOf(*s);
  if (!text.empty() && text != kEmptyComment) {
    if (!o.comments) return {Taken::kSample, std::move(s)};
    // Must stay a named local: the match `m` below points into it until SetText has copied the
    // result.
    const std::string comments = o.comments->Comments(text);
    if (comments.empty()) {
      s->Text.clear();
      s->TextEmptyReason = "comments-empty";
    } else if (o.comments->all()) {
      SetText(*s, comments);
    } else if (std::string_view m = o.comments->Match(comments); m.empty()) {
      s->Text.clear();
      s->TextEmptyReason = "comments-mismatch";
    } else {
      std::string out;
      if (!m.starts_with("/*")) out += "/* ";
      out += m;
      if (!m.ends_with("*/")) out += " */";
      SetText(*s, out);
    }
    // The text was replaced or removed above, so a mark about the original being cut no longer
    // applies.
    s->Truncated = false;
    return {Taken::kSample, std::move(s)};
  }
  s->Text.clear();
  // An earlier reason says more about why the text is missing, so it is kept: "too-long" stays
  // "too-long".
  if (s->TextEmptyReason.empty()) s->TextEmptyReason = "text-empty";
  s->Truncated = false;
  return {Taken::kSample, std::move(s)};
}

std::unique_ptr<SamplesApi> ServiceSamplesApi(api::Client& client) { return std::make_unique<ServiceSamples>(client); }
std::unique_ptr<GatewayApi> ServiceGatewayApi(secgw::Client& client) {
  return std::make_unique<ServiceGateway>(client);
}

void preProcessSecGwSamples(std::vector<api::QuerySample>& batch, GatewayApi& gateway) {
  std::vector<secgw::QuerySample> moved;
  // positions[n] is the batch index of moved[n]. Samples with nothing to move are skipped, so the
  // two indexes differ, and the hashes come back in the order of `moved`.
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); ++i) {
    api::QuerySample& s = batch[i];
    secgw::QuerySample g;
    bool any = false;
    if (!s.Text.empty()) {
      g.Text.assign(TextOf(s));
      s.Text.clear();
      any = true;
    }
    // Every plan moves, whatever its type; "" (an empty text) is no plan.
    if (!s.Plan.empty() && s.Plan != "\"\"") {
      // A plan that is not one JSON value goes as a JSON string, never raw.
      g.Plan.json = api::CheckRawJson(s.Plan) ? std::move(s.Plan) : api::JsonString(s.Plan);
      // Needed in both cases: a moved-from string has no specified content, and the JsonString
      // branch leaves the plan in place.
      s.Plan.clear();
      any = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = s.ExplainError->Message;
      s.ExplainError.reset();
      any = true;
    }
    if (any) {
      moved.push_back(std::move(g));
      positions.push_back(i);
    }
  }
  if (moved.empty()) return;
  auto [answer, reply] = gateway.SaveSamples(moved);
  // Hashes are matched by position, so an answer of another length can't be assigned to samples.
  // The fields were emptied before the call, so returning here sends none of them to the service.
  if (!reply.ok() || answer.SampleID.size() != moved.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", moved.size(), answer.SampleID.size(),
               reply.error ? reply.error->message() : "<nil>");
    return;
  }
  // A sample that gave up only a plan or a plan error gets its hash as text too, although it had
  // no text before.
  for (size_t n = 0; n < positions.size(); ++n) SetText(batch[positions[n]], "HXSG:" + answer.SampleID[n]);
}

void MakeSendable(std::vector<api::QuerySample>& batch, Clock& clock) {
  // Shared by all calls in the process, hence the lock below. The count in a warning covers the
  // current batch; batches repaired during the quiet minute are not added up.
  static std::mutex mu;
  static std::optional<MonoTime> last_warning;
  size_t fixed = 0;
  for (auto& s : batch) {
    if (!std::isfinite(s.Latency)) {
      s.Latency = 0;
      ++fixed;
    }
    // The plan is spliced into the call's body: one that is not a JSON value
    // goes as a JSON string instead.
    if (!s.Plan.empty() && !api::CheckRawJson(s.Plan)) s.Plan = api::JsonString(s.Plan);
  }
  if (fixed == 0) return;
  std::lock_guard lock(mu);
  const MonoTime now = clock.Mono();
  if (!last_warning || now - *last_warning >= kLatencyWarnEvery) {
    last_warning = now;
    log::Warnf("sending {} query samples with a latency that is not a number as 0", fixed);
  }
}

void ForwarderStep::OnTick(robust::TaskRun& run, WallTime) { Pass(run, /*ticking=*/true); }

void ForwarderStep::OnEnd(robust::TaskRun& run) { Pass(run, /*ticking=*/false); }

void ForwarderStep::Pass(robust::TaskRun& run, bool ticking) {
  bool keep_going = ticking;
  auto batch = std::make_shared<std::vector<api::QuerySample>>();
  // Every sample taken counts, dropped or kept: a dropped flood must not
  // keep one pass going while the queue refills.
  for (size_t n = 0; n < kMaxBatch; ++n) {
    auto [taken, sample] = tryGetSample(queue_, options_);
    if (taken == Taken::kClosed) {
      log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
      keep_going = false;
      break;
    }
    if (taken == Taken::kNone) break;
    if (sample) batch->push_back(std::move(*sample));
  }
  if (!batch->empty() && !ticking) {
    // Shutting down: a call now could outlive the shutdown's bound.
    log::Printf("not sending {} query samples: shutting down", batch->size());
  } else if (!batch->empty()) {
    run.Offload<api::Reply>(
        [batch, env = env_] {
          if (env.gateway) preProcessSecGwSamples(*batch, *env.gateway);
          MakeSendable(*batch, *env.clock);
          return env.api->AddSamples(*batch);
        },
        [this, &run, batch, keep_going](api::Reply r) {
          if (!r.ok()) {
            state_.Error("");
            log::Warnf("error sending {} samples to API: {}", batch->size(), r.error->message());
          } else {
            state_.Ok();
            sent_ += batch->size();
            ++bundles_;
          }
          Passed(run, keep_going);
        });
    return;
  }
  Passed(run, keep_going);
}

void ForwarderStep::Passed(robust::TaskRun& run, bool keep_going) {
  if (tick_count_ < 59 && keep_going) {
    ++tick_count_;
  } else {
    if (sent_ != 0) {
      log::Printf("sent {} query samples ({} bundles) to API", sent_, bundles_);
      bundles_ = 0;
    }
    tick_count_ = 0;
    sent_ = 0;
  }
  if (!keep_going) run.Finish();
}

std::shared_ptr<robust::LoopTask> StartForwarder(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                 checkin::Table& table, SampleQueue& queue,
                                                 const ForwardOptions& options, SenderEnv env,
                                                 std::function<void(checkin::State)> feature_mirror,
                                                 OneShot* cancel, const robust::TaskRunner& runner,
                                                 std::optional<Duration> api_offset) {
  return robust::LoopTask::Go(
      loop, {.name = kSendName, .ticker = shared, .checkins = &table, .cancel = cancel, .api_offset = api_offset},
      [&queue, &options, env, feature_mirror = std::move(feature_mirror)](robust::TaskRun& run) {
        if (feature_mirror) feature_mirror(*run.state());
        return std::make_unique<ForwarderStep>(queue, *run.state(), options, env);
      },
      runner);
}

}  // namespace hx::query

/*
 * Turns setter calls and check-in changes into feature records and sends the list on when it
 * differs from what was last published. State changes meet in Registry::SetStateLocked, which
 * applies the override of "Ok" and the default severity and raises dirty_ under mu_. Sender::Due
 * takes that flag down, copies the list under the same lock and compares it with last_; Published
 * must then be given the outcome of the call, since it sets the next due second. Sender::OnTick
 * does both halves in a row, while PublishStep puts the call between them through Offload.
 */
#include "features/features.h"

#include <cmath>
#include <utility>

#include "api/client.h"
#include "core/error.h"
#include "gofmt/go_syntax.h"
#include "log/log.h"

namespace hx::features {
namespace {

// The range checks work on numbers because an enum class with a fixed underlying type can hold
// values that no enumerator names.
constexpr uint8_t Raw(ServiceState s) { return static_cast<uint8_t>(s); }
constexpr uint8_t Raw(ServiceStateSeverity s) { return static_cast<uint8_t>(s); }

// States a feature may be set to: "Uninitialized" only ever comes from
// registration.
void CheckSettable(ServiceState state, ServiceStateSeverity severity) {
  // A severity of 0 (kDefault) passes, as SetStateLocked resolves it later.
  if (Raw(state) < 2 || Raw(state) > 9 || Raw(severity) > 3) throw Panic("invalid state");
}

// Reads the record without locking, so the caller must hold the registry's lock. A record without
// attributes gives an empty map.
api::AgentFeature ToApi(const FeatureRecord& r) {
  api::AgentFeature f;
  f.Name = r.Name;
  f.Description = r.Description;
  f.State = std::string(Name(r.State));
  f.Severity = std::string(Name(r.Severity));
  f.StateExtra = r.StateExtra;
  if (r.Attributes) f.Attributes = *r.Attributes;
  f.Ts = r.StateLastTs.value;
  return f;
}

}  // namespace

std::string_view Name(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  return "?";
}

std::string_view Name(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    case ServiceStateSeverity::kDefault:
      break;
  }
  return "?";
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized:
    case ServiceState::kUnsupported:
    case ServiceState::kDisabled:
    case ServiceState::kInitializing:
    case ServiceState::kCancelled:
    case ServiceState::kOk:
      return ServiceStateSeverity::kInfo;
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return ServiceStateSeverity::kWarn;
    case ServiceState::kFailed:
      return ServiceStateSeverity::kError;
  }
  return ServiceStateSeverity::kDefault;
}

// The mirror passes kDefault as severity, so the state picked here also decides it: a check-in
// warning and a check-in error both become TemporaryFailure at "warn", an exit with a warning
// becomes Failed at "error", and a clean exit becomes Cancelled at "info".
std::optional<Mirrored> MirroredState(std::string_view status) {
  using S = ServiceState;
  if (status == checkin::kStarted) return Mirrored{S::kInitializing, ""};
  if (status == checkin::kOk) return Mirrored{S::kOk, ""};
  if (status == checkin::kWarn || status == checkin::kError) {
    return Mirrored{S::kTemporaryFailure, ""};
  }
  if (status == checkin::kUnfinished) return Mirrored{S::kTemporaryFailure, kMissingCredentials};
  if (status == checkin::kExitedOk) return Mirrored{S::kCancelled, ""};
  if (status == checkin::kExitedWarn || status == checkin::kExited) return Mirrored{S::kFailed, ""};
  return std::nullopt;
}

// ---- Feature ---------------------------------------------------------------

void Feature::MirrorCheckin(checkin::State state) {
  // The callback captures these pointers and not `this`, because a Feature is a small handle that
  // may be gone when the check-in changes.
  Registry* registry = registry_;
  FeatureRecord* record = record_;
  // Runs inside the State's status change, with the State's lock held, and
  // takes the features lock: the order the Registry comment gives.
  auto callback = [registry, record](const std::string& status) {
    std::optional<Mirrored> m = MirroredState(status);
    if (!m) {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
      return;
    }
    MutexLock lock(registry->mu_);
    // Counted under the same hold of the lock as the state change, so an unchanged count proves
    // that no mirrored update was applied in between.
    ++registry->mirrored_[record];
    registry->SetStateLocked(*record, m->state, ServiceStateSeverity::kDefault, m->extra);
  };
  // Subscribe first, then read the status. A change after the subscription
  // reaches the callback, which counts its update: when one has come
  // through by the time the status read here is applied, the read status
  // may be older and is dropped. (This also holds when another
  // MirrorCheckin on the same State replaced the callback meanwhile.)
  state.Subscribe(callback);
  uint64_t seen;
  {
    MutexLock lock(registry->mu_);
    // mu_ is released again before state.Get(), because a State's lock comes before the features
    // lock.
    seen = registry->mirrored_[record];
  }
  const std::string status = state.Get();
  std::optional<Mirrored> m = MirroredState(status);
  if (!m) {
    log::Warnln("MirrorCheckin: unknown checkin state", status);
    return;
  }
  MutexLock lock(registry->mu_);
  // If `seen` was 4 and a callback has since made it 5, the feature already shows a status at
  // least as new as the one read here.
  if (registry->mirrored_[record] != seen) return;
  registry->SetStateLocked(*record, m->state, ServiceStateSeverity::kDefault, m->extra);
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                              const std::string& extra) {
  // Unlike CheckSettable this admits 1, because a stored kUninitialized is what SetStateLocked
  // takes as "no override". The dirty flag stays as it is: a feature now at "Ok" keeps that state
  // until the next request to set "Ok".
  if (Raw(state) < 1 || Raw(state) > 9 || Raw(severity) > 3) throw Panic("invalid state");
  MutexLock lock(registry_->mu_);
  record_->OkState = state;
  record_->OkSeverity = severity;
  record_->OkStateExtra = extra;
}

void Feature::SetAttribute(const std::string& key, const std::string& value) {
  if (key.empty()) throw Panic("blank attributes not allowed");
  MutexLock lock(registry_->mu_);
  auto& attrs = record_->Attributes;
  if (attrs) {
    auto it = attrs->find(key);
    // Once the map exists, a missing key compares as "", so setting it to "" returns without
    // storing a key, moving the timestamp or raising the dirty flag.
    const std::string& held = it == attrs->end() ? std::string() : it->second;
    if (held == value) return;
  } else {
    // The first attribute skips the comparison and is stored even when its value is empty.
    attrs.emplace();
  }
  (*attrs)[key] = value;
  record_->StateLastTs = Ts::Now(registry_->clock_);
  registry_->dirty_ = true;
}

void Feature::SetState(ServiceState state) {
  SetStateExtra(state, ServiceStateSeverity::kDefault, "");
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                            const std::string& extra) {
  CheckSettable(state, severity);
  MutexLock lock(registry_->mu_);
  registry_->SetStateLocked(*record_, state, severity, extra);
}

void Feature::SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                         const std::string& extra) {
  CheckSettable(state, severity);
  MutexLock lock(registry_->mu_);
  // Tests the stored state, after any override: if "Ok" was replaced by Disabled, a test for kOk
  // fails and one for kDisabled passes.
  if (record_->State == if_state) registry_->SetStateLocked(*record_, state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState if_not_state, ServiceState state,
                            ServiceStateSeverity severity, const std::string& extra) {
  CheckSettable(state, severity);
  MutexLock lock(registry_->mu_);
  if (record_->State != if_not_state) registry_->SetStateLocked(*record_, state, severity, extra);
}

FeatureRecord Feature::Get() const {
  MutexLock lock(registry_->mu_);
  return *record_;
}

// ---- Registry --------------------------------------------------------------

void Registry::SetStateLocked(FeatureRecord& r, ServiceState state, ServiceStateSeverity severity,
                              const std::string& extra) {
  // Checked here too, because mirrored check-ins call this directly and not through SetStateExtra.
  CheckSettable(state, severity);
  const std::string* explanation = &extra;
  // The override replaces all three values, so the caller's severity and explanation are dropped
  // along with "Ok".
  if (state == ServiceState::kOk && r.OkState != ServiceState::kUninitialized) {
    state = r.OkState;
    severity = r.OkSeverity;
    explanation = &r.OkStateExtra;
  }
  // The state is within 1 to 9 by now, whether requested or from the override, so this cannot give
  // kDefault and the stored severity is 1 to 3.
  if (severity == ServiceStateSeverity::kDefault) severity = DefaultSeverity(state);
  // The explanation alone is no change: a check-in going from a warning to "Unfinished" stays
  // TemporaryFailure at "warn", so the earlier explanation is kept.
  if (state != r.State || severity != r.Severity) {
    r.State = state;
    r.Severity = severity;
    r.StateExtra = state == ServiceState::kOk ? std::string() : *explanation;
    dirty_ = true;
  }
  // Moves even when nothing else did, but without the dirty flag, so a repeated state does not
  // cause a publication by itself.
  r.StateLastTs = Ts::Now(clock_);
}

Feature Registry::Register(const std::string& name, const std::string& description) {
  MutexLock lock(mu_);
  // Appending to a deque leaves references to its elements valid, which the pointers in the
  // handles, list_ and mirrored_ rely on. A vector could move the records.
  FeatureRecord& r = records_.emplace_back();
  r.Name = name;
  r.Description = description;
  r.StateLastTs = Ts::Now(clock_);
  if (auto it = index_.find(name); it != index_.end()) {
    // Reusing the slot keeps the positions stored in index_ right and the feature's place in the
    // published order.
    list_[it->second] = &r;
  } else {
    index_.emplace(name, list_.size());
    list_.push_back(&r);
  }
  dirty_ = true;
  return Feature(this, &r);
}

std::vector<FeatureRecord> Registry::Snapshot() {
  MutexLock lock(mu_);
  std::vector<FeatureRecord> out;
  out.reserve(list_.size());
  for (const FeatureRecord* r : list_) out.push_back(*r);
  return out;
}

// The answer may be out of date as soon as the lock is released.
bool Registry::Dirty() {
  MutexLock lock(mu_);
  return dirty_;
}

// ---- Sender ----------------------------------------------------------------

Sender::Sender(Registry& registry, std::string agent, uint64_t host, Publisher* client,
               backoff::Random* random)
    : registry_(registry),
      agent_(std::move(agent)),
      host_(host),
      client_(client),
      own_random_(random ? nullptr : std::make_unique<backoff::Random>(backoff::Random::HostSeed(host))),
      random_(random ? random : own_random_.get()),
      next_{Ts::Now(registry.clock()).value + kInitialDelay} {}

// The list may be moved only after the call has read it. client_ is not null here, as Due returns
// no list without a client.
void Sender::OnTick(Ts t) {
  std::optional<std::vector<api::AgentFeature>> list = Due(t);
  if (!list) return;
  api::Reply reply = client_->PublishFeatures(host_, agent_, *list);
  Published(t, std::move(*list), reply);
}

// Returns a list only when a call must be made, and then leaves next_ alone for Published to set.
// Each other outcome of a due tick is finished here.
std::optional<std::vector<api::AgentFeature>> Sender::Due(Ts t) {
  if (t < next_) return std::nullopt;
  std::vector<api::AgentFeature> list;
  {
    MutexLock lock(registry_.mu_);
    if (!registry_.dirty_) {
      // Idle: every tick checks again, and a change found then waits a moment
      // for the changes that tend to follow it.
      settle_ = true;
      return std::nullopt;
    }
    // With an idle tick at 100 and a change seen at 101, next_ becomes 104 and the list goes out
    // then. A change found at the first check after a publication or a failure does not wait,
    // because settle_ is still false.
    if (settle_) {
      settle_ = false;
      next_ = Ts{t.value + kSettleDelay};
      return std::nullopt;
    }
    // Cleared under the same hold of the lock as the copy, so a change made later raises the flag
    // again and is not lost.
    registry_.dirty_ = false;
    list.reserve(registry_.list_.size());
    for (const FeatureRecord* r : registry_.list_) list.push_back(ToApi(*r));
  }

  // Description and Ts do not make a feature changed.
  std::vector<api::AgentFeature> changed;
  for (const api::AgentFeature& f : list) {
    const api::AgentFeature* before = nullptr;
    if (last_) {
      // A feature missing from the last successful publication has no `before` and counts as
      // changed, as do all of them before the first success.
      if (auto it = last_->find(f.Name); it != last_->end()) before = &it->second;
    }
    if (before == nullptr || before->State != f.State || before->Severity != f.Severity ||
        before->StateExtra != f.StateExtra || before->Attributes != f.Attributes) {
      changed.push_back(f);
    }
  }
  // Happens when a state changed and changed back between two checks, for example.
  if (changed.empty()) {
    next_ = Ts{t.value + kPublishInterval};
    return std::nullopt;
  }
  if (changed.size() == list.size()) {
    log::Printf("features.SendLoop: {}", GoSyntax(list));
  } else {
    log::Printf("features.SendLoop changed: {}", GoSyntax(changed));
  }
  if (client_ == nullptr) {
    next_ = Ts{t.value + kPublishInterval};
    return std::nullopt;
  }
  // The whole list is sent, not just `changed`, which serves the decision and the log.
  return list;
}

void Sender::Published(Ts t, std::vector<api::AgentFeature> list, const api::Reply& reply) {
  if (!reply.ok()) {
    log::Warnln("SendLoop error:", *reply.error);
    {
      MutexLock lock(registry_.mu_);
      // Due has already cleared the flag. Without raising it again, a failed publication would
      // wait for some new change instead of being retried.
      registry_.dirty_ = true;
    }
    // Whole seconds within the spread: 30 to 44 for 37.
    const Duration delay = backoff::Jitter(*random_, std::chrono::seconds(kRetryDelay));
    // The ends of the spread are 37 * 0.8 = 29.6, which rounds to 30, and 37 * 1.2 = 44.4, which
    // rounds to 44. The delay counts from the tick `t`, not from the end of the call.
    next_ = Ts{t.value + static_cast<uint32_t>(std::llround(std::chrono::duration<double>(delay).count()))};
    return;
  }
  // Starts from an empty map, so last_ holds exactly the list just accepted. After a failure it
  // keeps the older one, and the retry is compared with that.
  last_.emplace();
  for (api::AgentFeature& f : list) {
    // The key is copied out first because the next line moves the whole feature, its name
    // included.
    std::string name = f.Name;
    last_->insert_or_assign(std::move(name), std::move(f));
  }
  next_ = Ts{t.value + kPublishInterval};
}

void PublishStep::OnTick(robust::TaskRun& run, WallTime tick) {
  const Ts t = Ts::FromTime(tick);
  std::optional<std::vector<api::AgentFeature>> due = sender_.Due(t);
  if (!due) return;
  // Shared by both callbacks: the call reads the list and the completion then moves it out. Both
  // also use `this`, so the step must still exist when they run.
  auto list = std::make_shared<std::vector<api::AgentFeature>>(std::move(*due));
  run.Offload<api::Reply>(
      [this, list] { return sender_.client()->PublishFeatures(sender_.host(), sender_.agent(), *list); },
      [this, list, t](api::Reply reply) { sender_.Published(t, std::move(*list), reply); });
}

std::string GoSyntax(const std::vector<api::AgentFeature>& features) {
  std::string out;
  gofmt::AppendGoSyntaxSlice(
      out, "api.AgentFeature", features, [](std::string& o, const api::AgentFeature& f) {
        // SetAttribute creates the map only to store into it, so an empty map here means that no
        // attribute was ever set.
        const std::map<std::string, std::string>* attrs =
            f.Attributes.empty() ? nullptr : &f.Attributes;
        gofmt::AppendGoSyntaxStruct(
            o, "api.AgentFeature", gofmt::Field("Name", f.Name),
            gofmt::Field("Description", f.Description), gofmt::Field("State", f.State),
            gofmt::Field("Severity", f.Severity), gofmt::Field("StateExtra", f.StateExtra),
            gofmt::Field("Attributes", attrs), gofmt::Field("Ts", f.Ts));
      });
  return out;
}

// ---- InitFeatures ----------------------------------------------------------

AgentFeatures InitFeatures(Registry& registry, const InitOptions& options,
                           std::shared_ptr<ticker::Ticker> ticker, const robust::TaskRunner& runner,
                           const std::string& agent_name, uint64_t host,
                           std::optional<api::AgentsService> agents, loop::Loop& loop) {
  // Both features are registered and given a state before the task starts, so its first check
  // finds them in this order and past "Uninitialized".
  Feature db = registry.Register(kDbConnection, "DB Connection");
  db.SetState(ServiceState::kInitializing);

  Feature qs = registry.Register(kQuerySamples, "Query samples");
  qs.SetState(options.disable_sampling ? ServiceState::kDisabled : ServiceState::kInitializing);
  // disable_sampling wins: with both options set the value is "disabled", not "metadata".
  qs.SetAttribute("default", options.disable_sampling        ? "disabled"
                             : options.disable_sampling_text ? "metadata"
                                                             : "enabled");
  // Full sample texts cannot be switched on at run time on this platform.
  qs.SetAttribute("dyn", "forbidden");
  qs.SetAttribute("sdv", options.security_gateway ? "on" : "off");

  std::shared_ptr<robust::LoopTask> task;
  if (ticker) {
    std::shared_ptr<Publisher> publisher;
    // Without `agents` the pointer stays null, and the Sender then logs changes but makes no call.
    if (agents) publisher = std::make_shared<AgentsPublisher>(*agents);
    // Each run takes its subscription anew, so that a run restarted after a
    // failure has ticks again.
    task = robust::LoopTask::Go(
        loop, {.name = kSendLoopSubscriber, .ticker = ticker, .cancel = options.cancel_api,
               .api_offset = options.api_offset},
        [&registry, agent_name, host, publisher](robust::TaskRun&) {
          // A new step means a new Sender, with its initial delay and no memory of earlier
          // publications. It holds a plain pointer to the publisher, which the shared_ptr captured
          // by this lambda keeps alive.
          return std::make_unique<PublishStep>(registry, agent_name, host, publisher.get());
        },
        runner);
  }
  return AgentFeatures{db, qs, std::move(task)};
}

}  // namespace hx::features

// Feature states: the agent's capabilities as the service shows them to a
// user (does the database connection work, are query samples flowing), and
// the task that publishes them whenever something has changed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "checkin/checkin.h"
#include "core/backoff.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "core/thread_annotations.h"
#include "core/ts.h"
#include "robust/loop_task.h"
#include "robust/robust.h"
#include "ticker/ticker.h"

namespace hx::features {

// A feature's state as the service knows it. Values outside 1 to 9 may be
// held but are named "?" and are never accepted by the setters.
enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// How bad a state is. kDefault asks for the state's own severity and is never
// stored as a feature's current severity.
enum class ServiceStateSeverity : uint8_t {
  kDefault = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// The published names: "Ok", "TemporaryFailure", ...; "?" outside 1 to 9.
std::string_view Name(ServiceState s);
// "info", "warn", "error"; "?" for any other value, kDefault included.
std::string_view Name(ServiceStateSeverity s);
// The severity a state gets when none is given: info for 1 to 6, warn for
// "SetupRequired" and "TemporaryFailure", error for "Failed", kDefault (none)
// outside 1 to 9.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// The explanation a mirrored "Unfinished" check-in gives its feature.
inline constexpr char kMissingCredentials[] = "incorrect or missing db credentials";

// The feature state a check-in status maps to, with its explanation; nullopt
// for a status outside the table (logged and ignored by the mirror).
struct Mirrored {
  ServiceState state;
  std::string extra;
};
std::optional<Mirrored> MirroredState(std::string_view checkin_status);

// One feature (the registry's record). Inside a registry every field is
// guarded by the registry's lock; Registry::Snapshot hands out copies.
struct FeatureRecord {
  std::string Name;         // the key in the registry
  std::string Description;  // shown with the name
  ServiceState State = ServiceState::kUninitialized;
  ServiceStateSeverity Severity = ServiceStateSeverity::kInfo;
  std::string StateExtra;
  // The override of "Ok"; kUninitialized: none.
  ServiceState OkState = ServiceState::kUninitialized;
  ServiceStateSeverity OkSeverity = ServiceStateSeverity::kDefault;
  std::string OkStateExtra;
  // Absent until the first attribute is set.
  std::optional<std::map<std::string, std::string>> Attributes;
  // When the state was last set (changed or not) or an attribute changed.
  Ts StateLastTs;
  friend bool operator==(const FeatureRecord&, const FeatureRecord&) = default;
};

class Registry;

// A handle on one registered feature. Cheap to copy; copies act on the same
// record. Every operation may be called from any thread and takes the
// registry's lock briefly, never calling out while holding it. The registry
// must outlive every handle, and every check-in State a handle mirrors.
class Feature {
 public:
  // Makes the feature follow `state`'s check-in status (see MirroredState),
  // replacing whatever callback `state` had. The status the check-in holds
  // now is applied at once, so a task restarted under a new State is not
  // shown with its previous run's final status until it next changes. Must
  // not be called with the registry's lock held, nor from inside a check-in
  // callback: subscribing takes the State's lock, which comes first.
  void MirrorCheckin(checkin::State state);
  // From now on every request to set "Ok" sets `state`, `severity` and
  // `extra` instead; kUninitialized removes the override. The current state
  // is left alone. Raises Panic("invalid state") for a state outside 1 to 9
  // or a severity above 3.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  // Stores an attribute unless it already holds `value` (an absent key holds
  // "" once the feature has any attribute). Raises Panic("blank attributes
  // not allowed") for an empty key.
  void SetAttribute(const std::string& key, const std::string& value);
  // SetStateExtra(state, kDefault, "").
  void SetState(ServiceState state);
  // Sets the state by the rules in the Registry comment. Raises
  // Panic("invalid state") for a state outside 2 to 9 or a severity above 3.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  // SetStateExtra when the current state is `if_state`; the test and the
  // change happen under one hold of the lock. The arguments are checked
  // whether or not the test passes.
  void SetStateIf(ServiceState if_state, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra);
  // SetStateExtra when the current state is not `if_not_state`.
  void SetStateIfNot(ServiceState if_not_state, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra);

  // The record as it is now.
  FeatureRecord Get() const;

 private:
  friend class Registry;
  Feature(Registry* registry, FeatureRecord* record) : registry_(registry), record_(record) {}

  Registry* registry_;
  FeatureRecord* record_;  // owned by the registry, guarded by its lock
};

// Where the publishing task sends the feature list: PublishFeatures of the
// API's agents service, or a fake in tests.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual api::Reply PublishFeatures(uint64_t host, const std::string& agent,
                                     const std::vector<api::AgentFeature>& features) = 0;
};

// A Publisher over the API client's AgentsService; the client must outlive it.
class AgentsPublisher final : public Publisher {
 public:
  explicit AgentsPublisher(api::AgentsService agents) : agents_(agents) {}
  api::Reply PublishFeatures(uint64_t host, const std::string& agent,
                             const std::vector<api::AgentFeature>& features) override {
    return agents_.PublishFeatures(host, agent, features);
  }

 private:
  api::AgentsService agents_;
};

// The process-wide feature registry: created once by the agent's wiring and
// passed to whoever sets or publishes feature states.
//
// One lock (the features lock) guards every record and the dirty flag. Lock
// order: a check-in State's lock comes before it (a mirrored check-in sets
// its feature from inside the State's status change), and nothing is called
// out of this class while it is held.
//
// Setting a state: "Ok" is replaced by the override when one is in force; a
// kDefault severity becomes the state's default; when the state or severity
// differs from the current one both are stored with the explanation (always
// empty for "Ok") and the dirty flag is set, otherwise the stored
// explanation stays; in every case the feature's timestamp becomes now.
class Registry {
 public:
  explicit Registry(Clock& clock = RealClock()) : clock_(clock) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Creates `name` in state "Uninitialized" without override or attributes,
  // stamped now, and sets the dirty flag. A later registration under the same
  // name takes the earlier one's place in the list; handles on the earlier
  // record stay valid but what they set is no longer published.
  Feature Register(const std::string& name, const std::string& description);

  // Every registered feature in registration order.
  std::vector<FeatureRecord> Snapshot();
  // Whether something may have changed since the last publication.
  bool Dirty();

  Clock& clock() { return clock_; }

 private:
  friend class Feature;
  friend class Sender;

  // The state-setting rules, for Feature. Validates before it changes anything.
  void SetStateLocked(FeatureRecord& r, ServiceState state, ServiceStateSeverity severity,
                      const std::string& extra) REQUIRES(mu_);

  Clock& clock_;
  Mutex mu_;
  // Every record ever registered (stable addresses for the handles).
  std::deque<FeatureRecord> records_ GUARDED_BY(mu_);
  // The registry proper: the current record of each name, in the order the
  // names were first registered.
  std::vector<FeatureRecord*> list_ GUARDED_BY(mu_);
  std::map<std::string, size_t, std::less<>> index_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  // Per record, how many check-in updates its mirror callbacks have applied.
  std::map<const FeatureRecord*, uint64_t> mirrored_ GUARDED_BY(mu_);
};

// The publishing task's schedule and its memory of the last successful
// publication, advanced one tick at a time: it publishes the list after
// changes (first 15 s after the start, then checked every 15 s, 3 s after a
// change noticed while idle, retried about 37 s after a failure: each retry
// delay drawn in [0.8, 1.2] of it, whole seconds, so that the agents of a
// fleet whose publications failed together do not retry together).
// `client` may be null: changes are then logged only. `random` draws the
// retry delays; null: one of the sender's own, seeded for the host and this
// start. PublishStep feeds it ticks; tests may feed it directly. Not
// thread-safe: one task owns it.
class Sender {
 public:
  static constexpr uint32_t kInitialDelay = 15;
  static constexpr uint32_t kPublishInterval = 15;
  static constexpr uint32_t kRetryDelay = 37;
  static constexpr uint32_t kSettleDelay = 3;

  // The first check comes kInitialDelay after now.
  Sender(Registry& registry, std::string agent, uint64_t host, Publisher* client,
         backoff::Random* random = nullptr);

  // Handles the tick of second `t`: publishes when due and something changed.
  void OnTick(Ts t);

  // OnTick in two halves, for a caller that makes the call elsewhere: the
  // list to publish at `t`, if a call is due (the rest of the tick's work is
  // done), and then the call's outcome.
  std::optional<std::vector<api::AgentFeature>> Due(Ts t);
  void Published(Ts t, std::vector<api::AgentFeature> list, const api::Reply& reply);
  Publisher* client() const { return client_; }
  const std::string& agent() const { return agent_; }
  uint64_t host() const { return host_; }

  // The second from which a tick is handled.
  Ts next() const { return next_; }

 private:
  Registry& registry_;
  const std::string agent_;
  const uint64_t host_;
  Publisher* const client_;
  std::unique_ptr<backoff::Random> own_random_;
  backoff::Random* const random_;
  Ts next_;
  bool settle_ = false;
  // The last successful publication by feature name; nullopt before the first.
  std::optional<std::map<std::string, api::AgentFeature>> last_;
};

// The publishing task's step on the loop: each tick goes to a Sender, and a
// publication due runs on the worker while the step is busy.
class PublishStep final : public robust::Step {
 public:
  PublishStep(Registry& registry, std::string agent, uint64_t host, Publisher* client)
      : sender_(registry, std::move(agent), host, client) {}
  void OnTick(robust::TaskRun& run, WallTime t) override;

 private:
  Sender sender_;
};

// "%#v" of a feature list, as the publishing task logs it:
// []api.AgentFeature{api.AgentFeature{Name:"DB Connection", ...}}.
std::string GoSyntax(const std::vector<api::AgentFeature>& features);

// Names of the agent's own features and of the publishing subscription.
inline constexpr char kDbConnection[] = "DB Connection";
inline constexpr char kQuerySamples[] = "Query Samples";
inline constexpr char kSendLoopSubscriber[] = "FeatureSendLoop";

// The options InitFeatures reads.
struct InitOptions {
  bool disable_sampling = false;       // "disable-sampling"
  bool disable_sampling_text = false;  // "disable-sampling-text"
  bool security_gateway = false;       // a security gateway client exists
  // Once raised, the publishing task's API calls are given up (shutdown).
  OneShot* cancel_api = nullptr;
  // Set: the publications go at this offset past a whole second (the host's).
  std::optional<Duration> api_offset;
};

// The agent's two features and the publishing task.
struct AgentFeatures {
  Feature db_connection;
  Feature query_samples;
  // The publishing task, a loop task with its own "FeatureSendLoop"
  // subscription (taken anew on every run). Null without a ticker. It ends
  // once the ticker stops.
  std::shared_ptr<robust::LoopTask> publisher;
};

// Registers "DB Connection" ("Initializing") and "Query Samples" ("Disabled"
// or "Initializing") with its "default", "dyn" and "sdv" attributes, then,
// given a ticker, starts the publishing task on `loop`. `agents` may be
// absent: the task then publishes nothing. `registry`, the ticker's clock and
// the API client behind `agents` must outlive the task.
AgentFeatures InitFeatures(Registry& registry, const InitOptions& options,
                           std::shared_ptr<ticker::Ticker> ticker, const robust::TaskRunner& runner,
                           const std::string& agent_name, uint64_t host,
                           std::optional<api::AgentsService> agents,
                           loop::Loop& loop = loop::ProcessLoop());

}  // namespace hx::features

/*
 * Checks feature state handling from the setters down to the published list, on a fake clock and
 * with the ticks called directly from the test. Setters on a Feature handle change its record in
 * the Registry, stamp it with the clock and mark the registry dirty. Mirrored check-in statuses
 * reach the same records through MirrorCheckin. A Sender is then driven by OnTick, decides from
 * the tick's time whether a check is due, and logs and hands over the list. FakePublisher stands
 * at the end of that path, noting when each list arrived and failing on request. The fixtures
 * build on one another, so their members must be declared in order of dependence: clock, log,
 * registry, feature, publisher, sender.
 */
#include "features/features.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "core/error.h"
#include "log_capture.h"

namespace hx::features {
namespace {

using S = ServiceState;
using Sev = ServiceStateSeverity;
using std::chrono::seconds;
using Attrs = std::map<std::string, std::string>;

// Tests count seconds from here. In the expected log texts it shows up as Ts:0x65942bf8.
constexpr uint32_t kStart = FakeClock::kDefaultStartUnixSeconds;

// Records every publication with the second (past kStart) it happened at.
class FakePublisher final : public Publisher {
 public:
  // Keeps a reference, so the clock must outlive the publisher.
  explicit FakePublisher(Clock& clock) : clock_(clock) {}
  // Holds its own copy of the list, so what the test does to the registry afterwards cannot alter
  // what was recorded.
  struct Call {
    uint32_t at;
    uint64_t host;
    std::string agent;
    std::vector<api::AgentFeature> features;
  };
  // The call is recorded before `fail` is looked at, so failed attempts count in `calls` and
  // Times() just as successful ones do. The retry test relies on this to measure the gaps between
  // failures.
  api::Reply PublishFeatures(uint64_t host, const std::string& agent,
                             const std::vector<api::AgentFeature>& features) override {
    calls.push_back({Ts::Now(clock_).value - kStart, host, agent, features});
    // The error text matters: the sender's warning is expected to be "SendLoop error: " followed
    // by exactly this.
    if (fail) return api::Reply{std::nullopt, Error("HTTP Status Code: 503 Service Unavailable")};
    // A reply without an error counts as success, after which the sender takes this list as the
    // one last published.
    return api::Reply{};
  }
  std::vector<uint32_t> Times() const {
    std::vector<uint32_t> out;
    for (const Call& c : calls) out.push_back(c.at);
    return out;
  }
  std::vector<Call> calls;
  // May be switched between ticks, since the publisher is called from within OnTick on the test's
  // own thread.
  bool fail = false;

 private:
  Clock& clock_;
};

// Turns a panic into its text, so that one string comparison checks both that it happened and why.
// A call that returns normally yields "no panic" and fails the comparison; exceptions of another
// type pass through.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "no panic";
}

// Values outside the enum, here 0, 10 and 255, must give "?" rather than fail, and DefaultSeverity
// must pass them on as a severity that is itself named "?".
TEST(NamesTest, StatesAndSeverities) {
  struct Case {
    uint8_t value;
    const char* name;
    const char* default_severity;
  };
  const Case states[] = {
      {0, "?", "?"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "?"},
      {255, "?", "?"},
  };
  for (const Case& c : states) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Name(static_cast<S>(c.value)), c.name);
    EXPECT_EQ(Name(DefaultSeverity(static_cast<S>(c.value))), c.default_severity);
  }
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  // The index is the severity's numeric value, so 0 and 4 are the unnamed neighbours of the three
  // real ones. The cast to int makes a failure print a number instead of a control character.
  for (uint8_t v = 0; v < 5; ++v) EXPECT_EQ(Name(static_cast<Sev>(v)), severities[v]) << int(v);
}

// Gives a test one registered feature, stamped at second 0 and still dirty, as nothing has been
// published yet. log_ and reg_ take clock_ in their constructors and f_ is registered in reg_, so
// the order of the members must stay.
class FeatureTest : public ::testing::Test {
 protected:
  // Clears the dirty flag the way the publishing task does: one publication.
  void Publish() {
    // A new sender each time, without a publisher: its check still logs the list and clears the
    // flag. These log lines land in log_, which matters to a test that compares the log after
    // calling this.
    Sender s(reg_, "agent", 1, nullptr);
    // The tick carries the time at which the sender's check is due, so the check runs at once
    // while clock_ stays where it is and timestamps in the test are not disturbed.
    s.OnTick(Ts{s.next()});
  }
  Ts Now() { return Ts::Now(clock_); }

  FakeClock clock_;
  hx::testing::LogCapture log_{log::kInfo, clock_};
  Registry reg_{clock_};
  Feature f_ = reg_.Register("DB Connection", "the database");
};

TEST_F(FeatureTest, RegisterStartsUninitializedAndDirty) {
  // Moves off second 0, so that the timestamp below can only come from the second registration and
  // not from f_'s.
  clock_.Advance(seconds(3));
  Feature g = reg_.Register("Query Samples", "Query samples");
  const FeatureRecord r = g.Get();
  EXPECT_EQ(r.Name, "Query Samples");
  EXPECT_EQ(r.Description, "Query samples");
  EXPECT_EQ(r.State, S::kUninitialized);
  // In OkState this value means that no override is in force.
  EXPECT_EQ(r.OkState, S::kUninitialized);
  EXPECT_FALSE(r.Attributes.has_value());
  EXPECT_EQ(r.StateLastTs, Now());
  EXPECT_TRUE(reg_.Dirty());
  ASSERT_EQ(reg_.Snapshot().size(), 2u);
  EXPECT_EQ(reg_.Snapshot()[1], r);
}

// A handle stays bound to the record it was created with. After the name is registered again, f_
// still accepts writes, but they go to a record that Snapshot() no longer lists. The new record
// takes over position 0, so the order of the list does not change.
TEST_F(FeatureTest, ALaterRegistrationReplacesTheEarlierInPlace) {
  reg_.Register("Query Samples", "Query samples");
  Feature again = reg_.Register("DB Connection", "second");
  again.SetState(S::kOk);
  f_.SetState(S::kFailed);  // the replaced record: no longer listed
  const std::vector<FeatureRecord> list = reg_.Snapshot();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Description, "second");
  EXPECT_EQ(list[0].State, S::kOk);
  EXPECT_EQ(list[1].Name, "Query Samples");
}

TEST_F(FeatureTest, SettingAState) {
  f_.SetStateExtra(S::kSetupRequired, Sev::kError, "Can't connect to DB; check credentials");
  FeatureRecord r = f_.Get();
  EXPECT_EQ(r.State, S::kSetupRequired);
  EXPECT_EQ(r.Severity, Sev::kError);
  EXPECT_EQ(r.StateExtra, "Can't connect to DB; check credentials");

  // The same state and severity again: the explanation stays and nothing is
  // dirty, but the time moves.
  Publish();
  // Lets time pass between two equal settings; without it the moved timestamp could not be told
  // from the old one.
  clock_.Advance(seconds(7));
  f_.SetStateExtra(S::kSetupRequired, Sev::kError, "another reason");
  r = f_.Get();
  EXPECT_EQ(r.StateExtra, "Can't connect to DB; check credentials");
  EXPECT_EQ(r.StateLastTs, Now());
  EXPECT_FALSE(reg_.Dirty());

  // Only the severity differs: a change, explanation included.
  f_.SetStateExtra(S::kSetupRequired, Sev::kWarn, "another reason");
  r = f_.Get();
  EXPECT_EQ(r.Severity, Sev::kWarn);
  EXPECT_EQ(r.StateExtra, "another reason");
  EXPECT_TRUE(reg_.Dirty());

  // A default severity is the state's own; "Ok" never keeps an explanation.
  f_.SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "x");
  EXPECT_EQ(f_.Get().Severity, Sev::kWarn);
  f_.SetStateExtra(S::kOk, Sev::kDefault, "all good");
  r = f_.Get();
  EXPECT_EQ(r.State, S::kOk);
  EXPECT_EQ(r.Severity, Sev::kInfo);
  EXPECT_EQ(r.StateExtra, "");
}

TEST_F(FeatureTest, ConditionalSetting) {
  struct Case {
    const char* name;
    bool if_not;
    S compare;
    S want;
  };
  const Case cases[] = {
      {"If, equal: set", false, S::kInitializing, S::kOk},
      {"If, different: kept", false, S::kFailed, S::kInitializing},
      {"IfNot, equal: kept", true, S::kInitializing, S::kInitializing},
      {"IfNot, different: set", true, S::kFailed, S::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the feature back to the common starting state, as a case that sets the state leaves
    // it at Ok. "If, different", for example, compares Failed with Initializing, finds them
    // unequal and leaves Initializing.
    f_.SetState(S::kInitializing);
    if (c.if_not) {
      f_.SetStateIfNot(c.compare, S::kOk, Sev::kDefault, "");
    } else {
      f_.SetStateIf(c.compare, S::kOk, Sev::kDefault, "");
    }
    EXPECT_EQ(f_.Get().State, c.want);
  }
}

// An override replaces a request for Ok as a whole: state, severity and explanation all come from
// the override, and those passed with Ok are dropped. It takes effect at the next time Ok is set,
// not when it is installed.
TEST_F(FeatureTest, TheOkOverride) {
  f_.SetState(S::kDisabled);
  f_.OverrideOkState(S::kInitializing, Sev::kError, "waiting for the node");
  EXPECT_EQ(f_.Get().State, S::kDisabled) << "the current state is not touched";

  f_.SetStateExtra(S::kOk, Sev::kInfo, "ignored");
  FeatureRecord r = f_.Get();
  EXPECT_EQ(r.State, S::kInitializing);
  EXPECT_EQ(r.Severity, Sev::kError);
  EXPECT_EQ(r.StateExtra, "waiting for the node");

  // Other states are not overridden.
  f_.SetStateExtra(S::kFailed, Sev::kDefault, "down");
  EXPECT_EQ(f_.Get().State, S::kFailed);

  // An override without severity takes its state's default.
  f_.OverrideOkState(S::kTemporaryFailure, Sev::kDefault, "");
  // The override replaced the earlier one, explanation included, and its severity resolves to
  // "warn", the default of TemporaryFailure, not to the "info" of Ok.
  f_.SetState(S::kOk);
  EXPECT_EQ(f_.Get().State, S::kTemporaryFailure);
  EXPECT_EQ(f_.Get().Severity, Sev::kWarn);

  // State 1 removes the override.
  f_.OverrideOkState(S::kUninitialized, Sev::kDefault, "");
  f_.SetState(S::kOk);
  EXPECT_EQ(f_.Get().State, S::kOk);
  EXPECT_EQ(f_.Get().Severity, Sev::kInfo);
}

TEST_F(FeatureTest, InvalidStatesAndKeysPanic) {
  struct Case {
    uint8_t state;
    uint8_t severity;
  };
  // The first four have a state outside the settable range of 2 to 9; the last two have a valid
  // state with a severity out of range. State 1 has a name but marks a feature that was never set,
  // so setters refuse it, while OverrideOkState accepts it as the way to remove an override.
  const Case invalid[] = {{0, 0}, {1, 0}, {10, 0}, {255, 0}, {6, 4}, {9, 255}};
  for (const Case& c : invalid) {
    SCOPED_TRACE(::testing::Message() << int(c.state) << "/" << int(c.severity));
    const S s = static_cast<S>(c.state);
    const Sev sev = static_cast<Sev>(c.severity);
    EXPECT_EQ(PanicText([&] { f_.SetStateExtra(s, sev, ""); }), "invalid state");
    // Checked also when the comparison would not let the state be set.
    EXPECT_EQ(PanicText([&] { f_.SetStateIf(S::kFailed, s, sev, ""); }), "invalid state");
    // f_ is still Uninitialized here, so this comparison, like the one with Failed above, would
    // leave the state alone. The panic therefore shows that the arguments are checked before the
    // comparison.
    EXPECT_EQ(PanicText([&] { f_.SetStateIfNot(S::kUninitialized, s, sev, ""); }), "invalid state");
  }
  EXPECT_EQ(PanicText([&] { f_.SetState(S::kUninitialized); }), "invalid state");
  EXPECT_EQ(PanicText([&] { f_.OverrideOkState(static_cast<S>(0), Sev::kDefault, ""); }),
            "invalid state");
  EXPECT_EQ(PanicText([&] { f_.OverrideOkState(static_cast<S>(10), Sev::kDefault, ""); }),
            "invalid state");
  EXPECT_EQ(PanicText([&] { f_.OverrideOkState(S::kOk, static_cast<Sev>(4), ""); }),
            "invalid state");
  EXPECT_EQ(PanicText([&] { f_.SetAttribute("", "x"); }), "blank attributes not allowed");
  EXPECT_EQ(f_.Get().State, S::kUninitialized) << "nothing was set";
  // The refused blank key must not leave an empty map behind, since a missing map and an empty one
  // are different values.
  EXPECT_FALSE(f_.Get().Attributes.has_value());
}

TEST_F(FeatureTest, Attributes) {
  // The first attribute creates the map, even with an empty value.
  Publish();
  clock_.Advance(seconds(1));
  f_.SetAttribute("dyn", "");
  EXPECT_EQ(f_.Get().Attributes, (Attrs{{"dyn", ""}}));
  EXPECT_EQ(f_.Get().StateLastTs, Now());
  EXPECT_TRUE(reg_.Dirty());

  // The value held, or "" for an absent key, changes nothing.
  Publish();
  // Taken before the clock moves on: an attribute that changes nothing leaves the timestamp alone,
  // unlike a repeated state, which still moves it.
  const Ts before = Now();
  clock_.Advance(seconds(1));
  f_.SetAttribute("dyn", "");
  f_.SetAttribute("sdv", "");
  EXPECT_EQ(f_.Get().Attributes, (Attrs{{"dyn", ""}}));
  EXPECT_EQ(f_.Get().StateLastTs, before);
  EXPECT_FALSE(reg_.Dirty());

  // With a value that is not empty the same absent key is added, next to the "dyn" entry that
  // holds an empty string.
  f_.SetAttribute("sdv", "on");
  EXPECT_EQ(f_.Get().Attributes, (Attrs{{"dyn", ""}, {"sdv", "on"}}));
  EXPECT_TRUE(reg_.Dirty());
}

// ---- Check-in mirroring ----------------------------------------------------

class MirrorTest : public FeatureTest {
 protected:
  // Shares the fixture's clock. As a member of the derived class it is destroyed before the
  // registry and the features.
  checkin::Table table_{clock_};
};

// The mirror is installed right after Start, so it sees each status change as it happens and the
// last one decides the feature's state. An exit is mapped by how the run stood before it: ExitedOK
// gives Cancelled, while ExitedWarn and Exited give Failed.
TEST_F(MirrorTest, CheckinStatusesMapToFeatureStates) {
  struct Case {
    // Serves three purposes: the feature's name, the check-in's name, and the status text that the
    // table must hold at the end of the case.
    const char* name;
    std::function<void(checkin::State&)> before_exit;  // the status before Exit, when exiting
    std::function<void(checkin::State&)> act;
    S want;
    const char* want_extra;
  };
  const Case cases[] = {
      {"Started", nullptr, [](checkin::State&) {}, S::kInitializing, ""},
      {"OK", nullptr, [](checkin::State& s) { s.Ok(); }, S::kOk, ""},
      {"Warn", nullptr, [](checkin::State& s) { s.Warn("slow"); }, S::kTemporaryFailure, ""},
      {"Error", nullptr, [](checkin::State& s) { s.Error("broken"); }, S::kTemporaryFailure, ""},
      {"Unfinished", nullptr, [](checkin::State& s) { s.Unfinished("no creds"); },
       S::kTemporaryFailure, kMissingCredentials},
      {"ExitedOK", [](checkin::State& s) { s.Ok(); }, [](checkin::State& s) { s.Exit(); },
       S::kCancelled, ""},
      {"ExitedWarn", [](checkin::State& s) { s.Warn("w"); }, [](checkin::State& s) { s.Exit(); },
       S::kFailed, ""},
      {"Exited", [](checkin::State& s) { s.Error("e"); }, [](checkin::State& s) { s.Exit(); },
       S::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feature f = reg_.Register(c.name, "");
    checkin::State s = table_.Start(c.name);
    f.MirrorCheckin(s);
    // Exit derives its status from the one before it: after Ok it becomes ExitedOK, after Warn
    // ExitedWarn, after Error plain Exited.
    if (c.before_exit) c.before_exit(s);
    c.act(s);
    EXPECT_EQ(table_.Get(c.name), c.name);
    const FeatureRecord r = f.Get();
    EXPECT_EQ(r.State, c.want);
    EXPECT_EQ(r.Severity, DefaultSeverity(c.want));
    EXPECT_EQ(r.StateExtra, c.want_extra);
  }
  // No sender runs in this test, so a line here could only mean that a status was not recognised.
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
}

TEST_F(MirrorTest, TheCurrentStatusIsAppliedWhenInstalled) {
  // A task's first run ends failing: its feature shows "Failed".
  checkin::State first = table_.Start("sendQuerySamplesToAPI");
  f_.MirrorCheckin(first);
  // The status was still the initial one, so it is the failing flag that turns this exit into
  // Failed rather than Cancelled.
  first.Exit(/*failing=*/true);
  EXPECT_EQ(f_.Get().State, S::kFailed);

  // The restarted run has a new State: mirroring it shows the fresh start at
  // once, and its changes from then on.
  checkin::State second = table_.Start("sendQuerySamplesToAPI");
  // A new run under the same name does not reach the feature by itself; the mirror belongs to the
  // State it was installed on.
  EXPECT_EQ(f_.Get().State, S::kFailed);
  f_.MirrorCheckin(second);
  EXPECT_EQ(f_.Get().State, S::kInitializing);
  second.Ok();
  EXPECT_EQ(f_.Get().State, S::kOk);

  // A status that was set before the mirror was installed counts too.
  Feature g = reg_.Register("Other", "");
  checkin::State other = table_.Start("other");
  other.Unfinished("x");
  g.MirrorCheckin(other);
  EXPECT_EQ(g.Get().State, S::kTemporaryFailure);
  EXPECT_EQ(g.Get().StateExtra, kMissingCredentials);
}

TEST_F(MirrorTest, AnUnknownStatusIsLoggedAndIgnored) {
  // Ok, rather than a fresh state, makes it visible that nothing was applied: the status set by
  // Start would have been mirrored as Initializing.
  f_.SetState(S::kOk);
  checkin::State s = table_.Start("odd");
  // Writes a status text straight into the table, past the methods of State, which offer no way to
  // produce an unknown one.
  table_.Update("odd", "Sleeping", "");
  f_.MirrorCheckin(s);
  EXPECT_EQ(f_.Get().State, S::kOk);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"[WARN] MirrorCheckin: unknown checkin state Sleeping"});
  EXPECT_EQ(MirroredState(""), std::nullopt);
  // The lookup is by exact text, so "ok" is not taken for "OK".
  EXPECT_EQ(MirroredState("ok"), std::nullopt);
}

// ---- The publishing schedule -----------------------------------------------

class SenderTest : public FeatureTest {
 protected:
  // Ticks once a second up to and including kStart + `second`.
  void TickTo(uint32_t second) {
    // Advances before ticking, so the current second is not ticked again and a call for a second
    // already reached does nothing. TickTo(14) followed by TickTo(15) gives the second call
    // exactly one tick.
    while (Now().value < kStart + second) {
      clock_.Advance(seconds(1));
      sender_.OnTick(Now());
    }
  }

  // Must come before sender_, which is given its address.
  FakePublisher pub_{clock_};
  // Created at second 0, which puts its first check at second 15.
  Sender sender_{reg_, "du-ze-reraror", 12, &pub_};
};

TEST_F(SenderTest, FirstPublicationAfterTheInitialDelayWithTheWholeList) {
  f_.SetState(S::kInitializing);
  Feature qs = reg_.Register("Query Samples", "Query samples");
  qs.SetAttribute("dyn", "forbidden");
  qs.SetStateExtra(S::kFailed, Sev::kDefault, "say \"why\"");
  TickTo(14);
  EXPECT_TRUE(pub_.calls.empty());
  TickTo(15);
  ASSERT_EQ(pub_.Times(), std::vector<uint32_t>{15});
  EXPECT_EQ(pub_.calls[0].host, 12u);
  EXPECT_EQ(pub_.calls[0].agent, "du-ze-reraror");
  const auto& list = pub_.calls[0].features;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "DB Connection");
  EXPECT_EQ(list[0].Description, "the database");
  EXPECT_EQ(list[0].State, "Initializing");
  EXPECT_EQ(list[0].Severity, "info");
  // The state was set before the clock moved; the timestamp is the time of the setting, not that
  // of the publication at 15.
  EXPECT_EQ(list[0].Ts, kStart);
  // A feature without a map is published with an empty one, and appears in the log as
  // map[string]string(nil).
  EXPECT_TRUE(list[0].Attributes.empty());
  EXPECT_EQ(list[1].State, "Failed");
  EXPECT_EQ(list[1].Severity, "error");
  EXPECT_EQ(list[1].Attributes, (Attrs{{"dyn", "forbidden"}}));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "[INFO] features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"DB "
                "Connection\", Description:\"the database\", State:\"Initializing\", "
                "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
                "Ts:0x65942bf8}, api.AgentFeature{Name:\"Query Samples\", Description:\"Query "
                "samples\", State:\"Failed\", Severity:\"error\", StateExtra:\"say \\\"why\\\"\", "
                "Attributes:map[string]string{\"dyn\":\"forbidden\"}, Ts:0x65942bf8}}"});
  // The successful publication cleared the flag, so later checks find nothing to do until
  // something is set again.
  EXPECT_FALSE(reg_.Dirty());
}

TEST_F(SenderTest, AChangeIsPublishedAtTheNextCheckWithOnlyTheChangedFeatureLogged) {
  Feature qs = reg_.Register("Query Samples", "Query samples");
  TickTo(15);
  TickTo(20);
  // Drops the line of the first publication, which listed everything.
  log_.Clear();
  qs.SetState(S::kOk);
  TickTo(29);
  EXPECT_EQ(pub_.Times(), std::vector<uint32_t>{15});
  TickTo(30);
  ASSERT_EQ(pub_.Times(), (std::vector<uint32_t>{15, 30}));
  EXPECT_EQ(pub_.calls[1].features.size(), 2u) << "the whole list is published";
  // The timestamp 0x65942c0c is 0x14, or 20, above the start: the second at which the state was
  // set. The log names the one changed feature although the publication carried both.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "[INFO] features.SendLoop changed: []api.AgentFeature{api.AgentFeature{"
                "Name:\"Query Samples\", Description:\"Query samples\", State:\"Ok\", "
                "Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), "
                "Ts:0x65942c0c}}"});
}

TEST_F(SenderTest, AChangeNoticedWhileIdleWaitsTheSettleDelay) {
  TickTo(15);
  TickTo(54);  // the check at 30 found nothing: idle, checking every tick
  EXPECT_EQ(pub_.Times(), std::vector<uint32_t>{15});
  f_.SetState(S::kOk);
  TickTo(55);  // noticed
  // Noticed at 55 plus a settle delay of 3 s gives 58, so changes that follow closely go out
  // together.
  EXPECT_EQ(sender_.next(), Ts{kStart + 58});
  TickTo(57);
  EXPECT_EQ(pub_.Times(), std::vector<uint32_t>{15});
  TickTo(58);
  EXPECT_EQ(pub_.Times(), (std::vector<uint32_t>{15, 58}));
  // Then back to the interval: a change right after waits for 73.
  f_.SetState(S::kFailed);
  TickTo(72);
  EXPECT_EQ(pub_.calls.size(), 2u);
  TickTo(73);
  // The publication at 58 started a new interval of 15 s, so the change made right after it waits
  // until 58 + 15 = 73.
  EXPECT_EQ(pub_.Times(), (std::vector<uint32_t>{15, 58, 73}));
}

TEST_F(SenderTest, FailuresAreRetriedAbout37SecondsLaterWithTheWholeList) {
  Feature qs = reg_.Register("Query Samples", "Query samples");
  TickTo(15);
  // Set after the success at 15, so that the sender has a published list to compare with while the
  // retries fail.
  pub_.fail = true;
  qs.SetState(S::kOk);  // one feature changed since the last success
  TickTo(30);
  // 20 retries, each 37 s less or more by up to a fifth (whole seconds:
  // 30 to 44) after the failure before, not all alike.
  while (pub_.calls.size() < 22) TickTo(Now().value - kStart + 1);
  const std::vector<uint32_t> times = pub_.Times();
  ASSERT_EQ(times[1], 30u);
  std::set<uint32_t> gaps;
  for (size_t i = 2; i < times.size(); ++i) {
    // The times never decrease, as the clock only moves forward, so this unsigned subtraction
    // cannot wrap. A fifth of 37 is 7.4, giving 29.6 to 44.4, within which the whole seconds are
    // 30 to 44.
    const uint32_t gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 30u) << i;
    EXPECT_LE(gap, 44u) << i;
    gaps.insert(gap);
  }
  EXPECT_GT(gaps.size(), 1u) << "20 retries all alike";
  for (const auto& c : pub_.calls) EXPECT_EQ(c.features.size(), 2u);
  std::vector<std::string> errors;
  for (const std::string& l : log_.Lines()) {
    if (l.starts_with("[WARN]")) errors.push_back(l);
  }
  // 22 calls less the successful first one leave 21 failures: the one at 30 and its 20 retries.
  EXPECT_EQ(errors, std::vector<std::string>(
                        21, "[WARN] SendLoop error: HTTP Status Code: 503 Service Unavailable"));
  // The last success stays the reference: only the changed one is logged.
  EXPECT_TRUE(log_.Lines().back().starts_with("[WARN] SendLoop error:"));
  // The list is logged before it is sent, so the last attempt leaves its list on the last line but
  // one and its error on the last.
  EXPECT_TRUE(log_.Lines()[log_.Lines().size() - 2].starts_with(
      "[INFO] features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"Query "
      "Samples\""));

  pub_.fail = false;
  const uint32_t last = times.back();
  // The longest possible wait after the last failure, so the retry has surely happened by then and
  // no second one is due.
  TickTo(last + 44);
  ASSERT_EQ(pub_.calls.size(), 23u);
  EXPECT_GE(pub_.calls.back().at, last + 30);
  // Another 60 s covers four intervals of 15 s, long enough for a needless publication to show.
  TickTo(last + 44 + 60);
  EXPECT_EQ(pub_.calls.size(), 23u) << "nothing changed since: nothing published";
}

TEST_F(SenderTest, NothingIsPublishedWhenTheListIsAsLastPublished) {
  Feature qs = reg_.Register("Query Samples", "Query samples");
  qs.SetState(S::kOk);
  qs.SetAttribute("default", "enabled");
  TickTo(15);
  log_.Clear();

  // A flip and back between two checks; the same attribute value; a later
  // registration with another description. The flag is set, the list is not
  // different.
  qs.SetState(S::kTemporaryFailure);
  qs.SetState(S::kOk);
  qs.SetAttribute("default", "enabled");
  // The new record starts out Uninitialized without attributes, just as the replaced one was
  // published. The description and the timestamps, now second 15 instead of 0, differ but do not
  // count in the comparison.
  reg_.Register("DB Connection", "new description");
  TickTo(29);
  EXPECT_TRUE(reg_.Dirty());
  TickTo(30);
  // The check clears the flag even though it sends nothing; otherwise the same list would be
  // compared again at every later check.
  EXPECT_FALSE(reg_.Dirty());
  EXPECT_EQ(pub_.Times(), std::vector<uint32_t>{15});
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{});
  // That check counted as one: the next is 15 s later, not on every tick.
  EXPECT_EQ(sender_.next(), Ts{kStart + 45});

  // An attribute alone is a change.
  qs.SetAttribute("default", "metadata");
  TickTo(45);
  EXPECT_EQ(pub_.Times(), (std::vector<uint32_t>{15, 45}));
}

TEST(SenderWithoutClient, LogsChangesAndKeepsTheInterval) {
  FakeClock clock;
  hx::testing::LogCapture log(log::kInfo, clock);
  Registry reg(clock);
  Feature f = reg.Register("DB Connection", "DB Connection");
  Sender sender(reg, "a", 1, nullptr);
  // The sender goes by the time in the tick; the clock itself stays at second 0 throughout this
  // test.
  sender.OnTick(Ts{kStart + 15});
  EXPECT_EQ(sender.next(), Ts{kStart + 30});
  f.SetState(S::kOk);
  sender.OnTick(Ts{kStart + 30});
  // Nothing was ever published, so everything counts as changed.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Lines()[1].starts_with("[INFO] features.SendLoop: "));
}

// ---- Start-up --------------------------------------------------------------

TEST(InitFeaturesTest, RegistersTheAgentsFeatures) {
  struct Case {
    const char* name;
    InitOptions options;
    S want_qs;
    Attrs want_attrs;
  };
  const Case cases[] = {
      {"sampling on",
       {},
       S::kInitializing,
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"texts withheld, gateway",
       {.disable_sampling_text = true, .security_gateway = true},
       S::kInitializing,
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "on"}}},
      {"sampling off wins",
       {.disable_sampling = true, .disable_sampling_text = true},
       S::kDisabled,
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // A registry per case, so the list holds what this one call registered.
    Registry reg(clock);
    robust::TaskRunner runner(robust::RunOptions{}, clock);
    AgentFeatures af = InitFeatures(reg, c.options, nullptr, runner, "du-ze-reraror", 7, {});
    EXPECT_FALSE(af.publisher) << "no ticker, no task";
    const std::vector<FeatureRecord> list = reg.Snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "DB Connection");
    EXPECT_EQ(list[0].Description, "DB Connection");
    EXPECT_EQ(list[0].State, S::kInitializing);
    EXPECT_FALSE(list[0].Attributes.has_value());
    EXPECT_EQ(list[1].Name, "Query Samples");
    EXPECT_EQ(list[1].Description, "Query samples");
    EXPECT_EQ(list[1].State, c.want_qs);
    EXPECT_EQ(list[1].Attributes, c.want_attrs);
    // The handles given back are the registered features.
    af.db_connection.SetState(S::kOk);
    // Read back through the registry rather than the handle, which shows that the handle refers to
    // the listed record and not to a copy.
    EXPECT_EQ(reg.Snapshot()[0].State, S::kOk);
  }
}

}  // namespace
}  // namespace hx::features

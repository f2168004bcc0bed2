#include "ticker/ticker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace hx::ticker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Details = std::map<std::string, int64_t>;

// A whole second, and a whole ten seconds, of wall time.
const WallTime kBase{seconds(FakeClock::kDefaultStartUnixSeconds)};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Moves `clock` by `d` and returns once the ticker's thread has handled what
// became due. Relies on that thread being the only one that waits on `clock`:
// it waits before the move, and it waits again (with a deadline ahead) only
// after it has delivered the tick the move made due.
void Step(FakeClock& clock, Duration d) {
  clock.AwaitWaiters(1);
  clock.Advance(d);
  clock.AwaitWaiters(1);
}

// A running ticker of one second on a clock that starts on a whole second,
// with no alignment wait: tick k comes at kBase + k seconds.
class TickerTest : public testing::Test {
 protected:
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) Step(clock_, seconds(1));
  }

  FakeClock clock_;
  std::shared_ptr<Ticker> ticker_ = Ticker::New(clock_, seconds(1), Duration::zero());
};

TEST(TickerAlignment, FirstTickComesOnePeriodAfterTheAlignedPhase) {
  struct Case {
    const char* name;
    Duration start;  // past kBase
    Duration period;
    Duration offset;
    Duration first_tick;  // past kBase
  };
  const Case cases[] = {
      {"agent's 1s/1s from a fraction", milliseconds(250), seconds(1), seconds(1), seconds(2)},
      {"before the offset", milliseconds(250), seconds(10), seconds(3), seconds(13)},
      {"past the offset wraps", seconds(5), seconds(10), seconds(3), seconds(23)},
      {"on the offset: no wait", seconds(3), seconds(10), seconds(3), seconds(13)},
      {"negative offset: no wait", milliseconds(250), seconds(1), nanoseconds(-1),
       milliseconds(1250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kBase + c.start);
    auto ticker = Ticker::New(clock, c.period, c.offset);
    auto sub = ticker->Subscribe("a");
    auto& q = sub->C();
    // Through the alignment in two moves, so that waking early shows.
    const Duration wait = c.first_tick - c.period - c.start;
    if (wait > Duration::zero()) {
      Step(clock, wait - nanoseconds(1));
      Step(clock, nanoseconds(1));
    }
    Step(clock, c.period - nanoseconds(1));
    EXPECT_EQ(q.Size(), 0u);
    Step(clock, nanoseconds(1));
    EXPECT_EQ(q.TryTake(), kBase + c.first_tick);
  }
}

// A period or offset as long as the type allows (from an option, say) means
// a wait that does not end, never a deadline that wrapped into the past.
TEST(TickerAlignment, TheLongestPeriodsAndOffsetsWaitInsteadOfOverflowing) {
  struct Case {
    const char* name;
    Duration period;
    Duration offset;
  };
  const Case cases[] = {
      {"longest period", Duration::max(), nanoseconds(-1)},
      {"longest offset", seconds(1), Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kBase);
    auto ticker = Ticker::New(clock, c.period, c.offset);
    auto sub = ticker->Subscribe("a");
    auto& q = sub->C();
    Step(clock, seconds(1));
    Step(clock, std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(q.Size(), 0u);
    ticker->Stop();
    EXPECT_EQ(q.Take(), std::nullopt);
  }
}

TEST(TickerAlignment, RejectsANonPositivePeriod) {
  FakeClock clock;
  EXPECT_THROW((void)Ticker::New(clock, Duration::zero(), Duration::zero()), Panic);
}

TEST_F(TickerTest, ALateTickIsDeliveredOnceAndKeepsThePhase) {
  auto sub = ticker_->Subscribe("a");
  auto& q = sub->C();
  Step(clock_, milliseconds(2500));  // two and a half periods at once
  EXPECT_EQ(q.TryTake(), kBase + milliseconds(2500));
  Step(clock_, milliseconds(499));
  EXPECT_EQ(q.Size(), 0u);
  Step(clock_, milliseconds(1));
  EXPECT_EQ(q.TryTake(), kBase + seconds(3));
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, UnreadTicksAreReplacedAndCountedOnlyForStartedSubscribers) {
  auto idle = ticker_->Subscribe("idle");  // never calls C
  auto busy = ticker_->Subscribe("busy");
  auto& q = busy->C();
  Tick(5);
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"busy", 4}, {"idle", 0}, {"ticker", 4}}));
  EXPECT_EQ(ticker_->Dropped(), 4);
  ASSERT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryTake(), kBase + seconds(5));  // the newest
  EXPECT_EQ(idle->C().Size(), 0u);
}

TEST_F(TickerTest, DroppedDetailsListOnlyRegisteredSubscribersButTheTotalKeepsAll) {
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"ticker", 0}}));
  auto sub = ticker_->Subscribe("a");
  (void)sub->C();
  Tick(3);
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"a", 2}, {"ticker", 2}}));
  sub->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("a"));
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"ticker", 2}}));
  EXPECT_EQ(ticker_->Dropped(), 2);
}

TEST_F(TickerTest, SubscribingUnderANameInUseReplacesTheOldSubscriber) {
  auto old = ticker_->Subscribe("SendLoop");
  auto& old_q = old->C();
  Tick(3);
  auto fresh = ticker_->Subscribe("SendLoop");
  EXPECT_TRUE(old_q.Closed());
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"SendLoop", 2}, {"ticker", 2}}));

  // The old handle no longer holds the name: letting it go leaves the new one.
  old->Unsubscribe();
  old.reset();
  EXPECT_TRUE(ticker_->IsSubscribed("SendLoop"));

  auto& q = fresh->C();
  Tick(2);
  EXPECT_EQ(q.TryTake(), kBase + seconds(5));
  EXPECT_EQ(ticker_->DroppedDetails(), (Details{{"SendLoop", 3}, {"ticker", 3}}));
}

TEST_F(TickerTest, SetPeriodChoosesWhichTicksAreDelivered) {
  struct Case {
    int64_t period;
    int64_t offset;
    int ticks;
    std::vector<int> delivered;  // tick numbers, from 1
  };
  const Case cases[] = {
      {60, 59, 121, {1, 61, 121}},  // the next tick, then every 60th
      {60, 0, 120, {60, 120}},      // the 60th from now first
      {5, 7, 11, {1, 6, 11}},       // offset out of range: the next tick
      {3, 1, 8, {2, 5, 8}},
      {3, -1, 7, {1, 4, 7}},
      {0, 0, 10, {}},  // suspended
      {-2, 0, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SetPeriod(" << c.period << ", " << c.offset << ")");
    auto sub = ticker_->Subscribe("p");
    auto& q = sub->C();
    sub->SetPeriod(c.period, c.offset);
    std::vector<int> got;
    for (int i = 1; i <= c.ticks; ++i) {
      Tick();
      if (q.TryTake()) got.push_back(i);
    }
    EXPECT_EQ(got, c.delivered);
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, SetPeriodResumesASuspendedSubscriberAndDiscardsAnUnreadTickOnAChange) {
  auto sub = ticker_->Subscribe("p");
  auto& q = sub->C();
  sub->SetPeriod(0, 0);
  Tick(3);
  EXPECT_EQ(q.Size(), 0u);
  sub->SetPeriod(2, 5);
  Tick();
  EXPECT_EQ(q.TryTake(), kBase + seconds(4));  // the first tick after resuming

  // An unchanged period keeps the unread tick.
  Tick(2);
  ASSERT_EQ(q.Size(), 1u);
  sub->SetPeriod(2, 1);
  EXPECT_EQ(q.Size(), 1u);
  // A change discards it uncounted, and it counts as one tick passed over:
  // (3, 0) would deliver the third tick from here, so the second now.
  sub->SetPeriod(3, 0);
  EXPECT_EQ(q.Size(), 0u);
  Tick();
  EXPECT_EQ(q.Size(), 0u);
  Tick();
  EXPECT_EQ(q.TryTake(), kBase + seconds(8));
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, DroppedRateRuleJudgesTheLatest32OutcomesOnceThereAre32) {
  // '1': a tick delivered into an empty queue; '0': a tick that replaces an
  // unread one. A run of lost ticks is one '0', so a '0' follows a '1'.
  struct Case {
    const char* name;
    int64_t max_dropped_pct;
    std::string outcomes;
    bool nuked;
  };
  const Case cases[] = {
      {"31 outcomes are never judged", 10, "1" + Repeat("10", 15), false},
      {"the 32nd outcome is judged", 10, Repeat("10", 16), true},
      {"29 of 32 delivered is 90%", 10, Repeat("1", 26) + Repeat("10", 3), false},
      {"28 of 32 delivered is 87%", 10, Repeat("1", 24) + Repeat("10", 4), true},
      {"exactly the minimum is kept", 50, Repeat("10", 16), false},
      {"0 is off", 0, Repeat("10", 20), false},
      {"100 is off", 100, Repeat("10", 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe("r");
    auto& q = sub->C();
    sub->NukeOnDroppedRate(c.max_dropped_pct);
    for (char outcome : c.outcomes) {
      if (outcome == '1') (void)q.TryTake();
      Tick();
    }
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nuked);
    // A closing loss takes the unread tick and delivers nothing, but counts.
    EXPECT_EQ(q.Ended(), c.nuked);
    EXPECT_EQ(ticker_->DroppedDetails().at("r"), std::ranges::count(c.outcomes, '0'));
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, DroppedRateRuleCountsARunOfLostTicksAsOneOutcome) {
  auto sub = ticker_->Subscribe("r");
  auto& q = sub->C();
  sub->NukeOnDroppedRate(10);
  Tick(100);  // one delivery, then 99 lost ticks: outcomes "10"
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_EQ(ticker_->Dropped(), 99);
  // 29 more deliveries and one loss make 32 outcomes with 30 delivered.
  for (int i = 0; i < 29; ++i) {
    (void)q.TryTake();
    Tick();
  }
  Tick();
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_FALSE(q.Closed());
}

TEST_F(TickerTest, NukeAndDrySubscriptionsCloseTheQueueButKeepTheName) {
  auto nuked = ticker_->Subscribe("nuked");
  auto& nq = nuked->C();
  auto dry = ticker_->DrySubscribe("GetMissedMultiticks");
  auto& dq = dry->C();
  EXPECT_EQ(dq.Take(), std::nullopt);
  Tick();
  nuked->Nuke();
  Tick(3);
  EXPECT_EQ(nq.Take(), kBase + seconds(1));  // what was queued stays readable
  EXPECT_EQ(nq.Take(), std::nullopt);
  EXPECT_FALSE(nuked->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("nuked"));
  EXPECT_TRUE(ticker_->IsSubscribed("GetMissedMultiticks"));
  EXPECT_EQ(ticker_->DroppedDetails(),
            (Details{{"GetMissedMultiticks", 0}, {"nuked", 0}, {"ticker", 0}}));
}

TEST(TickerStop, WithoutSubscribersBothSignalsFireAtOnce) {
  FakeClock clock;
  auto ticker = Ticker::New(clock, seconds(1), seconds(1));
  EXPECT_FALSE(ticker->Stopped());
  ticker->Stop();
  EXPECT_TRUE(ticker->Stopped());
  EXPECT_TRUE(ticker->StopCh().Raised());
  EXPECT_TRUE(ticker->FinishCh().Raised());
  ticker->Stop();
  EXPECT_TRUE(ticker->Stopped());

  // Subscribing after Stop is allowed and gives an ended queue.
  auto late = ticker->Subscribe("late");
  EXPECT_EQ(late->C().Take(), std::nullopt);
  EXPECT_TRUE(ticker->IsSubscribed("late"));
}

TEST(TickerStop, FinishFiresWhenTheLastSubscriberUnsubscribes) {
  FakeClock clock;
  auto ticker = Ticker::New(clock, seconds(1), Duration::zero());
  auto reader = ticker->Subscribe("reader");
  auto& q = reader->C();
  auto dry = ticker->DrySubscribe("dry");
  Step(clock, seconds(1));
  ticker->Stop();
  EXPECT_TRUE(ticker->StopCh().Raised());
  EXPECT_FALSE(ticker->FinishCh().Raised());
  EXPECT_EQ(q.Take(), kBase + seconds(1));
  EXPECT_EQ(q.Take(), std::nullopt);  // closed by the ending tick thread

  reader->Unsubscribe();
  reader->Unsubscribe();
  EXPECT_FALSE(ticker->FinishCh().Raised());
  dry.reset();  // letting the handle go unsubscribes
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

TEST(TickerStop, StopDuringAlignmentClosesQueuesWithoutTicking) {
  FakeClock clock;  // on a whole second: 1s/1s waits a full second first
  auto ticker = Ticker::New(clock, seconds(1), seconds(1));
  auto sub = ticker->Subscribe("a");
  auto& q = sub->C();
  clock.AwaitWaiters(1);  // aligning
  ticker->Stop();
  // The alignment wait ends without the clock moving, and no tick comes.
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_FALSE(ticker->FinishCh().Raised());
  sub.reset();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

// Readers take ticks on their own threads while others subscribe, change and
// leave; every tick a reader missed must show up in its dropped count.
TEST(TickerConcurrency, EachReaderGetsOrLosesEveryTick) {
  constexpr int kReaders = 4;
  constexpr int kTicks = 30;
  FakeClock clock;
  auto ticker = Ticker::New(clock, seconds(1), Duration::zero());
  std::latch subscribed(kReaders);
  std::vector<int64_t> got(kReaders), lost(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const std::string name = "reader" + std::to_string(r);
      auto sub = ticker->Subscribe(name);
      auto& q = sub->C();
      subscribed.count_down();
      WallTime last{};
      while (auto t = q.Take()) {
        EXPECT_GT(*t, last);
        last = *t;
        ++got[r];
      }
      lost[r] = ticker->DroppedDetails().at(name);
      sub->Unsubscribe();
    });
  }
  std::atomic<bool> done = false;
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      auto sub = ticker->Subscribe("churn");
      (void)sub->C();
      sub->SetPeriod(1 + i % 3, 0);
      sub->NukeOnDroppedRate(i % 2 ? 10 : 0);
      EXPECT_TRUE(ticker->DroppedDetails().contains("churn"));
      if (i % 2) sub->Nuke();
    }
  });
  subscribed.wait();
  for (int i = 0; i < kTicks; ++i) Step(clock, seconds(1));
  done = true;
  churn.join();
  ticker->Stop();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(ticker->FinishCh().Raised());
  int64_t total_lost = 0;
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(got[r] + lost[r], kTicks) << "reader " << r;
    total_lost += lost[r];
  }
  EXPECT_GE(ticker->Dropped(), total_lost);  // the churning subscriber adds its own
}

// On a loop the same rules hold on the real clock: ticks come from the
// loop's timers, a stop closes every queue and ends the ticking.
TEST(TickerOnLoop, TicksFromTheLoopUntilStopped) {
  loop::Loop loop;
  loop.Start("ticker-loop");
  auto t = Ticker::OnLoop(loop, milliseconds(20), nanoseconds(-1));
  auto sub = t->Subscribe("a");
  auto idle = t->Subscribe("idle");
  (void)idle->C();  // started, never read: loses every tick after the first
  BoundedQueue<WallTime>& ch = sub->C();
  std::optional<WallTime> first = ch.Take();
  std::optional<WallTime> second = ch.Take();
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, milliseconds(15));
  (void)ch.Take();
  EXPECT_GE(t->DroppedDetails()["idle"], 1);
  t->Stop();
  // What was queued may still come; then the queue ends.
  while (ch.Take()) {
  }
  EXPECT_FALSE(t->FinishCh().Raised());
  sub->Unsubscribe();
  idle->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Raised());
}

TEST(TickerOnLoop, AStopWhileAligningNeverTicks) {
  loop::Loop loop;
  loop.Start("ticker-loop");
  // Aligned to a whole hour: the wait outlasts the test.
  auto t = Ticker::OnLoop(loop, std::chrono::hours(1), nanoseconds(0));
  auto sub = t->Subscribe("a");
  BoundedQueue<WallTime>& ch = sub->C();
  t->Stop();
  EXPECT_FALSE(ch.Take().has_value());
  EXPECT_EQ(t->Dropped(), 0);
}

}  // namespace
}  // namespace hx::ticker

#include "aggregator/send_loop.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "aggregator/encode.h"
#include "core/error.h"
#include "core/one_shot.h"
#include "core/stack_trace.h"
#include "log/failure_run.h"
#include "log/log.h"
#include "log/text.h"

namespace hx::aggregator {
namespace {

using std::chrono::milliseconds;

constexpr Duration kReportEvery = std::chrono::seconds(60);
constexpr Duration kTick = milliseconds(29);
constexpr Duration kSpread = milliseconds(725);
constexpr size_t kTextBufferCapacity = 1016;
// Samples taken in one turn of the loop; more wait for the next turn, so a
// full queue does not keep the loop's other work waiting.
constexpr int kSamplesPerTurn = 32;
constexpr char kSendsWork[] = "sending to aggregator works again";

// What the sender's callbacks let out, reported as a robust run reports it.
void ReportFailure(std::exception_ptr e) {
  std::string value, stack;
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    value = p.what();
    stack = p.stack();
  } catch (const std::exception& x) {
    value = x.what();
    stack = CurrentStackTrace(2);
  } catch (...) {
    value = "unknown exception";
    stack = CurrentStackTrace(2);
  }
  log::Warnln(fmt::format("[robustly] {}\n{}", value, stack));
}

// What both senders share: the client, the own count point, the time of the
// last report (reports come at most once a minute), and their life on the
// loop. Every member is the loop's, but for the waker's hook, which only
// posts, and the destructor.
//
// Its owner is itself (`self_`) from the start until the queue of samples
// has ended and no drain is posted any more, and it leaves its loop no timer:
// the loop's callbacks can do with `this` (which costs their std::function no
// allocation), and the object never goes under the queue's lock.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  Sender(const LoopOptions& o, std::function<void()> done)
      : o_(o),
        loop_(o.loop ? *o.loop : loop::ProcessLoop()),
        done_(std::move(done)),
        count_name_(CountName(o.agent_name)) {
    auto c = o.new_client("auto", o.address);
    if (!c) {
      if (!o.logger) throw Panic("unable to create client");
      o.logger->Write(log::JoinLn("unable to create client for", o.address, ":", c.error()));
      std::_Exit(1);
    }
    client_ = std::move(*c);
    if (!o_.on_failure) o_.on_failure = ReportFailure;
  }
  virtual ~Sender() {
    if (watching_) o_.samples->RemoveWaker(&waker_);
    (void)client_->Close();
    if (o_.exit_notice) (void)o_.exit_notice->TryPut(1);
    if (ended_ && o_.drained) o_.drained->Raise();
    if (started_ && done_) done_();
  }

  // Readies the sender before the loop sees it; may throw, ending the start.
  virtual void Prepare() {}

  // Hands the sender to its loop.
  void Start() {
    self_ = shared_from_this();
    started_ = true;
    loop_.Post([this] {
      o_.samples->AddWaker(&waker_);
      watching_ = true;
      PostDrain();
    });
  }

 protected:
  // One sample taken off the queue.
  virtual void OnSample(Sample s) = 0;
  // The samples of one turn have been taken.
  virtual void OnTurnEnd() {}
  // The queue has ended: what is held goes now.
  virtual void OnEnd() {}

  template <class Fn>
  void Guarded(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      o_.on_failure(std::current_exception());
    }
  }

  // The sample's observations in obs_, with the own count point: n, the
  // number of points before it. A new point goes after the sample's own
  // observations rather than into the sample, whose storage it would grow; a
  // point of that name the sample holds already gets the count as its value.
  void Observe(Sample& s) {
    const size_t n = s.GetNumMetrics();
    const bool count = n > 0 && !o_.agent_name.empty();
    const bool present = count && s.Has(count_name_);
    if (present) s.Add(count_name_, static_cast<double>(n), kCount);
    s.GetObservations(obs_);
    if (count && !present) {
      obs_.push_back(
          Observation{s.Host, count_name_, static_cast<double>(n), kCount, s.Timestamp, 0});
    }
  }
  // True (and the time remembered) when no report was made in the last minute.
  bool ReportDue() {
    MonoTime now = o_.clock->Mono();
    if (last_report_ && now - *last_report_ <= kReportEvery) return false;
    last_report_ = now;
    return true;
  }
  void Report(const std::string& line) {
    if (o_.logger) o_.logger->Write(line);
  }
  // How a sample's sending went: any failed datagram fails it. The first
  // sample sent whole after failed ones says so, once.
  void SampleSent(bool ok) {
    if (ok) {
      sends_.Succeeded(kSendsWork, "send");
    } else {
      sends_.Failed(o_.clock->Now());
    }
  }
  // Views of the datagrams that `ends` (offsets one past each) cut `bytes`
  // into, in views_.
  void Cut(const std::string& bytes, const std::vector<size_t>& ends) {
    views_.clear();
    size_t from = 0;
    for (size_t end : ends) {
      views_.emplace_back(bytes.data() + from, end - from);
      from = end;
    }
  }

  LoopOptions o_;
  loop::Loop& loop_;
  std::unique_ptr<Client> client_;
  std::vector<Observation> obs_;          // reused for every sample
  std::vector<std::string_view> views_;  // the datagrams of a sample
  std::vector<size_t> ends_;             // where they end

 private:
  // Takes what is queued; the hook asks for the next turn when more comes.
  void Drain() {
    if (ended_) {
      // The last posted drain lets the sender go, and touches nothing after.
      std::shared_ptr<Sender> last = std::move(self_);
      return;
    }
    drain_posted_.store(false, std::memory_order_relaxed);
    for (int n = 0; n < kSamplesPerTurn; ++n) {
      std::optional<Sample> s = o_.samples->TryTake();
      if (!s) {
        Guarded([&] { OnTurnEnd(); });
        if (o_.samples->Ended()) End();
        return;
      }
      Guarded([&] { OnSample(std::move(*s)); });
    }
    Guarded([&] { OnTurnEnd(); });
    PostDrain();
  }
  // From the waker's hook, under the queue's lock, or from the loop: one
  // turn is enough for whatever is queued by the time it runs. Every drain
  // is a posted one: `drain_posted_` tells whether one is queued that has
  // not begun, which is what the end needs to know.
  void PostDrain() {
    if (drain_posted_.exchange(true, std::memory_order_relaxed)) return;
    loop_.Post([this] { Drain(); });
  }
  void End() {
    Guarded([&] { OnEnd(); });
    // No hook runs once this returns: whether a drain is posted is known.
    o_.samples->RemoveWaker(&waker_);
    watching_ = false;
    ended_ = true;
    // A drain still posted lets the sender go when it runs; else it goes
    // now, and the drain that called this touches nothing after.
    if (drain_posted_.load(std::memory_order_relaxed)) return;
    std::shared_ptr<Sender> last = std::move(self_);
  }

  std::function<void()> done_;
  const std::string count_name_;
  std::optional<MonoTime> last_report_;
  log::FailureRun sends_;  // samples not sent whole, since the last one that was
  std::atomic<bool> drain_posted_{false};
  Waker waker_{[this] { PostDrain(); }};
  bool watching_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::shared_ptr<Sender> self_;
};

class TextSender final : public Sender {
 public:
  using Sender::Sender;

 private:
  void Prepare() override {
    if (!client_->IsPacketOriented()) throw Panic("plain over unix socket not yet supported");
    buf_.reserve(kTextBufferCapacity);
  }

  // A sample's datagrams wait for the end of the turn: the samples put in
  // one turn of the loop (the self-telemetry of a tick comes as two) go in
  // one system call. Each sample still has datagrams of its own.
  void OnSample(Sample s) override {
    if (s.GetNumMetrics() == 0) return;
    Observe(s);
    const size_t buf_mark = buf_.size();
    const size_t ends_mark = ends_.size();
    try {
      size_t start = buf_.size();
      for (const Observation& ob : obs_) {
        encodeObservation(ob, buf_);
        if (buf_.size() - start >= kMaxPacket) {
          ends_.push_back(buf_.size());
          start = buf_.size();
        } else {
          buf_ += '\n';
        }
      }
      if (buf_.size() > start) ends_.push_back(buf_.size());
    } catch (...) {
      // Nothing of a sample that cannot be encoded goes out.
      buf_.resize(buf_mark);
      ends_.resize(ends_mark);
      throw;
    }
    sample_ends_.push_back(ends_.size());
  }

  void OnTurnEnd() override { Flush(); }
  void OnEnd() override { Flush(); }

  void Flush() {
    if (sample_ends_.empty()) return;
    Cut(buf_, ends_);
    // A refusal shows on whichever datagram follows the refused one, so a
    // sample's first failure is the one reported.
    WriteFailure first;
    failed_.clear();
    const size_t failures = client_->WriteEach(views_, &first, &failed_);
    size_t from = 0;
    auto next_failure = failed_.begin();
    for (const size_t to : sample_ends_) {
      while (next_failure != failed_.end() && *next_failure < from) ++next_failure;
      SampleSent(next_failure == failed_.end() || *next_failure >= to);
      from = to;
    }
    if (failures > 0 && ReportDue()) {
      Report("error sending message to aggregator: " +
             (first.error ? first.error->message() : std::string("short write")));
    }
    buf_.clear();
    ends_.clear();
    sample_ends_.clear();
  }

  std::string buf_;                  // the turn's datagrams, one after the other
  std::vector<size_t> sample_ends_;  // for each sample, its datagrams' end in ends_
  std::vector<size_t> failed_;       // the datagrams whose sending failed
};

class BinarySender final : public Sender {
 public:
  using Sender::Sender;

 private:
  // The steps' grid starts at a random point below 29 ms from now.
  void Prepare() override {
    packet_.reserve(kMaxPacket);
    std::mt19937_64 rng(static_cast<uint64_t>(o_.clock->Now().time_since_epoch().count()));
    next_ = o_.clock->Mono() + Duration(rng() % kTick.count());
  }

  static Duration SinceWholeSecond(WallTime t) {
    return t.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  }

  void OnSample(Sample s) override {
    const WallTime now = o_.clock->Now();
    if (s.Timestamp < Ts::FromTime(now)) {
      Send(s);
    } else if (SinceWholeSecond(now) < kSpread) {
      held_.push_back(std::move(s));
      Arm();
    } else {
      SendHeld(held_.size());
      Send(s);
    }
  }

  void OnEnd() override {
    Disarm();
    SendHeld(held_.size());
  }

  // The step timer runs only while something is held.
  void Arm() {
    if (timer_ != loop::kNoTimer || held_.empty()) return;
    if (MonoTime now = o_.clock->Mono(); next_ <= now) next_ = now + kTick;
    // Cancelled by the end, before the sender can go.
    auto fire = [this] {
      timer_ = loop::kNoTimer;
      Guarded([&] { OnStep(); });
      Arm();
    };
    if (o_.timer_at) {
      timer_ = o_.timer_at(next_, std::move(fire));
    } else {
      const MonoTime when = AddSaturating(loop::Loop::Now(), next_ - o_.clock->Mono());
      timer_ = loop_.At(when, std::move(fire));
    }
  }
  void Disarm() {
    if (timer_ == loop::kNoTimer) return;
    o_.timer_cancel ? o_.timer_cancel(timer_) : loop_.Cancel(timer_);
    timer_ = loop::kNoTimer;
  }

  void OnStep() {
    const WallTime t = o_.clock->Now();
    do next_ += kTick;
    while (next_ <= o_.clock->Mono());
    const Duration into = SinceWholeSecond(t);
    if (into > kTick) SendHeld(into > kSpread ? held_.size() : 1);
  }

  // Sends the `n` oldest held samples in arrival order.
  void SendHeld(size_t n) {
    for (; n > 0 && !held_.empty(); --n) {
      Sample s = std::move(held_.front());
      held_.pop_front();
      Send(s);
    }
  }

  // Every packet of the sample, then all of them in one go.
  void Send(Sample& s) {
    Observe(s);
    packets_.clear();
    ends_.clear();
    counts_.clear();
    std::span<const Observation> rest(obs_);
    while (!rest.empty()) {
      size_t n = encodeObservationsBinbuf(rest, packet_, kMaxPacket);
      if (n == 0) {
        if (rest[0].Name.size() > kMaxBinaryName) {
          // Only this observation is lost: the rest of the sample still goes.
          if (ReportDue()) {
            Report(fmt::format(
                "dropping observation with a {}-byte name, longer than a packet carries ({}): {}...",
                rest[0].Name.size(), kMaxBinaryName, rest[0].Name.substr(0, 64)));
          }
          rest = rest.subspan(1);
          continue;
        }
        if (ReportDue()) Report("encodeObservationsBinbuf returned 0\n");
        break;
      }
      packets_.append(packet_);
      ends_.push_back(packets_.size());
      counts_.push_back(n);
      rest = rest.subspan(n);
    }
    if (ends_.empty()) return;
    Cut(packets_, ends_);
    WriteFailure first;
    const size_t failed = client_->WriteEach(views_, &first);
    for (size_t i = 0; i < failed; ++i) client_->Reset();
    if (failed > 0 && ReportDue()) {
      Report(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                         counts_[first.index], views_[first.index].size(), first.written,
                         first.error ? first.error->message() : std::string("<nil>")));
    }
    SampleSent(failed == 0);
  }

  std::string packet_;
  std::string packets_;  // every packet of a sample, one after the other
  std::vector<size_t> counts_;  // observations in each
  std::deque<Sample> held_;
  MonoTime next_{};  // the next step of the grid
  loop::TimerId timer_ = loop::kNoTimer;
};

template <class S>
void StartSender(const LoopOptions& o, std::function<void()> done) {
  std::shared_ptr<Sender> s = std::make_shared<S>(o, std::move(done));
  s->Prepare();
  s->Start();
}

template <class S>
void RunSender(const LoopOptions& o) {
  loop::Loop& l = o.loop ? *o.loop : loop::ProcessLoop();
  if (l.InLoop()) throw Panic("a blocking send to the aggregator on the sender's own loop");
  auto gone = std::make_shared<OneShot>();
  StartSender<S>(o, [gone] { gone->Raise(); });
  gone->Wait();
}

}  // namespace

std::string CountName(const std::string& agent_name) {
  return "agents." + ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void StartTextSender(const LoopOptions& o, std::function<void()> done) {
  StartSender<TextSender>(o, std::move(done));
}

void StartBinarySender(const LoopOptions& o, std::function<void()> done) {
  StartSender<BinarySender>(o, std::move(done));
}

void SendToAggregator(const LoopOptions& o) { RunSender<TextSender>(o); }

void SendGobsToAggregator(const LoopOptions& o) { RunSender<BinarySender>(o); }

}  // namespace hx::aggregator

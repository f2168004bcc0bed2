#include "aggregator/send_loop.h"

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "aggregator/encode.h"
#include "core/error.h"
#include "core/wait.h"
#include "log/failure_run.h"
#include "log/text.h"

namespace hx::aggregator {
namespace {

using std::chrono::milliseconds;

constexpr Duration kReportEvery = std::chrono::seconds(60);
constexpr Duration kTick = milliseconds(29);
constexpr Duration kSpread = milliseconds(725);
constexpr Duration kIdle = std::chrono::hours(1);
constexpr size_t kTextBufferCapacity = 1016;
constexpr char kSendsWork[] = "sending to aggregator works again";

// State shared by both loops: the client, the own count point, and the time
// of the last report (reports come at most once a minute).
class LoopBase {
 public:
  explicit LoopBase(const LoopOptions& o) : o_(o), count_name_(CountName(o.agent_name)) {
    auto c = o.new_client("auto", o.address);
    if (!c) {
      if (!o.logger) throw Panic("unable to create client");
      o.logger->Write(log::JoinLn("unable to create client for", o.address, ":", c.error()));
      std::_Exit(1);
    }
    client_ = std::move(*c);
  }
  ~LoopBase() {
    (void)client_->Close();
    if (o_.exit_notice) (void)o_.exit_notice->TryPut(1);
  }

 protected:
  void AddCount(Sample& s) const {
    size_t n = s.GetNumMetrics();
    if (n > 0 && !o_.agent_name.empty()) s.Add(count_name_, static_cast<double>(n), kCount);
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
  // How a sample's sending went: any failed write fails it. The first sample
  // sent whole after failed ones says so, once.
  void SampleSent(bool ok) {
    if (ok) {
      sends_.Succeeded(kSendsWork, "send");
    } else {
      sends_.Failed(o_.clock->Now());
    }
  }

  const LoopOptions& o_;
  const std::string count_name_;
  std::unique_ptr<Client> client_;
  std::optional<MonoTime> last_report_;
  log::FailureRun sends_;         // samples not sent whole, since the last one that was
  std::vector<Observation> obs_;  // reused for every sample
};

class TextLoop : LoopBase {
 public:
  using LoopBase::LoopBase;

  void Run() {
    if (!client_->IsPacketOriented()) throw Panic("plain over unix socket not yet supported");
    buf_.reserve(kTextBufferCapacity);
    while (auto s = o_.samples->Take()) {
      if (s->GetNumMetrics() == 0) continue;
      AddCount(*s);
      s->GetObservations(obs_);
      // The sample's first failed write is the one reported, at its end: a
      // refusal shows on whichever write follows the refused one, so the
      // last write alone would miss it.
      std::optional<Error> failed;
      for (const Observation& ob : obs_) {
        encodeObservation(ob, buf_);
        if (buf_.size() >= kMaxPacket) {
          Write(failed);
        } else {
          buf_ += '\n';
        }
      }
      if (!buf_.empty()) Write(failed);
      SampleSent(!failed);
      if (failed && ReportDue())
        Report("error sending message to aggregator: " + failed->message());
    }
  }

 private:
  // Sends the buffer as one datagram and empties it; keeps the sample's
  // first error in `failed`.
  void Write(std::optional<Error>& failed) {
    auto written = client_->Write(buf_);
    buf_.clear();
    if (!written && !failed) failed = std::move(written.error());
  }

  std::string buf_;
};

class BinaryLoop : LoopBase {
 public:
  using LoopBase::LoopBase;

  void Run() {
    packet_.reserve(kMaxPacket);
    Clock& clock = *o_.clock;
    std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
    clock.SleepFor(Duration(rng() % kTick.count()));
    MonoTime next = clock.Mono() + kTick;
    for (;;) {
      // Nothing held: no tick is needed until a sample comes, so the loop
      // sleeps instead of waking 34 times a second for nothing.
      MonoTime deadline = clock.Mono() + kIdle;
      if (!held_.empty()) {
        if (MonoTime now = clock.Mono(); next <= now) next = now + kTick;
        deadline = next;
      }
      if (WaitAny(clock, {o_.samples}, deadline) == 0) {
        std::optional<Sample> s = o_.samples->TryTake();
        if (!s) {
          if (!o_.samples->Ended()) continue;
          SendHeld(held_.size());
          return;
        }
        Arrived(std::move(*s), clock.Now());
        continue;
      }
      WallTime t = clock.Now();
      do next += kTick;
      while (next <= clock.Mono());
      Duration into = SinceWholeSecond(t);
      if (into > kTick) SendHeld(into > kSpread ? held_.size() : 1);
    }
  }

 private:
  static Duration SinceWholeSecond(WallTime t) {
    return t.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  }

  void Arrived(Sample s, WallTime now) {
    AddCount(s);
    if (s.Timestamp < Ts::FromTime(now)) {
      Send(s);
    } else if (SinceWholeSecond(now) < kSpread) {
      held_.push_back(std::move(s));
    } else {
      SendHeld(held_.size());
      Send(s);
    }
  }

  // Sends the `n` oldest held samples in arrival order.
  void SendHeld(size_t n) {
    for (; n > 0 && !held_.empty(); --n) {
      Send(held_.front());
      held_.pop_front();
    }
  }

  void Send(const Sample& s) {
    s.GetObservations(obs_);
    bool ok = true, wrote = false;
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
      auto written = client_->Write(packet_);
      wrote = true;
      if (!written || *written < packet_.size()) {
        ok = false;
        if (ReportDue()) {
          Report(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                             n, packet_.size(), written ? *written : 0,
                             written ? std::string("<nil>") : written.error().message()));
        }
        client_->Reset();
      }
      rest = rest.subspan(n);
    }
    if (wrote) SampleSent(ok);
  }

  std::string packet_;
  std::deque<Sample> held_;
};

}  // namespace

std::string CountName(const std::string& agent_name) {
  return "agents." + ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

// The loop's object (and with it the client) is gone before `drained` is
// raised: everything was written by then.
void SendToAggregator(const LoopOptions& o) {
  TextLoop(o).Run();
  if (o.drained) o.drained->Raise();
}

void SendGobsToAggregator(const LoopOptions& o) {
  BinaryLoop(o).Run();
  if (o.drained) o.drained->Raise();
}

}  // namespace hx::aggregator

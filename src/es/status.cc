#include "es/status.h"

#include <exception>
#include <thread>

#include "api/client.h"
#include "core/host_offset.h"
#include "es/node_stats.h"
#include "log/failure_run.h"
#include "log/log.h"

namespace hx::es {
namespace {

// The transport leaves room past a sized answer's end for the reader to
// parse it where it lies.
static_assert(net::kResponseBodySpare >= kReplyPadding);

// While the queue of samples is full, a sample is offered again this often.
constexpr Duration kFullQueueRetry = std::chrono::milliseconds(10);

// The cluster registration of one run of the loop: started at most once,
// given up when the run ends and joined with the task.
class Registration {
 public:
  ~Registration() {
    GiveUp();
    if (thread_.joinable()) thread_.join();
  }
  void Start(const std::function<void(const std::string&)>& body, std::string name,
             std::optional<Duration> offset, Clock& clock) {
    if (thread_.joinable() || !body) return;
    thread_ = std::thread([cancel = cancel_, body, name = std::move(name), offset, &clock] {
      if (offset && !WaitForHostOffset(clock, *offset, cancel.get())) {
        log::Debugln("registerCluster: given up, stopping");
        return;
      }
      api::CancelScope scope(cancel.get());
      try {
        body(name);
      } catch (const std::exception& e) {
        log::Warnln("registerCluster failed:", e.what());
      } catch (...) {
        log::Warnln("registerCluster failed: unknown exception");
      }
    });
  }
  void GiveUp() { cancel_->Raise(); }

 private:
  std::shared_ptr<OneShot> cancel_ = std::make_shared<OneShot>();
  std::thread thread_;
};

}  // namespace

struct StatusTask::Run {
  NodeStatsReader reader;
  Registration registration;
  bool registered = false;
  log::FailureRun failed;  // ticks without a sample, since the last one with
};

std::shared_ptr<StatusTask> StatusTask::Start(loop::Loop& loop, BoundedQueue<Sample>& samples,
                                              BoundedQueue<WallTime>& ticks, NodeClient& db,
                                              checkin::State& checkin, StatusOptions options,
                                              std::function<void()> ended) {
  std::shared_ptr<StatusTask> task(new StatusTask(loop, samples, ticks, db, checkin,
                                                  std::move(options), std::move(ended)));
  loop.Post([task] { task->Begin(); });
  return task;
}

StatusTask::StatusTask(loop::Loop& loop, BoundedQueue<Sample>& samples,
                       BoundedQueue<WallTime>& ticks, NodeClient& db, checkin::State& checkin,
                       StatusOptions options, std::function<void()> ended)
    : loop_(loop),
      samples_(samples),
      ticks_(ticks),
      db_(db),
      checkin_(checkin),
      options_(std::move(options)),
      ended_(std::move(ended)),
      request_(db.NewRequest(kLocalNodeStatsPath, kMaxNodeStatsReply)),
      run_(std::make_unique<Run>()) {
  request_.cancel = options_.cancel;
  request_.cancel_means_stopping = true;
}

StatusTask::~StatusTask() {
  if (waker_) ticks_.RemoveWaker(waker_.get());
}

void StatusTask::Begin() {
  // Called under the queue's lock: only post (the task is not even locked
  // here, so that its end never comes under that lock).
  waker_ = std::make_unique<Waker>([weak = weak_from_this(), loop = &loop_, posted = pump_posted_] {
    if (posted->exchange(true, std::memory_order_acq_rel)) return;
    loop->Post([weak, posted] {
      posted->store(false, std::memory_order_release);
      if (auto self = weak.lock()) self->Pump();
    });
  });
  ticks_.AddWaker(waker_.get());
  Pump();  // a tick may be there already
}

void StatusTask::Pump() {
  while (!over_ && !busy_) {
    std::optional<WallTime> tick = ticks_.TryTake();
    if (!tick) break;
    tick_ = *tick;
    try {
      Step();
    } catch (...) {
      Fail(std::current_exception());
    }
  }
  if (!over_ && !busy_ && ticks_.Ended()) End();
}

void StatusTask::Step() {
  // The ticks still queued at a stop bring no request.
  if (options_.cancel && options_.cancel->Raised()) return;
  busy_ = true;
  db_.Do(request_, [weak = weak_from_this(), loop = &loop_](Result<net::Response> answer) {
    // On the transport's loop; the answer is read on the task's.
    loop->Post([weak, answer = std::move(answer)]() mutable {
      if (auto self = weak.lock()) {
        try {
          self->OnAnswer(std::move(answer));
        } catch (...) {
          self->Fail(std::current_exception());
        }
        self->Pump();
      }
    });
  });
}

void StatusTask::OnAnswer(Result<net::Response> answer) {
  if (over_) return;
  busy_ = false;
  auto stopping = [&] { return options_.cancel && options_.cancel->Raised(); };
  Run& run = *run_;
  if (!answer && stopping()) {
    // Given up for the stop: no failure of the node, nor of its connection.
    log::Debugln("getStatus: request given up, stopping");
    return;
  }
  if (!answer) {
    // Whatever went wrong, the next tick starts on a fresh connection.
    db_.DropConnections();
    checkin_.Error("");
    log::Warnln("getStatus failed:", answer.error().message());
    run.failed.Failed(tick_);
    return;
  }
  auto stats = run.reader.ReadInPlace(answer->body, options_.host_id, Ts::FromTime(tick_));
  if (!stats) {
    checkin_.Error("");
    if (IsEmptyStats(stats.error())) {
      log::Warnln("empty stats");
    } else {
      db_.DropConnections();
      log::Warnln("getStatus failed:", stats.error().message());
    }
    run.failed.Failed(tick_);
    return;
  }
  if (!run.registered && !stopping())
    run.registration.Start(options_.register_cluster, stats->cluster_name, options_.api_offset,
                           options_.clock ? *options_.clock : RealClock());
  run.registered = true;
  PutSample(std::move(stats->sample));
}

void StatusTask::PutSample(Sample sample) {
  if (!samples_.TryPut(std::move(sample))) {
    // TryPut took nothing: the sample is still ours.
    if (!samples_.Closed()) {
      busy_ = true;
      loop_.After(kFullQueueRetry, [weak = weak_from_this(), sample = std::move(sample)]() mutable {
        auto self = weak.lock();
        if (!self || self->over_) return;
        self->busy_ = false;
        try {
          self->PutSample(std::move(sample));
        } catch (...) {
          self->Fail(std::current_exception());
        }
        self->Pump();
      });
      return;
    }
    // A closed queue drops it: shutdown.
  }
  checkin_.Ok();
  run_->failed.Succeeded("node statistics are read again", "tick");
}

void StatusTask::Fail(std::exception_ptr e) {
  if (!options_.failed) std::rethrow_exception(e);
  busy_ = false;
  // The run is over; its registration is given up and joined with the task.
  run_->registration.GiveUp();
  retired_.push_back(std::move(run_));
  run_ = std::make_unique<Run>();
  options_.failed(std::move(e));
}

void StatusTask::End() {
  over_ = true;
  run_->registration.GiveUp();
  if (waker_) ticks_.RemoveWaker(waker_.get());
  waker_.reset();
  if (ended_) ended_();
}

void getStatus(BoundedQueue<Sample>& samples, BoundedQueue<WallTime>& ticks, NodeClient& db,
               checkin::State& checkin, const StatusOptions& options) {
  loop::Loop loop;
  auto task = StatusTask::Start(loop, samples, ticks, db, checkin, options, [&loop] { loop.Quit(); });
  loop.Run();
}

}  // namespace hx::es

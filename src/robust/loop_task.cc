#include "robust/loop_task.h"

#include "api/client.h"
#include "core/host_offset.h"
#include "log/log.h"

namespace hx::robust {

bool Step::Next(TaskRun& run) {
  std::optional<WallTime> t = run.TakeTick();
  if (!t) return false;
  OnTick(run, *t);
  return true;
}

void Step::OnStart(TaskRun&) {}
void Step::OnTick(TaskRun&, WallTime) {}
void Step::OnEnd(TaskRun&) {}

// A source the run listens to: its waker brings the run back onto the loop.
struct TaskRun::Watched {
  Waitable* source;
  std::unique_ptr<Waker> waker;
};

TaskRun::TaskRun(LoopTask& task, loop::Loop& loop) : task_(task), keep_(task.shared_from_this()), loop_(loop) {}

TaskRun::~TaskRun() {
  // Gone with the run at its end already; a waker left in would dangle.
  if (cancel_waker_) task_.options_.cancel->RemoveWaker(cancel_waker_.get());
}

std::optional<WallTime> TaskRun::TakeTick() {
  if (ticks_ == nullptr || ended_) return std::nullopt;
  return ticks_->TryTake();
}

void TaskRun::SchedulePump() {
  // Called under the source's lock (a waker's hook): only post.
  if (pump_posted_.exchange(true, std::memory_order_acq_rel)) return;
  loop_.Post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->pump_posted_.store(false, std::memory_order_release);
      self->Pump();
    }
  });
}

void TaskRun::Watch(Waitable& source) {
  auto w = std::make_unique<Watched>();
  w->source = &source;
  w->waker = std::make_unique<Waker>([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->SchedulePump();
  });
  source.AddWaker(w->waker.get());
  watched_.push_back(std::move(w));
  SchedulePump();  // it may be ready already
}

void TaskRun::Begin() {
  const LoopTaskOptions& o = task_.options_;
  Guard([&] {
    if (o.checkins != nullptr) state_ = o.checkins->Start(o.name);
    if (o.ticker) {
      sub_ = o.ticker->Subscribe(o.name);
      ticks_ = &sub_->C();
    } else {
      ticks_ = o.ticks;
    }
    step_ = task_.make_(*this);
    if (ended_) return;
    step_->OnStart(*this);
    if (ended_) return;
    if (ticks_ != nullptr) Watch(*ticks_);
    Pump();
  });
}

void TaskRun::Guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    Fail(std::current_exception());
  }
}

void TaskRun::Pump() {
  // A step's own call (Offload's `then`, say) may lead back here: one pass
  // at a time.
  if (ended_ || pumping_) return;
  pumping_ = true;
  Guard([this] {
    while (!ended_ && !busy_ && !finishing_ && step_->Next(*this)) {
    }
    if (ended_ || busy_) return;
    if (!finishing_ && ticks_ != nullptr && ticks_->Ended()) {
      finishing_ = true;
      step_->OnEnd(*this);
    }
    if (!ended_ && !busy_ && finishing_) Complete();
  });
  pumping_ = false;
}

void TaskRun::Offload(std::function<void()> call, std::function<void()> then) {
  busy_ = true;
  const LoopTaskOptions& o = task_.options_;
  const Duration wait = o.api_offset && (o.cancel == nullptr || !o.cancel->Raised())
                            ? UntilHostOffset(task_.clock_.Now(), *o.api_offset)
                            : Duration::zero();
  if (wait <= Duration::zero()) {
    Submit(std::move(call), std::move(then));
    return;
  }
  held_call_ = std::move(call);
  held_then_ = std::move(then);
  holding_ = true;
  offset_timer_ = loop_.After(wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->offset_timer_ = loop::kNoTimer;
      self->EndOffsetWait();
    }
  });
  if (o.cancel != nullptr) {
    // Runs under the cancel's lock: only post.
    cancel_waker_ = std::make_unique<Waker>([weak = weak_from_this(), loop = &loop_] {
      loop->Post([weak] {
        if (auto self = weak.lock()) self->EndOffsetWait();
      });
    });
    o.cancel->AddWaker(cancel_waker_.get());
    // Raised before the waker was in: it would never be told.
    if (o.cancel->Raised()) EndOffsetWait();
  }
}

void TaskRun::StopOffsetWait() {
  if (offset_timer_ != loop::kNoTimer) loop_.Cancel(offset_timer_);
  offset_timer_ = loop::kNoTimer;
  if (cancel_waker_) task_.options_.cancel->RemoveWaker(cancel_waker_.get());
  cancel_waker_.reset();
}

void TaskRun::EndOffsetWait() {
  if (!holding_ || ended_) return;
  holding_ = false;
  StopOffsetWait();
  // From a timer or a post, not from within a step: a worker that cannot
  // take the call fails the run here as it would there.
  Guard([this] { Submit(std::move(held_call_), std::move(held_then_)); });
}

void TaskRun::Submit(std::function<void()> call, std::function<void()> then) {
  loop::Worker& worker = task_.options_.worker ? *task_.options_.worker : loop::ProcessWorker();
  worker.Submit([self = shared_from_this(), call = std::move(call), then = std::move(then),
                 cancel = task_.options_.cancel]() mutable {
    std::exception_ptr failure;
    {
      // The scope is the calling thread's: set for this call alone.
      api::CancelScope scope(cancel);
      try {
        call();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    loop::Loop& loop = self->loop_;
    // Moved, not copied: the failure then lives and dies on the loop alone.
    loop.Post([self = std::move(self), then = std::move(then), failure = std::move(failure)] {
      if (self->ended_) return;
      self->busy_ = false;
      self->Guard([&] {
        if (failure) std::rethrow_exception(failure);
        then();
      });
      self->Pump();
    });
  });
}

void TaskRun::Pause(Duration d, std::function<void()> fn) {
  busy_ = true;
  pause_ = loop_.After(d, [weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->pause_ = loop::kNoTimer;
    self->busy_ = false;
    self->Guard(fn);
    self->Pump();
  });
}

void TaskRun::TearDown(bool failing) {
  ended_ = true;
  for (auto& w : watched_) w->source->RemoveWaker(w->waker.get());
  watched_.clear();
  if (pause_ != loop::kNoTimer) loop_.Cancel(pause_);
  pause_ = loop::kNoTimer;
  holding_ = false;
  StopOffsetWait();
  if (sub_) sub_->Unsubscribe();
  if (state_) {
    // As a thread's task records its exit on the way out: nothing thrown
    // here stops the run's end, and Exited is stored even when Error threw.
    auto guarded = [](const auto& record) {
      try {
        record();
      } catch (const std::exception& e) {
        log::Warnln(e.what());
      } catch (...) {
        log::Warnln("checkin: unknown exception while recording an exit");
      }
    };
    if (failing) guarded([this] { state_->Error(); });
    guarded([this] { state_->Exit(); });
  }
}

void TaskRun::Fail(std::exception_ptr e) {
  if (ended_) return;
  TearDown(/*failing=*/true);
  task_.RunFailed(std::move(e));
}

void TaskRun::Complete() {
  TearDown(/*failing=*/false);
  task_.RunFinished();
}

std::shared_ptr<LoopTask> LoopTask::Go(loop::Loop& loop, LoopTaskOptions options, MakeStep make,
                                       std::optional<RunOptions> run, Clock& clock) {
  std::shared_ptr<LoopTask> task(new LoopTask(loop, std::move(options), std::move(make), std::move(run), clock));
  loop.Post([task] { task->StartRun(); });
  return task;
}

LoopTask::LoopTask(loop::Loop& loop, LoopTaskOptions options, MakeStep make, std::optional<RunOptions> run,
                   Clock& clock)
    : loop_(loop), options_(std::move(options)), make_(std::move(make)), rule_(std::move(run), clock), clock_(clock) {}

void LoopTask::StartRun() {
  current_.reset(new TaskRun(*this, loop_));
  // Held here while it runs; what it posts holds it too.
  std::shared_ptr<TaskRun> run = current_;
  run->Begin();
}

void LoopTask::RunFailed(std::exception_ptr e) {
  // The run is over; its callbacks still queued find it ended.
  std::shared_ptr<TaskRun> gone = std::move(current_);
  rule_.Failed(std::move(e));  // ends the process when failures come too fast
  const Duration delay = rule_.options().RetryDelay;
  if (delay > Duration(0)) {
    loop_.After(delay, [self = shared_from_this()] { self->StartRun(); });
  } else {
    loop_.Post([self = shared_from_this()] { self->StartRun(); });
  }
}

void LoopTask::RunFinished() {
  const std::shared_ptr<LoopTask> keep = shared_from_this();
  const std::shared_ptr<TaskRun> gone = std::move(current_);
  ended_.Raise();
}

}  // namespace hx::robust

// Long-running tasks on the event loop, run robustly.
//
// A task is a Step: the loop hands it each tick of its subscription while it
// is not busy. A step never blocks: a blocking call goes to the worker
// (Offload), and the step is busy until the call's outcome is back on the
// loop; ticks meanwhile wait in the subscription's one-slot queue, so the
// ticker counts what the task could not take as it would for a thread.
//
// A failure (an exception from any of the step's callbacks, or from a call on
// the worker) ends the run: the check-in records it, the subscription goes,
// the failure is reported and counted by the same rule as Run, and a new run
// starts with a fresh step and subscription. A run whose ticks end finishes
// normally once nothing is in flight, and the task ends.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "core/worker.h"
#include "robust/robust.h"
#include "ticker/ticker.h"

namespace hx::robust {

class LoopTask;
class TaskRun;

// What a task does, one instance per run. Every call is on the loop.
class Step {
 public:
  virtual ~Step() = default;
  // Called once when the run starts, before anything else (to Watch other
  // sources, say).
  virtual void OnStart(TaskRun& run);
  // Called while the run is not busy whenever something may be ready; takes
  // one thing (by default the next tick, for OnTick) and tells whether it
  // did. The run calls it again until it takes nothing or the run is busy.
  virtual bool Next(TaskRun& run);
  // One tick, taken while not busy.
  virtual void OnTick(TaskRun& run, WallTime t);
  // The ticks have ended. The run finishes once this returns and nothing is
  // in flight (what it offloads still completes).
  virtual void OnEnd(TaskRun& run);
};

// One run of a task: the step's handle on the loop, the worker and its
// check-in. Loop thread only.
class TaskRun : public std::enable_shared_from_this<TaskRun> {
 public:
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  loop::Loop& loop() { return loop_; }
  // The run's check-in; null when the task has none.
  checkin::State* state() { return state_ ? &*state_ : nullptr; }

  // The next tick, if one is waiting (for steps that override Next).
  std::optional<WallTime> TakeTick();
  // Whether the ticks have ended: none is left and none will come.
  [[nodiscard]] bool TicksEnded() { return ticks_ != nullptr && ticks_->Ended(); }

  // Runs `call` on the worker inside the task's API cancel scope, then
  // `then` on the loop. The run is busy meanwhile. An exception from either
  // fails the run. With the task's `api_offset` set, the call waits on a
  // loop timer for the host's instant in the second first (busy, as while
  // the call is in flight); once the task's cancel is raised it waits no
  // more and goes at once, to be given up as any call in flight is.
  void Offload(std::function<void()> call, std::function<void()> then);
  template <class R>
  void Offload(std::function<R()> call, std::function<void(R)> then) {
    auto result = std::make_shared<std::optional<R>>();
    Offload([result, call = std::move(call)] { result->emplace(call()); },
            [result, then = std::move(then)] { then(std::move(**result)); });
  }
  // Busy until `fn` runs on the loop, `d` from now.
  void Pause(Duration d, std::function<void()> fn);
  // Calls Next again whenever `source` may have become ready, until the run
  // ends.
  void Watch(Waitable& source);
  // Ends the run normally once nothing is in flight; no further Next or
  // OnEnd.
  void Finish() { finishing_ = true; }
  [[nodiscard]] bool busy() const { return busy_; }

 private:
  friend class LoopTask;
  struct Watched;

  TaskRun(LoopTask& task, loop::Loop& loop);
  void Begin();
  // Hands the call to the worker.
  void Submit(std::function<void()> call, std::function<void()> then);
  // The host's instant has come, or the cancel was raised: the held call goes.
  void EndOffsetWait();
  void StopOffsetWait();
  // Runs what may run now: the step while not busy, then the run's end.
  void Pump();
  void SchedulePump();
  // Runs `fn`; an exception fails the run.
  void Guard(const std::function<void()>& fn);
  void Fail(std::exception_ptr e);
  void Complete();
  void TearDown(bool failing);

  LoopTask& task_;
  const std::shared_ptr<LoopTask> keep_;  // the task lives while a run does
  loop::Loop& loop_;
  std::shared_ptr<ticker::Subscriber> sub_;
  BoundedQueue<WallTime>* ticks_ = nullptr;
  std::optional<checkin::State> state_;
  std::unique_ptr<Step> step_;
  std::vector<std::unique_ptr<Watched>> watched_;
  loop::TimerId pause_ = loop::kNoTimer;
  // A call held for the host's instant in the second, and what ends its wait.
  std::function<void()> held_call_, held_then_;
  bool holding_ = false;
  loop::TimerId offset_timer_ = loop::kNoTimer;
  std::unique_ptr<Waker> cancel_waker_;
  std::atomic<bool> pump_posted_{false};
  bool busy_ = false;
  bool finishing_ = false;
  bool ended_ = false;  // torn down: nothing of this run runs any more
  bool pumping_ = false;
};

// Where a task's ticks come from, and what its runs open.
struct LoopTaskOptions {
  // The subscription's name, and the check-in's when `checkins` is set.
  std::string name;
  // Each run subscribes to it under `name`...
  std::shared_ptr<ticker::Ticker> ticker;
  // ...or, without a ticker, takes its ticks from this queue (tests).
  BoundedQueue<WallTime>* ticks = nullptr;
  // Each run opens the check-in `name` here and marks it exited at its end.
  checkin::Table* checkins = nullptr;
  // Raised: the API calls the runs have on the worker are given up.
  OneShot* cancel = nullptr;
  // Null: the process's worker.
  loop::Worker* worker = nullptr;
  // Set: the runs' API calls go at this offset past a whole second (the
  // host's, HostOffset), so that hosts whose ticks are all on the whole
  // second do not call the service together. The instant is read from the
  // task's clock; the wait is a loop timer.
  std::optional<Duration> api_offset;
};

class LoopTask : public std::enable_shared_from_this<LoopTask> {
 public:
  using MakeStep = std::function<std::unique_ptr<Step>(TaskRun&)>;

  // Starts the first run on `loop`. The task lives until its end (its runs
  // hold it); `loop` and whatever the steps use must outlive that.
  static std::shared_ptr<LoopTask> Go(loop::Loop& loop, LoopTaskOptions options, MakeStep make,
                                      std::optional<RunOptions> run = std::nullopt,
                                      Clock& clock = RealClock());
  static std::shared_ptr<LoopTask> Go(loop::Loop& loop, LoopTaskOptions options, MakeStep make,
                                      const TaskRunner& runner) {
    return Go(loop, std::move(options), std::move(make), runner.options(), runner.clock());
  }

  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  // Raised when a run has finished normally: the task is over.
  OneShot& Ended() { return ended_; }
  // Failures caught so far (loop thread, or after Ended).
  [[nodiscard]] int failures() const { return rule_.failures(); }
  const LoopTaskOptions& options() const { return options_; }

 private:
  friend class TaskRun;

  LoopTask(loop::Loop& loop, LoopTaskOptions options, MakeStep make, std::optional<RunOptions> run,
           Clock& clock);
  void StartRun();
  void RunFailed(std::exception_ptr e);
  void RunFinished();

  loop::Loop& loop_;
  const LoopTaskOptions options_;
  const MakeStep make_;
  FailureRule rule_;
  Clock& clock_;
  std::shared_ptr<TaskRun> current_;
  OneShot ended_;
};

}  // namespace hx::robust

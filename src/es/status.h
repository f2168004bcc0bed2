// The agent's main loop: once a tick, the local node's statistics become one
// sample on the queue of samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "core/sample.h"
#include "es/client.h"

namespace hx::es {

// The request of every tick.
inline constexpr char kLocalNodeStatsPath[] = "/_nodes/_local/stats";

struct StatusOptions {
  uint64_t host_id = 0;
  // Registers the node's cluster, given the reply's cluster name. Run once
  // per run of the loop, on a task of its own, with its API calls given up
  // when the loop ends; whatever it throws is logged.
  std::function<void(const std::string& cluster_name)> register_cluster;
  // Set: the registration waits first for this offset past a whole second
  // (the host's), on `clock` (null: the real one); given up meanwhile, it
  // sends nothing.
  std::optional<Duration> api_offset;
  Clock* clock = nullptr;
  // Raised by a stop (may be null): gives up the request under way.
  OneShot* cancel = nullptr;
  // The task on a loop: an exception from one of its steps is given here,
  // and the task then starts over as a new run would (a fresh reader,
  // failure count and cluster registration) with the next tick. Returns only
  // when the task is to go on. Without it the exception leaves the loop's
  // callback.
  std::function<void(std::exception_ptr)> failed;
};

// The loop on an event loop: each time `ticks` (a ticker subscriber's queue)
// may hold a tick, the task comes onto `loop`, takes the tick while no
// request is under way and starts the node's request without waiting; the
// answer, back on the loop, becomes the sample. While a request is under
// way the task takes no tick: a tick waits in the queue, and a ticker counts
// the ones it had to replace as dropped, as it does for a thread.
//
// A failed tick logs "getStatus failed: <error>" (or "empty stats") and
// marks the check-in in error; a good one marks it OK, and the first good
// one after failed ticks says so at INFO: "node statistics are read again
// after 3 failed ticks since <the first failed tick's time>". Once `cancel` is
// raised no request is sent, and the one it gives up is no failed tick: it
// leaves the check-in as it was and the node's connections in place.
class StatusTask : public std::enable_shared_from_this<StatusTask> {
 public:
  // Any thread: starts the task on `loop`. `ended`, when set, runs on the
  // loop once `ticks` has ended and no request is under way. Everything given
  // must outlive that.
  static std::shared_ptr<StatusTask> Start(loop::Loop& loop, BoundedQueue<Sample>& samples,
                                           BoundedQueue<WallTime>& ticks, NodeClient& db,
                                           checkin::State& checkin, StatusOptions options,
                                           std::function<void()> ended = nullptr);
  // Waits for the cluster registration's thread, if one was started.
  ~StatusTask();
  StatusTask(const StatusTask&) = delete;
  StatusTask& operator=(const StatusTask&) = delete;

  struct Run;  // what one run of the loop holds

 private:
  StatusTask(loop::Loop& loop, BoundedQueue<Sample>& samples, BoundedQueue<WallTime>& ticks,
             NodeClient& db, checkin::State& checkin, StatusOptions options,
             std::function<void()> ended);
  void Begin();
  // Takes what is ready; every step of the task starts here.
  void Pump();
  void Step();
  void OnAnswer(Result<net::Response> answer);
  // Puts the sample, waiting (on a timer, not blocking) while the queue is full.
  void PutSample(Sample sample);
  void Fail(std::exception_ptr e);
  void End();

  loop::Loop& loop_;
  BoundedQueue<Sample>& samples_;
  BoundedQueue<WallTime>& ticks_;
  NodeClient& db_;
  checkin::State& checkin_;
  const StatusOptions options_;
  std::function<void()> ended_;
  net::Request request_;  // built once, a copy sent on each tick
  std::unique_ptr<Waker> waker_;
  // Set while a pass of the task is posted to the loop.
  const std::shared_ptr<std::atomic<bool>> pump_posted_ = std::make_shared<std::atomic<bool>>(false);
  bool busy_ = false;  // a request is under way, or its sample waits for room
  bool over_ = false;
  WallTime tick_{};  // the tick of the request under way
  std::unique_ptr<Run> run_;
  // Registrations of runs that failed, still to be joined.
  std::vector<std::unique_ptr<Run>> retired_;
};

// Runs the task on a loop of its own on the calling thread until `ticks`
// ends and the last request is over.
void getStatus(BoundedQueue<Sample>& samples, BoundedQueue<WallTime>& ticks, NodeClient& db,
               checkin::State& checkin, const StatusOptions& options);

}  // namespace hx::es

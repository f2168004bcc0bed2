// Runs one loop task the way a test wants it: on a loop and a worker of its
// own, fed by the test's queue of ticks, returning once the task has ended.
#pragma once

#include <string>
#include <utility>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/loop.h"
#include "core/worker.h"
#include "robust/loop_task.h"

namespace hx::testing {

inline void RunLoopTaskUntilEnded(const std::string& name, BoundedQueue<WallTime>& ticks,
                                  robust::LoopTask::MakeStep make) {
  loop::Loop loop;
  loop::Worker worker(name + "-api");
  loop.Start(name.c_str());
  auto task = robust::LoopTask::Go(loop, {.name = name, .ticks = &ticks, .worker = &worker},
                                   std::move(make));
  task->Ended().Wait();
}

}  // namespace hx::testing

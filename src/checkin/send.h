// Sending check-ins and the agent's lifecycle events to the service API.
//
// Kept apart from the task table (checkin.h) so that the table's users (the
// robust runner, the aggregator transport) do not depend on the API client.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "robust/loop_task.h"

namespace hx::checkin {

// The ticker subscription the check-in schedule runs on.
inline constexpr char kSendLoopName[] = "SendLoop";

// Sends the task table to the service as check-ins. Created once in main
// beside the Table (which must outlive it); any thread may call Send while
// SendLoop runs on another. Send holds no lock during the API call.
class Sender {
 public:
  explicit Sender(Table& table) : table_(table) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Records the agent's identity in the table (see Table::Setup) and the
  // client that check-ins go through. `client` must outlive every later Send.
  void Setup(const std::string& agent_name, const std::string& version, const std::string& build,
             api::Client& client);

  // Sends one check-in with every task of the table and logs the outcome
  // ("checkin OK", "checkin failed with http status", "checkin failed:").
  // Nothing is retried: the next scheduled check-in is the retry. Before
  // Setup there is no client and the check-in fails (logged as such).
  void Send(uint64_t host);

  // The clock check-ins are scheduled by (the table's).
  Clock& clock() { return table_.clock(); }

 private:
  Table& table_;
  Mutex mu_;
  api::Client* client_ GUARDED_BY(mu_) = nullptr;
};

// The check-in schedule as a step of a loop task: the first tick sends at
// once; after each check-in the next goes out at the host's own second of the
// minute that starts at the next whole minute (a check-in on a whole minute
// schedules within that minute). The check-in itself runs on the worker; the
// ticks meanwhile wait. The task ends with its ticks, so it holds up shutdown
// no longer than a check-in under way (bounded by the API client's time-out).
class SendLoopStep final : public robust::Step {
 public:
  SendLoopStep(Sender& sender, uint64_t host) : sender_(sender), host_(host) {}
  void OnTick(robust::TaskRun& run, WallTime tick) override;

 private:
  Sender& sender_;
  const uint64_t host_;
  Ts next_{0};
};

// The schedule as the agent runs it: a loop task subscribed to `shared` under
// kSendLoopName; `cancel` gives up a check-in in flight.
std::shared_ptr<robust::LoopTask> StartSendLoop(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                Sender& sender, uint64_t host, OneShot* cancel,
                                                const robust::TaskRunner& runner,
                                                std::optional<Duration> api_offset = std::nullopt);

// When the next check-in is due after one that ended at `now`: a second in
// the minute starting at `now` rounded up to a whole minute, fixed by that
// minute and the low 32 bits of `host`.
Ts NextCheckin(Ts now, uint64_t host);

// The start-up event ("Agent Startup", "<agent> starting version <version>"),
// sent once and logged; not retried. `clock` stamps the event.
void SendStartupEvent(api::Client& client, uint64_t host, const std::string& agent_name,
                      const std::string& version, Clock& clock = RealClock());

// The shutdown event ("Agent Shutdown" with `message`), sent once and logged;
// not retried. Returns when the API call does (bounded by its time-out).
void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message,
                       Clock& clock = RealClock());

}  // namespace hx::checkin

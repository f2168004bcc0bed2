#include "checkin/send.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "core/ident.h"
#include "core/ts.h"
#include "gofmt/gofmt.h"
#include "log/log.h"

namespace hx::checkin {

void Sender::Setup(const std::string& agent_name, const std::string& version,
                   const std::string& build, api::Client& client) {
  table_.Setup(agent_name, version, build);
  MutexLock lock(mu_);
  client_ = &client;
}

void Sender::Send(uint64_t host) {
  api::Client* client;
  {
    MutexLock lock(mu_);
    client = client_;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", Error("checkin: no API client set up"));
    return;
  }
  Snapshot s = table_.TakeSnapshot();
  std::vector<api::AgentTaskStatus> tasks;
  tasks.reserve(s.Tasks.size());
  for (auto& t : s.Tasks) {
    // The snapshot is this call's own copy, so its strings can be moved out without touching the
    // table.
    tasks.push_back(
        {std::move(t.Name), std::move(t.Status), std::move(t.Event), t.Timestamp.value});
  }
  api::Reply r = api::AgentsService(*client).CheckIn(
      host, s.AgentName, s.Agent.Pid, s.Agent.Version, s.Agent.Started.value, s.Agent.Sha,
      s.Agent.Timestamp.value, std::move(tasks));
  if (r.error) {
    log::Warnln("checkin failed:", *r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    // Reached for a status such as 201, which is not reported as an error; a 500 arrives in
    // r.error and takes the branch above.
    log::Println("checkin failed with http status", r.response->StatusCode, r.response->Status);
  } else {
    log::Println("checkin OK");
  }
}

Ts NextCheckin(Ts now, uint64_t host) {
  // For a host whose low 32 bits are 42, 15:30:00 is already a whole minute and gives 15:30:29;
  // from there Ceil goes to 15:31:00 and the result is 15:31:46.
  return now.Ceil(60).RandomlyWithin(60, {static_cast<uint32_t>(host)});
}

void SendLoopStep::OnTick(robust::TaskRun& run, WallTime tick) {
  if (next_.value != 0 && Ts::FromTime(tick) < next_) return;
  run.Offload([this] { sender_.Send(host_); },
              [this] {
                next_ = NextCheckin(Ts::Now(sender_.clock()), host_);
                log::Debugln("\tCheckin done! Go again at", gofmt::Time(next_.Time(), /*utc=*/true));
              });
}

std::shared_ptr<robust::LoopTask> StartSendLoop(loop::Loop& loop, const std::shared_ptr<ticker::Ticker>& shared,
                                                Sender& sender, uint64_t host, OneShot* cancel,
                                                const robust::TaskRunner& runner,
                                                std::optional<Duration> api_offset) {
  return robust::LoopTask::Go(
      loop, {.name = kSendLoopName, .ticker = shared, .cancel = cancel, .api_offset = api_offset},
      [&sender, host](robust::TaskRun&) { return std::make_unique<SendLoopStep>(sender, host); }, runner);
}

namespace {

api::Event LifecycleEvent(Clock& clock, uint64_t host, const char* type, std::string message) {
  api::Event e;
  e.Start = Ts::Now(clock).value;
  e.UUID = Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void SendStartupEvent(api::Client& client, uint64_t host, const std::string& agent_name,
                      const std::string& version, Clock& clock) {
  api::Event e = LifecycleEvent(clock, host, "Agent Startup",
                                fmt::format("{} starting version {}", agent_name, version));
  if (api::EventsService(client).Create(e).error) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message,
                       Clock& clock) {
  // Logged before the call, which may block until its time-out; success adds no further line.
  log::Println("sending shutdown event");
  api::Event e = LifecycleEvent(clock, host, "Agent Shutdown", message);
  if (api::Reply r = api::EventsService(client).Create(e); r.error) {
    log::Println("could not send shutdown event:", *r.error);
  }
}

}  // namespace hx::checkin

#include "agent/entry.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/startup.h"
#include "aggregator/select.h"
#include "api/services.h"
#include "aws/ssm_client.h"
#include "checkin/send.h"
#include "conn/manager.h"
#include "core/bounded_queue.h"
#include "core/host_offset.h"
#include "core/loop.h"
#include "core/one_shot.h"
#include "core/thread_name.h"
#include "core/uptime.h"
#include "core/worker.h"
#include "es/driver.h"
#include "es/status.h"
#include "events/reporter.h"
#include "features/features.h"
#include "log/log.h"
#include "query/forward.h"
#include "query/sniffer.h"
#include "telemetry/telemetry.h"
#include "ticker/ticker.h"

namespace hx::agent {
namespace {

// A task's subscription to the shared ticker, ended however the task ends.
class Subscription {
 public:
  Subscription(ticker::Ticker& t, const std::string& name) : sub_(t.Subscribe(name)) {}
  ~Subscription() { sub_->Unsubscribe(); }
  BoundedQueue<WallTime>& C() { return sub_->C(); }

 private:
  std::shared_ptr<ticker::Subscriber> sub_;
};

// Everything the tasks and the shutdown hook share. Lives for the process.
struct Shared {
  Uptime uptime;  // counts from the process's start
  BoundedQueue<Sample> samples{400};
  query::SampleQueue query_samples{query::kSampleQueueCapacity};
  BoundedQueue<api::Event> events{40};
  // Ticks on the process's loop, where the periodic tasks run.
  std::shared_ptr<ticker::Ticker> one_sec =
      ticker::Ticker::OnLoop(loop::ProcessLoop(), std::chrono::seconds(1), std::chrono::seconds(1));
  // Raised by the aggregator loop once it has sent the last sample of the
  // closed queue. Whoever comes first, the entry starting the loop or the
  // hook, claims `aggr_claim`: a hook that finds the loop unstarted keeps it
  // from starting and has nothing to wait for.
  OneShot aggr_drained;
  enum AggrClaim { kUnclaimed, kLoopStarts, kNeverStarts };
  std::atomic<int> aggr_claim{kUnclaimed};
  OneShot cancel_connect_to_db;
  OneShot exited_connect_to_db;
  OneShot shutdown_begun;  // from the hook's start: nothing new is started
  query::CtsCloser sniffer_closer;

  checkin::Table checkins;
  checkin::Sender sender{checkins};
  features::Registry features;
  Settings settings;
  config::AgentOptions options;

  // What the tasks are given, made once start-up has the settings.
  telemetry::ApiTotals api_totals;
  std::unique_ptr<query::SamplesApi> samples_api;
  std::unique_ptr<query::GatewayApi> gateway_api;
  query::ForwardOptions forward;
  std::unique_ptr<conn::CredentialsApi> credentials;
  std::optional<features::Feature> db_feature;
  std::unique_ptr<api::EventsService> events_service;
  const std::set<std::string> throttled_events{events::kDatabaseConnectionError};
};

// The shutdown hook: stops the tasks in order; every wait is unbounded (the
// signal handler bounds the whole hook). Raising `shutdown_begun` also gives
// up the API calls the tasks have in flight (the shutdown event is sent on a
// thread of its own, outside their scopes).
bool Shutdown(Shared& sh, StepMarker& marker) {
  sh.shutdown_begun.Raise();
  auto severed = std::make_shared<OneShot>();
  std::thread([&sh, severed] {
    sh.sniffer_closer.Close();
    severed->Raise();
  }).detach();
  marker.SetDescribed([] { return std::string("oneSec"); });
  sh.one_sec->Stop();
  sh.cancel_connect_to_db.Raise();
  sh.one_sec->FinishCh().Wait();
  sh.samples.Close();
  marker.Set("sendToAggrExited");
  int unclaimed = Shared::kUnclaimed;
  if (!sh.aggr_claim.compare_exchange_strong(unclaimed, Shared::kNeverStarts)) sh.aggr_drained.Wait();
  marker.Set("connectionSevered");
  severed->Wait();
  sh.query_samples.Close();
  marker.Set("exitedConnectToDB");
  sh.exited_connect_to_db.Wait();
  return true;
}

[[noreturn]] void BlockForever() {
  OneShot never;
  never.Wait();
  std::abort();
}

}  // namespace

aggregator::LoopOptions AggregatorLoopOptions(BoundedQueue<Sample>& samples, OneShot& drained,
                                              const std::string& agent) {
  aggregator::LoopOptions loop;
  loop.samples = &samples;
  loop.drained = &drained;
  loop.agent_name = agent;
  loop.logger = log::GetOutput();
  return loop;
}

void RunAgent(int argc, char** argv, int original_stderr) {
  try {
    auto& sh = *new Shared();  // never freed: tasks use it until the process ends
    const std::string agent = config::kProgramName;

    config::Config::Io io = config::Config::ProcessIo(argc, argv);
    io.new_parameter_store = [] { return aws::NewParameterStore(); };
    auto& cfg = *new config::Config(std::move(io));
    config::SetIdentity(cfg);
    cfg.Init();
    config::AgentOptions& o = sh.options;
    config::RegisterEntryOptions(cfg, o);
    config::RegisterFrameworkOptions(cfg, o);
    config::RegisterDbAgentOptions(cfg, o);

    StartupEnv env;
    env.original_stderr = original_stderr;
    env.hook = [&sh](int, StepMarker& marker) { return Shutdown(sh, marker); };
    env.sender = &sh.sender;
    configInit(cfg, o, sh.settings, env);

    api::Client& client = *sh.settings.client;
    const uint64_t host = o.host_id;
    // The tasks' API calls go at this host's own instant in each second: the
    // ticks are on the whole second on every host, the calls are not.
    const Duration api_offset = HostOffset(host);
    const robust::TaskRunner runner(sh.settings.task_options);
    auto started = [&sh] { return !sh.shutdown_begun.Raised(); };

    features::AgentFeatures features = features::InitFeatures(
        sh.features,
        {.disable_sampling = o.disable_sampling, .disable_sampling_text = o.disable_sampling_text,
         .security_gateway = sh.settings.gateway != nullptr,
         .cancel_api = &sh.shutdown_begun,
         .api_offset = api_offset},
        sh.one_sec, runner, agent, host, api::AgentsService(client));

    // The periodic tasks below run on the loop (their API calls on the
    // worker) and end with the ticks.
    loop::Loop& loop = loop::ProcessLoop();
    // 1-3: check-ins, dropped ticks, API traffic.
    if (started()) {
      (void)checkin::StartSendLoop(loop, sh.one_sec, sh.sender, host, &sh.shutdown_begun, runner, api_offset);
      (void)telemetry::StartMissedMultiticks(loop, sh.checkins, sh.one_sec, sh.samples, host, agent, runner);
      (void)telemetry::StartApiTraffic(loop, sh.checkins, sh.one_sec, sh.samples, host, agent, sh.api_totals,
                                       runner);
    }
    // 4: the aggregator send loop.
    int unclaimed = Shared::kUnclaimed;
    if (started() && sh.aggr_claim.compare_exchange_strong(unclaimed, Shared::kLoopStarts)) {
      aggregator::StartSendToAggregator(runner, o.aggr_uri.items(), o.aggr_bin_proto,
                                        AggregatorLoopOptions(sh.samples, sh.aggr_drained, agent),
                                        sh.checkins)
          .detach();
    }
    // 5: the event reporter.
    if (started()) {
      sh.events_service = std::make_unique<api::EventsService>(client);
      (void)events::StartReporter(loop, sh.one_sec, sh.checkins, *sh.events_service, sh.events,
                                  o.event_resend_period, sh.throttled_events, &sh.shutdown_begun, runner,
                                  api_offset);
    }
    // 6: the sniffer link.
    if (started()) {
      const query::IntakeOptions intake{.disable_sampling = o.disable_sampling,
                                        .mode = query::QueueMode::kDiscardOnFull};
      link::Runner link_runner = [runner](std::function<void()> body) { runner.GoRobust(std::move(body)).detach(); };
      sh.sniffer_closer.Store(query::ConnectToSniffer(
          {query::SnifferHandler(sh.query_samples, intake, sh.checkins)},
          query::SnifferSocketPath(o.run_dir, agent, host), link_runner, {.checkins = &sh.checkins}));
    }
    // 7: the query-sample forwarder.
    sh.samples_api = query::ServiceSamplesApi(client);
    if (sh.settings.gateway) sh.gateway_api = query::ServiceGatewayApi(*sh.settings.gateway);
    sh.forward = {.disable_sampling = o.disable_sampling,
                  .disable_sampling_text = o.disable_sampling_text,
                  .whitelist = &sh.settings.whitelist,
                  .filter = sh.settings.filter.get(),
                  .comments = sh.settings.comments.get()};
    if (started()) {
      features::Feature query_feature = features.query_samples;
      (void)query::StartForwarder(
          loop, sh.one_sec, sh.checkins, sh.query_samples, sh.forward,
          {.api = sh.samples_api.get(), .gateway = sh.gateway_api.get()},
          [query_feature](checkin::State state) mutable { query_feature.MirrorCheckin(state); },
          &sh.shutdown_begun, runner, api_offset);
    }

    // The node: the loop below starts only once a connection works.
    sh.credentials = conn::ServiceCredentialsApi(client);
    sh.db_feature = features.db_connection;
    conn::ManagerEnv menv;
    menv.api = sh.credentials.get();
    menv.checkins = &sh.checkins;
    menv.db_feature = &*sh.db_feature;
    menv.uptime = [&sh] { return sh.uptime.GetUptimeSeconds(); };
    menv.start_immediate_checkin = [&sh, host] {
      loop::ProcessWorker().Submit([&sh, host] {
        try {
          api::CancelScope scope(&sh.shutdown_begun);
          sh.sender.Send(host);
        } catch (const std::exception& e) {
          log::Warnln("immediate checkin failed:", e.what());
        }
      });
    };
    std::shared_ptr<es::NodeClient> db;
    if (started()) {
      db = es::connectToDB(sh.cancel_connect_to_db,
                           {.host_id = host, .fetch_config = o.fetch_config, .credentials_file = o.credentials_file,
                            .bindings = o.binding},
                           menv);
    }
    sh.exited_connect_to_db.Raise();
    if (!db || !started()) BlockForever();

    // 8: the node statistics loop, on the loop: its request is started there
    // and its answer read there. A failure in a step is reported by the
    // runner's rule and the loop starts over with the next tick. Lives for
    // the process.
    struct StatusRun {
      StatusRun(ticker::Ticker& ticker, checkin::Table& table, const robust::TaskRunner& runner)
          : sub(ticker.Subscribe("getStatus")),
            state(table.Start("getStatus")),
            rule(runner.options(), runner.clock()) {}
      std::shared_ptr<ticker::Subscriber> sub;
      checkin::State state;
      robust::FailureRule rule;
      std::shared_ptr<es::StatusTask> task;
    };
    auto* status = new StatusRun(*sh.one_sec, sh.checkins, runner);
    es::StatusOptions so;
    so.host_id = host;
    so.cancel = &sh.shutdown_begun;
    so.api_offset = api_offset;
    so.register_cluster = [&client, host, enable = o.enable_cluster](const std::string& name) {
      es::registerCluster(name, {.host_id = host, .enable_cluster = enable}, client);
    };
    so.failed = [status, &sh](std::exception_ptr e) {
      status->state.Exit(/*failing=*/true);
      status->rule.Failed(std::move(e));
      status->state = sh.checkins.Start("getStatus");
    };
    status->task = es::StatusTask::Start(loop, sh.samples, status->sub->C(), *db, status->state,
                                         std::move(so), [status] {
                                           status->sub->Unsubscribe();
                                           status->state.Exit();
                                         });
    BlockForever();
  } catch (const Panic& p) {
    robust::CatchPanic(p.what(), p.stack());
  } catch (const std::exception& e) {
    robust::CatchPanic(e.what(), "");
  }
}

}  // namespace hx::agent

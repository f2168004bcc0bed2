#include "aggregator/select.h"

#include "core/strings.h"
#include "core/thread_name.h"
#include "log/log.h"

namespace hx::aggregator {
namespace {

constexpr Duration kRetryEvery = std::chrono::milliseconds(300);
// Shared by all URIs: once the first has used it up, each later one gets a single try.
constexpr Duration kAllowance = std::chrono::seconds(4);

// A client for `uri` that took a zero-byte datagram.
Result<> Probe(const ClientFactory& new_client, const std::string& uri) {
  auto client = new_client("auto", uri);
  if (!client) return Fail(client.error());
  auto written = (*client)->Write("");
  (void)(*client)->Close();
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace

std::optional<std::string> ChooseAggregatorURI(const std::vector<std::string>& uris,
                                               const ClientFactory& new_client, Clock& clock) {
  const MonoTime start = clock.Mono();
  for (const std::string& uri : uris) {
    for (;;) {
      auto probed = Probe(new_client, uri);
      if (probed) {
        log::Printf("Using aggregator URI {}", RedactUrlPassword(uri));
        return uri;
      }
      if (probed.error().message() != kSocketTypeNotSupported &&
          clock.Mono() - start < kAllowance) {
        clock.SleepFor(kRetryEvery);
        continue;
      }
      log::Printf("Ignoring aggregator URI {}: {}", RedactUrlPassword(uri), probed.error());
      break;
    }
  }
  return std::nullopt;
}

void SelectAndSend(const std::vector<std::string>& uris, bool binary, LoopOptions loop,
                   checkin::Table& checkins) {
  checkin::State state = checkins.Start(kCheckinName);
  checkin::ExitOnReturn exit(state);
  std::optional<std::string> uri = ChooseAggregatorURI(uris, loop.new_client, *loop.clock);
  if (!uri) log::Fatalln("No valid aggregator URIs");
  loop.address = *uri;
  binary ? SendGobsToAggregator(loop) : SendToAggregator(loop);
}

std::thread StartSendToAggregator(const robust::TaskRunner& runner, std::vector<std::string> uris,
                                  bool binary, LoopOptions loop, checkin::Table& checkins) {
  return runner.GoRobust([options = runner.options(), &clock = runner.clock(),
                          uris = std::move(uris), binary, loop = std::move(loop),
                          &checkins]() mutable {
    NameThisThread("hx-aggr-select");
    checkin::State state = checkins.Start(kCheckinName);
    // The check-in ends with the sender; a start that fails ends it here.
    auto exit = [state](bool failing) mutable {
      try {
        state.Exit(failing);
      } catch (const std::exception& e) {
        log::Warnln("checkin exit of", kCheckinName, "failed:", e.what());
      }
    };
    // The sender's failures on the loop count by the runner's rule, as this
    // task's own do.
    auto rule = std::make_shared<robust::FailureRule>(options, clock);
    loop.on_failure = [rule](std::exception_ptr e) { rule->Failed(e); };
    try {
      std::optional<std::string> uri = ChooseAggregatorURI(uris, loop.new_client, *loop.clock);
      if (!uri) log::Fatalln("No valid aggregator URIs");
      loop.address = *uri;
      auto done = [exit]() mutable { exit(false); };
      binary ? StartBinarySender(loop, done) : StartTextSender(loop, done);
    } catch (...) {
      exit(true);
      throw;
    }
  });
}

}  // namespace hx::aggregator

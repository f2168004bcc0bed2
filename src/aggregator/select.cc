#include "aggregator/select.h"

#include "core/strings.h"
#include "core/thread_name.h"
#include "log/log.h"

namespace hx::aggregator {
namespace {

constexpr Duration kRetryEvery = std::chrono::milliseconds(300);
constexpr Duration kAllowance = std::chrono::seconds(4);

// A client for `uri` that took a zero-byte datagram.
Result<> Probe(const LoopOptions& loop, const std::string& uri) {
  auto client = loop.new_client("auto", uri);
  if (!client) return Fail(client.error());
  auto written = (*client)->Write("");
  (void)(*client)->Close();
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace

void SelectAndSend(const std::vector<std::string>& uris, bool binary, LoopOptions loop,
                   checkin::Table& checkins) {
  checkin::State state = checkins.Start(kCheckinName);
  checkin::ExitOnReturn exit(state);
  Clock& clock = *loop.clock;
  const MonoTime start = clock.Mono();
  for (const std::string& uri : uris) {
    for (;;) {
      auto probed = Probe(loop, uri);
      if (probed) {
        log::Printf("Using aggregator URI {}", RedactUrlPassword(uri));
        loop.address = uri;
        binary ? SendGobsToAggregator(loop) : SendToAggregator(loop);
        return;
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
  log::Fatalln("No valid aggregator URIs");
}

std::thread StartSendToAggregator(const robust::TaskRunner& runner, std::vector<std::string> uris,
                                  bool binary, LoopOptions loop, checkin::Table& checkins) {
  return runner.GoRobust([uris = std::move(uris), binary, loop = std::move(loop), &checkins] {
    NameThisThread("hx-aggregator");
    SelectAndSend(uris, binary, loop, checkins);
  });
}

}  // namespace hx::aggregator

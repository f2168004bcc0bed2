// The shared API client's settings changed while other threads make
// requests with it (run under ThreadSanitizer with the concurrency tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/services.h"
#include "capture_writer.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::api {
namespace {

using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ClientSettings, ChangeWhileOtherThreadsMakeRequests) {
  hx::testing::TempDir dir("hx-api-conc");
  const std::string record = dir / "record.jsonl";
  // Without a script every request is answered 200 with "{}": a payload that
  // writes do not read, so each real write also reads the logger setting.
  PeerProcess peer(
      {"python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--record", record});
  ASSERT_GT(peer.port(), 0) << peer.first_line();
  SetBaseURI("http://127.0.0.1:" + std::to_string(peer.port()) + "/api");
  auto saved = log::GetOutput();
  auto capture = std::make_unique<hx::testing::CaptureWriter>();
  hx::testing::CaptureWriter* captured = capture.get();
  log::SetOutput(std::make_shared<log::LineWriter>(std::move(capture), false));

  Client c("t");
  const log::Logger logger;
  constexpr int kThreads = 2, kWrites = 40;
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t) {
    requesters.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        Event ev;
        if (!EventsService(c).Create(ev).ok()) ++failures;
      }
      ++finished;
    });
  }
  std::thread flipper([&] {
    for (bool on = true; finished.load() < kThreads; on = !on) {
      c.SetReadOnly(on);
      c.SetLogger(on ? nullptr : &logger);
      std::this_thread::yield();
    }
  });
  for (auto& t : requesters) t.join();
  flipper.join();

  EXPECT_EQ(failures.load(), 0);
  // Every write that was not answered here reached the peer, and only those.
  const uint64_t sent = c.GetStats().requests;
  EXPECT_LE(sent, uint64_t{kThreads * kWrites});
  EXPECT_EQ(Lines(ReadFile(record)), sent);
  EXPECT_LE(Lines(captured->text()), sent);  // at most one warning per answered write

  // The last settings hold for the requests after them.
  c.SetReadOnly(true);
  Event ev;
  EXPECT_TRUE(EventsService(c).Create(ev).ok());
  EXPECT_EQ(c.GetStats().requests, sent);
  c.SetReadOnly(false);
  c.SetLogger(&logger);
  const size_t warned = Lines(captured->text());
  EXPECT_TRUE(EventsService(c).Create(ev).ok());
  EXPECT_EQ(c.GetStats().requests, sent + 1);
  EXPECT_EQ(Lines(captured->text()), warned + 1);

  log::SetOutput(saved);
}

}  // namespace
}  // namespace hx::api

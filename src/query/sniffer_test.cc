/*
 * Runs the sniffer link over a real local socket, with the test acting as the peer. The link works
 * in the background, so results are polled with Eventually instead of being read at once. The main
 * test takes the link through its life in order: a connection that ends, one displaced by the
 * next, shutdown, and a link stored too late.
 */
#include "query/sniffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "log_capture.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "eventually.h"

namespace hx::query {
namespace {

using namespace std::chrono_literals;

using hx::testing::Eventually;

std::string Fixture(const char* name) {
  return hx::testing::ReadFile(hx::testing::SourceDir() + "/tests/data/gob/" + name);
}

std::unique_ptr<link::PipeConn> Dial(const std::string& path) {
  auto addr = link::ResolvePipeAddr(path);
  EXPECT_TRUE(addr.has_value());
  auto conn = link::DialTimeout(*addr, 10s);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

bool Logged(const hx::testing::LogCapture& log, const std::string& line) {
  for (const auto& l : log.Lines()) {
    if (l == line) return true;
  }
  return false;
}

TEST(SnifferLink, SocketPath) {
  EXPECT_EQ(SnifferSocketPath("/var/run/halvex", "du-ze-reraror", 123), "/var/run/halvex/du-ze-reraror_123");
  // The largest 64-bit host prints in full, and a run directory that already ends in a slash gets
  // no second one.
  EXPECT_EQ(SnifferSocketPath("/run/x/", "a", 18446744073709551615u), "/run/x/a_18446744073709551615");
}

TEST(SnifferLink, ConnectionsAreReadIntoTheQueueAndANewOnePreemptsTheOld) {
  hx::testing::LogCapture log(log::kInfo);
  hx::testing::TempDir dir("hx-sniffer");
  const std::string path = SnifferSocketPath(dir / "run", "du-ze-reraror", 7);
  checkin::Table table;
  // Room for all 1002 records sent below, so nothing is dropped and sizes can be compared exactly.
  SampleQueue queue(2000);
  CtsCloser closer;
  closer.Close();  // nothing stored yet: returns at once
  CtsCloser cts;
  cts.Store(ConnectToSniffer({SnifferHandler(queue, {}, table)}, path, nullptr, {.checkins = &table}));

  // Written by Go's encoder: every record arrives.
  auto a = Dial(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write(Fixture("many.gob")).has_value());
  a->Close();
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1000; })) << queue.Size();
  // A size of 1000 does not show that the reader has finished; the EOF line does.
  ASSERT_TRUE(Eventually([&] { return Logged(log, "[WARN] error reading sample: EOF"); }));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A connection that stays open is pre-empted by the next one.
  auto b = Dial(path);
  const std::string minimal = Fixture("minimal.gob");
  ASSERT_TRUE(b->Write(minimal).has_value());
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1001; }));
  auto c = Dial(path);
  // The test has not closed b, so this error comes from the link ending it in favour of c.
  ASSERT_TRUE(Eventually([&] { return Logged(log, "[WARN] error reading sample: Pipe has been closed."); }));
  ASSERT_TRUE(c->Write(minimal).has_value());
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 1002; }));

  cts.Close();
  // Only the start is compared: rfind with position 0 is a prefix test.
  EXPECT_EQ(table.Get(kSnifferLinkName).rfind("Exited", 0), 0u) << table.Get(kSnifferLinkName);
  EXPECT_EQ(table.Get(kCollectName).rfind("Exited", 0), 0u) << table.Get(kCollectName);
  // A link stored after the closer was closed is closed at once.
  CtsCloser late;
  late.Close();
  late.Store(ConnectToSniffer({SnifferHandler(queue, {}, table)}, path, nullptr, {.checkins = &table}));
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "the late link's socket is gone";
}

}  // namespace
}  // namespace hx::query

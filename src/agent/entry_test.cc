#include "agent/entry.h"

#include <gtest/gtest.h>

#include <regex>

#include "aggregator/fake_client.h"
#include "capture_writer.h"
#include "log/log.h"

namespace hx::agent {
namespace {

// The aggregator loop reports through the logger's own line writer, so its
// lines go wherever the log goes (a log file under its lock, the system log)
// and not to standard error regardless.
TEST(AggregatorLoopOptions, ReportsGoToTheLoggersWriter) {
  auto capture = std::make_unique<hx::testing::CaptureWriter>();
  hx::testing::CaptureWriter& lines = *capture;
  const std::shared_ptr<log::LineWriter> before = log::GetOutput();
  const auto out = std::make_shared<log::LineWriter>(std::move(capture), false);
  log::SetOutput(out);

  BoundedQueue<Sample> samples(4);
  OneShot drained;
  aggregator::LoopOptions o = AggregatorLoopOptions(samples, drained, "du-ze-reraror");
  aggregator::testing::Wire wire;
  wire.Break("write udp 127.0.0.1:8034: connection refused");
  o.address = "127.0.0.1:8034";
  o.new_client = aggregator::testing::FakeFactory(wire, RealClock());
  Sample s(42, Ts{100});
  s.Add("a", 1, kGauge);
  ASSERT_TRUE(samples.Put(std::move(s)));
  samples.Close();
  aggregator::SendToAggregator(o);
  log::SetOutput(before);

  EXPECT_TRUE(drained.Raised());
  // Dated as the logger's lines are; no level or process id: a bare line.
  const std::regex bare(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error sending message to aggregator: )"
                        R"(write udp 127\.0\.0\.1:8034: connection refused\n)");
  EXPECT_TRUE(std::regex_match(lines.text(), bare)) << lines.text();
}

}  // namespace
}  // namespace hx::agent

// Pieces of the start-up sequence, in-process: the sample-text whitelist's
// query identifiers, the log output keeping the SOURCE level, the agent's
// hourly error logger.
#include "agent/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "log/log.h"

// Stand-ins for openlog(3) and syslog(3), linked before the C library's:
// each line syslog would have sent.
static std::vector<std::string> g_syslog_lines;
extern "C" void openlog(const char*, int, int) {}
extern "C" void syslog(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_syslog_lines.emplace_back(text);
}

namespace hx::agent {
namespace {

TEST(ParseQueryId, DecimalOrHexadecimalWithTheNumberParsersErrors) {
  const struct {
    const char* piece;
    std::optional<uint64_t> id;  // none: the error
    const char* error;
  } cases[] = {
      {"00000000000000ff", 255, ""},
      {"0000000000000010", 16, ""},  // 16 characters are always hexadecimal
      {"10", 10, ""},
      {"ff", 255, ""},
      {"0", 0, ""},  // decimal 0 is read again, as hexadecimal
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"fffffffffffffffff", std::nullopt,
       R"(strconv.ParseUint: parsing "fffffffffffffffff": value out of range)"},
      // The digits overflow before the parser reaches the bad byte.
      {"fffffffffffffffffz", std::nullopt,
       R"(strconv.ParseUint: parsing "fffffffffffffffffz": value out of range)"},
      {"fz", std::nullopt, R"(strconv.ParseUint: parsing "fz": invalid syntax)"},
      {"000000000000000g", std::nullopt,
       R"(strconv.ParseUint: parsing "000000000000000g": invalid syntax)"},
      {"-1", std::nullopt, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"", std::nullopt, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const Result<uint64_t> got = ParseQueryId(c.piece);
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << c.piece << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id) << c.piece;
    } else {
      ASSERT_FALSE(got.has_value()) << c.piece;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class StartupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = log::GetOutput();
    auto capture = std::make_unique<hx::testing::CaptureWriter>();
    capture_ = capture.get();
    log::SetOutput(std::make_shared<log::LineWriter>(std::move(capture), false, clock_));
  }
  void TearDown() override {
    log::SetLevel(log::kInfo);
    log::SetOutput(saved_);
  }

  FakeClock clock_;
  hx::testing::CaptureWriter* capture_ = nullptr;
  std::shared_ptr<log::LineWriter> saved_;
};

// The level reads back as DEBUG once set to SOURCE; choosing the output must
// not lose the positions. (Standard error and the file: agent_cli_test.)
TEST_F(StartupLogTest, SourceLevelSurvivesChoosingTheSystemLog) {
  log::SetLevel(log::kSource);
  config::AgentOptions o;
  o.host_id = 42;
  o.log_type = "syslog";
  SetUpLogOutput(o);
  g_syslog_lines.clear();
  const int line = __LINE__ + 1;
  log::Debugln("here");
  EXPECT_EQ(log::GetLevel(), log::kDebug);
  ASSERT_EQ(g_syslog_lines.size(), 1u);
  EXPECT_EQ(g_syslog_lines[0], "startup_test.cc:" + std::to_string(line) + ": [DEBUG] pid[" +
                                   std::to_string(::getpid()) + "] here");
}

TEST_F(StartupLogTest, TheAgentsErrorLoggerRepeatsAnErrorHourlyAndForgetsItOnSuccess) {
  conn::currentError errors = AgentErrLogger(clock_);
  const Error boom("boom");
  EXPECT_TRUE(errors.Update(boom));
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_FALSE(errors.Update(boom));  // within the hour: not again
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(errors.Update(boom));  // an hour on: logged again
  errors.Update(nullptr);             // not sticky: a success forgets it
  EXPECT_TRUE(errors.Update(boom));
  const std::string line =
      "2024/01/02 15:30:00 [WARN] pid[" + std::to_string(::getpid()) + "] boom\n";
  const std::string later =
      "2024/01/02 16:30:00 [WARN] pid[" + std::to_string(::getpid()) + "] boom\n";
  EXPECT_EQ(capture_->writes(), (std::vector<std::string>{line, later, later}));
}

}  // namespace
}  // namespace hx::agent

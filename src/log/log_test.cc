/*
 * Runs the logger against a fake clock and a capturing destination and compares whole lines, so
 * that stamp, level name, process id and text are checked together. Level and output are
 * process-wide, so the fixture installs a new line writer before a test and puts the earlier one
 * back after it. Calls that end the process run in death tests, whose child logs to standard
 * error, where the pattern is matched. Replacements for openlog and syslog record their arguments
 * in globals that the syslog tests read back.
 */
#include "log/log.h"

#include "capture_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// openlog(3) keeps the identity pointer it is given, and syslog(3) reads it
// later. This stand-in (linked before the C library's) records each pointer
// and opens nothing, so a test can read what syslog(3) would read.
static std::vector<const char*> g_openlog_idents;
static int g_openlog_options = 0;
// Stores the pointer, not a copy of the text: an identity freed or changed later then shows up
// when a test compares the strings.
extern "C" void openlog(const char* ident, int options, int) {
  g_openlog_idents.push_back(ident);
  g_openlog_options = options;
}
// The same for syslog(3): each line with its priority.
static std::vector<std::pair<int, std::string>> g_syslog_lines;
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  // The logger passes "%.*s" with a length and a pointer into a line that soon dies, so the text
  // is expanded here, within the call. Anything past 1023 characters is cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_syslog_lines.emplace_back(priority, text);
}

namespace hx::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // Log times are local, so the zone is fixed to UTC first; otherwise the stamps would depend on
  // the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    saved_ = GetOutput();
    auto capture = std::make_unique<hx::testing::CaptureWriter>();
    // Taken before the move below. The line writer owns the capture, so capture_ is valid only
    // while that line writer lives.
    capture_ = capture.get();
    SetOutput(std::make_shared<LineWriter>(std::move(capture), false, clock_));
    SetLevel(kInfo);
  }
  // The level is reset while the test's writer is still current: SetLevel also changes the current
  // writer's source flag, and the saved writer's flag must stay as it was.
  void TearDown() override {
    SetLevel(kInfo);
    SetOutput(saved_);
  }
  std::string Pid() { return "pid[" + std::to_string(::getpid()) + "] "; }

  FakeClock clock_;  // 2024/01/02 15:30:00 UTC
  hx::testing::CaptureWriter* capture_ = nullptr;
  std::shared_ptr<LineWriter> saved_;
};

const char kStamp[] = "2024/01/02 15:30:00 ";

TEST_F(LogTest, DecorationDependsOnTheCurrentLevel) {
  // At WARN (3) the Printf line, which needs INFO (4), is dropped, and no process id appears. The
  // same Warnf at INFO gains one: the current level decides this, not the line's own.
  SetLevel(kWarn);
  Printf("not {}", "shown");
  Warnf("disk {}% full", 93);
  SetLevel(kInfo);
  Warnf("disk {}% full", 94);
  Println("checkin OK");
  Debugln("hidden");
  EXPECT_EQ(capture_->writes(), (std::vector<std::string>{
                                    std::string(kStamp) + "[WARN] disk 93% full\n",
                                    kStamp + std::string("[WARN] ") + Pid() + "disk 94% full\n",
                                    kStamp + std::string("[INFO] ") + Pid() + "checkin OK\n",
                                }));
}

TEST_F(LogTest, FormsJoinOperandsLikeTheirFamily) {
  SetLevel(kDebug);
  // The plain form puts a space only between two neighbours that are both not text: 1 and 2, then
  // 3.5 and the error. The strings "a" and "b" get none on either side.
  Debug("a", 1, 2, "b", 3.5, Error("boom"));
  Debugln("checkin failed with http status", 201, "Created");
  Debugln("took", std::chrono::milliseconds(1500), "rate", 1e6);
  Debugf("ends with newline\n");
  std::vector<std::string> want = {
      "a1 2b3.5 boom", "checkin failed with http status 201 Created\n", "took 1.5s rate 1e+06\n",
      "ends with newline\n"};
  auto got = capture_->writes();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::string line = kStamp + std::string("[DEBUG] ") + Pid() + want[i];
    // The plain form ends without a newline and the line writer adds it; the other three bring
    // their own and must not get a second.
    if (line.back() != '\n') line += '\n';
    EXPECT_EQ(got[i], line);
  }
}

TEST_F(LogTest, SourceLevelShowsPositionsAsDebug) {
  const struct {
    int set;
    int want_level;
    bool want_source;
  } cases[] = {{7, kDebug, true}, {42, kDebug, true}, {6, kDebug, false},
               {-3, kDisabled, false}, {3, kWarn, false}};
  // 42 is clamped to 7 and so acts as SOURCE. The row for 6 comes right after it, which shows that
  // plain DEBUG switches the positions off again.
  for (const auto& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.want_level) << c.set;
    EXPECT_EQ(GetOutput()->show_source(), c.want_source) << c.set;
  }
  SetLevel(kSource);
  // Names the line of the call that follows, so nothing may be put between the two.
  int line = __LINE__ + 1;
  Debugln("here");
  SetLevel(kDebug);
  Debugln("there");
  auto got = capture_->writes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], kStamp + ("log_test.cc:" + std::to_string(line) + ": [DEBUG] ") + Pid() +
                        "here\n");
  EXPECT_EQ(got[1], kStamp + std::string("[DEBUG] ") + Pid() + "there\n");
}

TEST_F(LogTest, LevelNames) {
  EXPECT_EQ(LevelName(0), "DISABLED");
  EXPECT_EQ(LevelName(4), "INFO");
  EXPECT_EQ(LevelName(7), "SOURCE");
  EXPECT_THROW(LevelName(8), Panic);
  EXPECT_THROW(LevelName(-1), Panic);
}

TEST_F(LogTest, PanicRaisesEvenWhenNothingIsWritten) {
  // FATAL (1) is below the ERROR threshold (2) of the Panic family, so nothing is written, yet the
  // exception must still carry the full message, with the newline of the "ln" form.
  SetLevel(kFatal);
  try {
    Panicln("bad", "state");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "bad state\n");
  }
  EXPECT_TRUE(capture_->writes().empty());
  SetLevel(kError);
  EXPECT_THROW(Panicf("x{}", 1), Panic);
  ASSERT_EQ(capture_->writes().size(), 1u);
  // Written at the ERROR level but named FATAL, and without a process id because the level is
  // below INFO.
  EXPECT_EQ(capture_->writes()[0], kStamp + std::string("[FATAL] x1\n"));
}

TEST_F(LogTest, FatalExitsWithStatusOneEvenWhenDisabled) {
  // The child inherits the capturing writer, so it switches to standard error first; only then
  // does the pattern "^$" prove that nothing was logged.
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        SetLevel(kDisabled);
        Fatalf("quiet {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
  // The level set in the child above died with it. This child starts at the fixture's INFO, hence
  // the process id in the pattern.
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        Fatalln("loud", 2);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] loud 2\n$");
  // The fatal exit of the layers below goes through the log in the same way.
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        SetLevel(kSource);
        hx::FatalError("no randomness");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]+ [0-9:]+ log_test.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] no randomness\n$");
}

// The logger object forwards every family and form to the process logger,
// with the caller's position.
TEST_F(LogTest, LoggerForwardsEveryFamilyAndForm) {
  const Logger logger;
  SetLevel(kSource);
  // The table below holds offsets from the first logger call, so the calls must keep their
  // distances, with no line added among them. Panicln is at 12, not 11, because "try" takes a
  // line.
  const int line = __LINE__ + 1;
  logger.Debug("a", 1, 2);
  logger.Debugf("d{}", 1);
  logger.Debugln("d", 2);
  logger.Warn("w", 3);
  logger.Warnf("w{}", 4);
  logger.Warnln("w", 5);
  logger.Print("p", 6);
  logger.Printf("p{}", 7);
  logger.Println("p", 8);
  EXPECT_THROW(logger.Panic("x", 1, 2), Panic);
  EXPECT_THROW(logger.Panicf("x{}", 3), Panic);
  try {
    logger.Panicln("x", 4);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "x 4\n");
  }
  const struct {
    int line;  // after the first call's
    const char* name;
    const char* text;
  } lines[] = {{0, "DEBUG", "a1 2"}, {1, "DEBUG", "d1"},  {2, "DEBUG", "d 2"},
               {3, "WARN", "w3"},    {4, "WARN", "w4"},   {5, "WARN", "w 5"},
               {6, "INFO", "p6"},    {7, "INFO", "p7"},   {8, "INFO", "p 8"},
               {9, "FATAL", "x1 2"}, {10, "FATAL", "x3"}, {12, "FATAL", "x 4"}};
  std::vector<std::string> want;
  for (const auto& l : lines) {
    want.push_back(
        fmt::format("{}log_test.cc:{}: [{}] {}{}\n", kStamp, line + l.line, l.name, Pid(), l.text));
  }
  EXPECT_EQ(capture_->writes(), want);
  // The source flag lives in the line writer, not in the level. The child must therefore set
  // SOURCE again after changing the output; the two cases after this one don't, and their patterns
  // name no position.
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        SetLevel(kSource);
        logger.Fatal("f", 1);
      },
      ::testing::ExitedWithCode(1), "log_test.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] f1\n$");
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        logger.Fatalf("f{}", 2);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] f2\n$");
  EXPECT_EXIT(
      {
        SetOutput(StandardLineWriter());
        logger.Fatalln("f", 3);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] f 3\n$");
}

TEST_F(LogTest, UseLogfileKeepsTheWriterOnFailureAndSwitchesOnSuccess) {
  // This reference also keeps the capturing writer alive once UseLogfile has replaced it, as
  // capture_ is read again at the end.
  auto before = GetOutput();
  auto bad = UseLogfile("/nonexistent-dir/x/agent.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("/nonexistent-dir/x/agent.log"), std::string::npos);
  EXPECT_EQ(GetOutput(), before);
  Println("still here");
  EXPECT_EQ(capture_->writes().size(), 1u);

  hx::testing::TempDir dir("hx-log");
  std::string path = dir / "agent.log";
  SetLevel(kSource);  // the decoration carries over
  ASSERT_TRUE(UseLogfile(path).has_value());
  Println("to the file");
  // The log file is written with write(2) and no buffer in between, so the line can be read while
  // the writer is still open.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("log_test.cc:"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("] to the file\n"), std::string::npos) << ss.str();
  // Still the single line from before the switch: the later one went to the file alone.
  EXPECT_EQ(capture_->writes().size(), 1u);
}

// An identity given to openlog(3) stays readable and unchanged after later
// calls: another thread's syslog(3) may be reading it.
TEST_F(LogTest, UseSyslogKeepsEveryIdentityAlive) {
  // The recorders are globals, so entries left by another test would spoil the count.
  g_openlog_idents.clear();
  const std::string pid = std::to_string(::getpid());
  const std::string tags[] = {std::string(40, 'a'),  // on the heap, reused by a shorter one
                              "b", std::string(200, 'c'), std::string(40, 'a')};
  for (const auto& tag : tags) ASSERT_TRUE(UseSyslog(tag).has_value());
  // A repeated tag reuses its stored string but still calls openlog: four calls leave four records
  // for three distinct strings.
  ASSERT_EQ(g_openlog_idents.size(), std::size(tags));
  for (size_t i = 0; i < std::size(tags); ++i) {
    EXPECT_STREQ(g_openlog_idents[i], tags[i].c_str()) << i;
  }
  EXPECT_TRUE(g_openlog_options & LOG_PID);  // syslog adds the process id
}

// Each level at its priority; syslog stamps the time, so the lines carry no
// date, but keep the level and the process id as every destination does.
TEST_F(LogTest, SyslogLinesHaveTheirLevelsPriorityAndNoDate) {
  SetLevel(kDebug);
  ASSERT_TRUE(UseSyslog("du-ze-reraror_42").has_value());
  g_syslog_lines.clear();
  // The priority follows the threshold, not the name, so a line marked FATAL arrives as LOG_ERR.
  EXPECT_THROW(Panicln("p"), Panic);  // written at the error level
  Warnln("w");
  Println("i");
  Debugln("d");
  // Without a level argument the line has level 0, which maps to LOG_INFO, and it gets neither
  // name nor process id, since those are added before the line writer.
  GetOutput()->Write("bare");
  const std::string pid = Pid();
  using Line = std::pair<int, std::string>;
  // The texts have no newline at the end, because the syslog writer strips it before the call.
  EXPECT_EQ(g_syslog_lines, (std::vector<Line>{{LOG_ERR, "[FATAL] " + pid + "p"},
                                               {LOG_WARNING, "[WARN] " + pid + "w"},
                                               {LOG_INFO, "[INFO] " + pid + "i"},
                                               {LOG_DEBUG, "[DEBUG] " + pid + "d"},
                                               {LOG_INFO, "bare"}}));
}

TEST_F(LogTest, ConcurrentLinesArriveWhole) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Printf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto got = capture_->writes();
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  for (const auto& w : got) {
    // The first newline must be the last character; two lines run together in one write would have
    // an earlier one.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(w.rfind(kStamp, 0), 0u) << w;
  }
}

}  // namespace
}  // namespace hx::log

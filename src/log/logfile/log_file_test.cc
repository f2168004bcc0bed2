#include "log/logfile/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "temp_dir.h"

namespace hx::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Each test works in a fresh directory under /tmp. The fake clock starts at
// 2024-01-02 15:30:00 UTC, so the first backup of a live file "agent.log" is
// "agent.log.20240102.1530".
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/agent.log"; }

  // A new, empty directory for one case of a table.
  std::string CaseDir(size_t i) {
    std::string d = dir_ + "/case" + std::to_string(i);
    fs::create_directories(d);
    return d;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Names in `dir`, sorted.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  hx::testing::TempDir tmp_{"logfile_test"};
  const std::string dir_ = tmp_.path();
  std::string path_;
  FakeClock clock_;
};

TEST_F(LogFileTest, RotatesOnlyWhenTheWriteWouldPassMaxSize) {
  struct Case {
    int64_t max_size;
    size_t n;
    bool rotates;
  };
  const Case cases[] = {
      {100, 10, false},  // exactly at the limit
      {100, 11, true},
      {0, 1000, false},  // no limit
      {-1, 1000, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "MaxSize " << c.max_size << ", n " << c.n);
    const std::string dir = CaseDir(i), live = dir + "/agent.log";
    const std::string old(90, 'o'), add(c.n, 'n');
    Put(live, old);

    auto w = Writer::New(live, {.MaxSize = c.max_size}, clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ASSERT_TRUE((*w)->Write(add).has_value());

    if (c.rotates) {
      EXPECT_THAT(Names(dir), ElementsAre("agent.log", "agent.log.20240102.1530"));
      EXPECT_EQ(Read(live + ".20240102.1530"), old);
      EXPECT_EQ(Read(live), add);
    } else {
      EXPECT_THAT(Names(dir), ElementsAre("agent.log"));
      EXPECT_EQ(Read(live), old + add);
    }
  }
}

TEST_F(LogFileTest, RotationsInOneMinuteAreNumbered) {
  auto w = Writer::New(path_, {.MaxSize = 10}, clock_);
  ASSERT_TRUE(w.has_value());
  for (char c : std::string("abc")) ASSERT_TRUE((*w)->Write(std::string(10, c)).has_value());
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE((*w)->Write("dddddddddd").has_value());

  EXPECT_THAT(Names(dir_), ElementsAre("agent.log", "agent.log.20240102.1530",
                                       "agent.log.20240102.1530.1", "agent.log.20240102.1531"));
  EXPECT_EQ(Read(path_ + ".20240102.1530"), "aaaaaaaaaa");
  EXPECT_EQ(Read(path_ + ".20240102.1530.1"), "bbbbbbbbbb");
  EXPECT_EQ(Read(path_ + ".20240102.1531"), "cccccccccc");
  EXPECT_EQ(Read(path_), "dddddddddd");
}

TEST_F(LogFileTest, RotationDeletesTheOldestBackupsBeyondMaxBackups) {
  // Three backups of one day, and a name that only looks like a backup: the
  // deletion must leave it alone.
  const std::vector<std::string> existing = {"agent.log.20240102.1500", "agent.log.20240102.1510",
                                             "agent.log.20240102.1520",
                                             "agent.log.20240102.1400.x"};
  struct Case {
    int max_backups;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {3, {"agent.log.20240102.1500"}},
      {1, {"agent.log.20240102.1500", "agent.log.20240102.1510", "agent.log.20240102.1520"}},
      {4, {}},  // three old and the new one: nothing to delete
      {0, {}},  // never delete
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "MaxBackups " << c.max_backups);
    const std::string dir = CaseDir(i), live = dir + "/agent.log";
    for (const auto& name : existing) Put(dir + "/" + name, name);
    Put(live, "old");

    auto w = Writer::New(live, {.MaxSize = 10, .MaxBackups = c.max_backups}, clock_);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write("new line\n").has_value());

    std::vector<std::string> want = {"agent.log", "agent.log.20240102.1530"};
    for (const auto& name : existing) {
      if (std::find(c.deleted.begin(), c.deleted.end(), name) == c.deleted.end()) {
        want.push_back(name);
      }
    }
    EXPECT_THAT(Names(dir), UnorderedElementsAreArray(want));
    EXPECT_EQ(Read(live + ".20240102.1530"), "old");
    EXPECT_EQ(Read(live), "new line\n");
  }
}

TEST_F(LogFileTest, WriteLargerThanMaxSizeRotatesEvenAnEmptyFile) {
  auto w = Writer::New(path_, {.MaxSize = 10}, clock_);
  ASSERT_TRUE(w.has_value());
  const std::string big(25, 'b');
  ASSERT_TRUE((*w)->Write(big).has_value());

  EXPECT_THAT(Names(dir_), ElementsAre("agent.log", "agent.log.20240102.1530"));
  EXPECT_EQ(Read(path_ + ".20240102.1530"), "");
  EXPECT_EQ(Read(path_), big);
}

TEST_F(LogFileTest, LiveFileRemovedOrReplacedFromOutsideIsOpenedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& live)> remove;
    std::vector<std::string> names_after;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& live) { ::unlink(live.c_str()); }, {"agent.log"}},
      {"moved away",
       [](const std::string& live) { ::rename(live.c_str(), (live + ".moved").c_str()); },
       {"agent.log", "agent.log.moved"}},
      // Rotated from outside: the name now belongs to another file.
      {"moved and replaced",
       [](const std::string& live) {
         ::rename(live.c_str(), (live + ".moved").c_str());
         Put(live, "");
       },
       {"agent.log", "agent.log.moved"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = CaseDir(i), live = dir + "/agent.log";
    auto w = Writer::New(live, {}, clock_);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write("one\n").has_value());
    c.remove(live);
    ASSERT_TRUE((*w)->Write("two\n").has_value());

    EXPECT_THAT(Names(dir), ElementsAreArray(c.names_after));
    EXPECT_EQ(Read(live), "two\n");
    if (c.names_after.size() > 1) {
      EXPECT_EQ(Read(live + ".moved"), "one\n");
    }
  }
}

// A rotation whose move fails (here: the backup's name is taken by a
// non-empty directory) is not tried again on every write, only once the live
// file has grown by another MaxSize since, or a minute later. The retry takes
// the next backup name.
TEST_F(LogFileTest, AFailedRotationIsRetriedOnlyAfterGrowthOrAMinute) {
  struct Case {
    const char* name;
    Duration wait_in_backoff;
    std::string in_backoff;  // written while the retry is held back
    Duration wait_then;
    std::string backup, backup_content;  // made by the retry
  };
  const Case cases[] = {
      {"grown by MaxSize", Duration::zero(), "ddddd", Duration::zero(), "agent.log.20240102.1530.2",
       "bbbbbbbbbbcccccddddd"},
      {"a minute later", std::chrono::seconds(59), "d", std::chrono::seconds(1),
       "agent.log.20240102.1531", "bbbbbbbbbbcccccd"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const std::string dir = CaseDir(i), live = dir + "/agent.log";
    auto w = Writer::New(live, {.MaxSize = 10}, clock);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Write("aaaaaaaaaa").has_value());
    ASSERT_TRUE((*w)->Write("bbbbbbbbbb").has_value());  // rotates to ...1530
    fs::create_directory(live + ".20240102.1530.1");
    Put(live + ".20240102.1530.1/keep", "");
    ASSERT_TRUE((*w)->Write("ccccc").has_value());  // the move fails: appended

    clock.Advance(c.wait_in_backoff);
    ASSERT_TRUE((*w)->Write(c.in_backoff).has_value());
    EXPECT_THAT(Names(dir),
                ElementsAre("agent.log", "agent.log.20240102.1530", "agent.log.20240102.1530.1"));
    EXPECT_EQ(Read(live), "bbbbbbbbbbccccc" + c.in_backoff);

    clock.Advance(c.wait_then);
    ASSERT_TRUE((*w)->Write("e").has_value());
    EXPECT_THAT(Names(dir), ElementsAre("agent.log", "agent.log.20240102.1530",
                                        "agent.log.20240102.1530.1", c.backup));
    EXPECT_EQ(Read(dir + "/" + c.backup), c.backup_content);
    EXPECT_EQ(Read(live), "e");
  }
}

TEST_F(LogFileTest, NewWriterContinuesFromTheBackupsOnDisk) {
  struct Case {
    std::string live;                   // relative to the case's directory
    std::vector<std::string> existing;  // suffixes after "live."
    std::string want;                   // suffix of the backup the rotation makes
  };
  const Case cases[] = {
      {"agent.log", {}, "20240102.1530"},
      {"agent.log", {"20240102.1530"}, "20240102.1530.1"},
      {"agent.log", {"20240102.1530", "20240102.1530.1"}, "20240102.1530.2"},
      {"agent.log", {"20240102.1530.9", "20240102.1530.10"}, "20240102.1530.11"},  // numeric order
      {"agent.log", {"20240102.1530.007"}, "20240102.1530.8"},
      {"agent.log", {"20240102.1530", "20240102.1529.4"}, "20240102.1530.1"},
      {"agent.log", {"20240102.1529.4"}, "20240102.1530"},  // another minute: index restarts
      // Names that are not backups are ignored, whatever they look like.
      {"agent.log", {"2024010.1530"}, "20240102.1530"},
      {"agent.log", {"20240102.1530.x"}, "20240102.1530"},
      {"agent.log", {"20240102.1530.1.2"}, "20240102.1530"},
      {"agent.log", {"20240102.1530."}, "20240102.1530"},
      {"agent.log", {"20240102.1530x"}, "20240102.1530"},
      {"agent.log", {"2024o102.1530"}, "20240102.1530"},
      {"agent.log", {"20240102.153o"}, "20240102.1530"},
      {"agent.log", {"20240102.1530.99999999999999999999"}, "20240102.1530"},  // index too large
      {"agent.log", {"20240102.1530.-1"}, "20240102.1530"},
      // Pattern characters in the path match only themselves.
      {"we[ir]d*?/a[b].log", {"20240102.1530"}, "20240102.1530.1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << c.live << " with " << ::testing::PrintToString(c.existing));
    const std::string live = CaseDir(i) + "/" + c.live;
    fs::create_directories(fs::path(live).parent_path());
    for (const auto& s : c.existing) Put(live + "." + s, s);
    Put(live, "before restart");

    auto w = Writer::New(live, {.MaxSize = 14}, clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ASSERT_TRUE((*w)->Write("x").has_value());

    EXPECT_EQ(Read(live + "." + c.want), "before restart");
    EXPECT_EQ(Read(live), "x");
    for (const auto& s : c.existing) EXPECT_EQ(Read(live + "." + s), s);  // none overwritten
  }
}

TEST_F(LogFileTest, FilesAreCreatedWithMode0640) {
  const mode_t saved = ::umask(022);
  auto w = Writer::New(path_, {.MaxSize = 5}, clock_);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("123456").has_value());  // rotates the first file
  ::umask(saved);

  for (const std::string& p : {path_, path_ + ".20240102.1530"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
  }
}

TEST_F(LogFileTest, CloseThenWriteAppendsToTheSameFile) {
  auto w = Writer::New(path_, {}, clock_);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write("a").has_value());
  (*w)->Close();
  ASSERT_TRUE((*w)->Write("b").has_value());
  w->reset();
  auto again = Writer::New(path_, {}, clock_);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->Write("c").has_value());
  EXPECT_EQ(Read(path_), "abc");
}

// The live path cannot be opened: New and Write give the open error and write
// nothing; once the cause is gone the next Write succeeds.
TEST_F(LogFileTest, OpenErrorsAreReturnedAndTheNextWriteTriesAgain) {
  struct Case {
    const char* name;
    std::string live;  // relative to the case's directory
    std::function<void(const std::string& dir)> break_it;
    std::function<void(const std::string& dir)> fix_it;
    std::string reason;
  };
  const Case cases[] = {
      {"missing directory", "sub/agent.log",
       [](const std::string& d) { fs::remove_all(d + "/sub"); },
       [](const std::string& d) { fs::create_directory(d + "/sub"); }, "no such file or directory"},
      {"path is a directory", "agent.log",
       [](const std::string& d) {
         fs::remove(d + "/agent.log");
         fs::create_directory(d + "/agent.log");
       },
       [](const std::string& d) { fs::remove(d + "/agent.log"); }, "is a directory"},
      {"parent is a file", "sub/agent.log",
       [](const std::string& d) {
         fs::remove_all(d + "/sub");
         Put(d + "/sub", "");
       },
       [](const std::string& d) {
         fs::remove(d + "/sub");
         fs::create_directory(d + "/sub");
       },
       "not a directory"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = CaseDir(i), live = dir + "/" + c.live;
    const std::string want_error = "open " + live + ": " + c.reason;

    c.break_it(dir);
    auto failed = Writer::New(live, {}, clock_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), want_error);
    EXPECT_EQ(failed.error().kind(), "*fs.PathError");

    c.fix_it(dir);
    auto w = Writer::New(live, {}, clock_);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    ASSERT_TRUE((*w)->Write("first\n").has_value());
    (*w)->Close();
    c.break_it(dir);
    auto r = (*w)->Write("lost\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want_error);

    c.fix_it(dir);
    ASSERT_TRUE((*w)->Write("again\n").has_value());
    EXPECT_EQ(Read(live), "again\n");
  }
}

// With a directory mode, New makes the missing directories of the live file
// (the umask applies); without one a missing directory stays an open error.
TEST_F(LogFileTest, NewMakesTheMissingDirectoriesWithTheModeGiven) {
  const mode_t saved = ::umask(022);
  const std::string live = dir_ + "/var/log/halvex/agent.log";
  auto w = Writer::New(live, {.DirMode = 0750}, clock_);
  ::umask(saved);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE((*w)->Write("line\n").has_value());
  EXPECT_EQ(Read(live), "line\n");
  for (const std::string& d : {dir_ + "/var", dir_ + "/var/log", dir_ + "/var/log/halvex"}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
  }
  // An existing directory keeps its mode.
  fs::permissions(dir_ + "/var/log/halvex", fs::perms(0755));
  ASSERT_TRUE(Writer::New(live, {.DirMode = 0750}, clock_).has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/var/log/halvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  Put(dir_ + "/file", "");
  auto blocked = Writer::New(dir_ + "/file/sub/agent.log", {.DirMode = 0750}, clock_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/file: not a directory");
  auto plain = Writer::New(dir_ + "/other/agent.log", {}, clock_);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(),
            "open " + dir_ + "/other/agent.log: no such file or directory");
}

using LogFileDeathTest = LogFileTest;

// Text written straight to fd 1 / fd 2 lands in the live file, before and after
// a rotation. Runs in a child process, since it moves the standard streams.
TEST_F(LogFileDeathTest, CapturedStandardStreamsFollowTheLiveFile) {
  // The child must run in this test's directory: fork it instead of starting
  // the binary afresh (this test runs no threads).
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    bool capture_stderr;
    bool capture_stdout;
    std::string before, after;  // expected in the backup and after the padding
  };
  const Case cases[] = {
      {true, false, "err-1\n", "err-2\n"},
      {false, true, "out-1\n", "out-2\n"},
      {true, true, "err-1\nout-1\n", "err-2\nout-2\n"},
      {false, false, "", ""},
  };
  const std::string pad(64, 'p');
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message()
                 << "stderr " << c.capture_stderr << ", stdout " << c.capture_stdout);
    const std::string live = CaseDir(i) + "/agent.log";
    const Options opts{
        .MaxSize = 64, .CaptureStderr = c.capture_stderr, .CaptureStdout = c.capture_stdout};
    EXPECT_EXIT(
        {
          auto w = Writer::New(live, opts, clock_);
          if (!w) std::_Exit(2);
          if (::write(2, "err-1\n", 6) != 6 || ::write(1, "out-1\n", 6) != 6) std::_Exit(3);
          if (!(*w)->Write(pad)) std::_Exit(4);  // rotates: 64 + what the streams wrote
          if (::write(2, "err-2\n", 6) != 6 || ::write(1, "out-2\n", 6) != 6) std::_Exit(5);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    if (c.before.empty()) {
      EXPECT_EQ(Read(live), pad);  // the padding alone fits: no rotation
    } else {
      EXPECT_EQ(Read(live + ".20240102.1530"), c.before);
      EXPECT_EQ(Read(live), pad + c.after);
    }
  }
}

}  // namespace
}  // namespace hx::logfile

/*
 * Checks the lock between real processes as well as within one. LockInChild forks, tries the lock
 * in the child and carries the outcome back over a pipe, so a test can compare it as text. A child
 * may also be kept alive as the holder, in which case the test must kill and reap it. Each test
 * that touches the disk works in its own temporary directory.
 */
#include "agent/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace hx::agent {
namespace {

using hx::testing::TempDir;

// Runs LockProcess in a child process and gives what it got: "ok" or the
// error's message. With `hold`, the child keeps running (and the lock held)
// after saying so, until it is killed; its pid goes to `*hold`.
std::string LockInChild(const std::string& dir, const std::string& name, pid_t* hold = nullptr) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    Result<> r = LockProcess(dir, name);
    const std::string said = r ? "ok" : r.error().message();
    (void)!write(p[1], said.data(), said.size());
    // Ends the parent's read loop while a holding child lives on in pause.
    close(p[1]);
    if (hold != nullptr) {
      for (;;) pause();
    }
    // Skips the exit handlers and stream flushing that the child copied from the test process.
    _exit(0);
  }
  // With this copy of the write end open, the read below would never see end of file.
  close(p[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(p[0]);
  if (hold != nullptr) {
    *hold = pid;
  } else {
    waitpid(pid, nullptr, 0);
  }
  return said;
}

// Permission bits alone, without the file type: 0100400 gives 0400. A failed stat gives 0, which
// matches none of the modes expected here.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LockName, ProgramAndUnsignedHost) {
  EXPECT_EQ(LockName("du-ze-reraror", 123), "du-ze-reraror_123");
  // The largest 64-bit value, which would print as -1 if it were taken as signed.
  EXPECT_EQ(LockName("du-ze-reraror", 18446744073709551615ULL),
            "du-ze-reraror_18446744073709551615");
}

TEST(LockProcess, AnotherProcessIsRefusedOnlyForTheSameName) {
  TempDir tmp("hx-lock");
  const std::string dir = tmp / "a/b";
  ASSERT_TRUE(LockProcess(dir, "du-ze-reraror_1").has_value());
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir + "/du-ze-reraror_1"), 0400u);

  // The child inherits the parent's locked descriptor, yet is refused: flock belongs to the open
  // file, and LockProcess opens the file anew.
  EXPECT_EQ(LockInChild(dir, "du-ze-reraror_1"), "Cannot lock file");
  EXPECT_EQ(LockInChild(dir, "du-ze-reraror_2"), "ok");
  Result<> again = LockProcess(dir, "du-ze-reraror_1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsHeldElsewhere(again.error()));
}

TEST(LockProcess, KilledHolderDoesNotBlockItsSuccessor) {
  TempDir tmp("hx-lock");
  pid_t holder = -1;
  ASSERT_EQ(LockInChild(tmp.path(), "x_1", &holder), "ok");
  EXPECT_EQ(LockInChild(tmp.path(), "x_1"), "Cannot lock file");
  kill(holder, SIGKILL);
  // Waiting for the child to be reaped ensures its descriptors are closed, and the lock released,
  // before the next attempt.
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(LockProcess(tmp.path(), "x_1").has_value());
}

TEST(LockProcess, ExistingReadOnlyFileLocks) {
  TempDir tmp("hx-lock");
  const std::string path = tmp / "x_1";
  std::ofstream(path) << "left over";
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  EXPECT_TRUE(LockProcess(tmp.path(), "x_1").has_value());
  EXPECT_EQ(Mode(path), 0400u);
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "left over");
}

TEST(LockProcess, OtherFailuresGiveTheirOwnError) {
  TempDir tmp("hx-lock");
  // A directory in the lock file's place makes open fail, so flock is never reached.
  ASSERT_EQ(mkdir((tmp / "x_1").c_str(), 0755), 0);
  Result<> r = LockProcess(tmp.path(), "x_1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + tmp / "x_1" + ": is a directory");
  EXPECT_FALSE(IsHeldElsewhere(r.error()));
}

TEST(LockProcessDeathTest, DirectoryThatCannotBeCreatedIsFatal) {
  // The death test runs this body again in a new process, with a temporary
  // directory of its own: the expected text matches any.
  TempDir tmp("hx-lock");
  // A plain file where a parent directory is needed makes mkdir fail.
  std::ofstream(tmp / "file") << "";
  EXPECT_EXIT((void)LockProcess(tmp / "file/locks", "x_1"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory "
              "\\(/tmp/hx-lock-[^/]+/file/locks\\): mkdir /tmp/hx-lock-[^/]+/file: not a "
              "directory\n");
}

}  // namespace
}  // namespace hx::agent

#include "agent/profiling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "core/clock.h"
#include "core/host_offset.h"
#include "core/one_shot.h"
#include "fake_api_peer.h"
#include "log_capture.h"
#include "temp_dir.h"

extern char** environ;

namespace hx::agent {
namespace {

using hx::testing::AgentProcess;
using hx::testing::Eventually;
using hx::testing::FakeApiPeer;
using hx::testing::LogCapture;
using hx::testing::ReadFile;
using hx::testing::TempDir;

// The profile type is appended to this path. The 7 and the agent name must match the arguments the
// tests give to Profile, or no recorded request is found.
constexpr char kProfiles[] = "/api/v2/hosts/7/agents/du-ze-reraror/profiles/";

// The bytes of a recorded profile: its body is the base64 text as JSON.
std::string Decode(const std::string& body) {
  // Without this check a body of 0 or 1 bytes would make size() - 2 wrap around to a huge length.
  if (body.size() < 2) return "(not a JSON string: " + body + ")";
  const std::string b64 = body.substr(1, body.size() - 2);
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return "(not base64)";
  out.resize(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut here: "QQ==" decodes to
  // 3 bytes, of which 1 is data.
  if (b64.ends_with("==")) {
    out.resize(out.size() - 2);
  } else if (b64.ends_with("=")) {
    out.resize(out.size() - 1);
  }
  return out;
}

std::vector<hx::testing::ApiRequest> Profiles(const FakeApiPeer& api, const std::string& type) {
  std::vector<hx::testing::ApiRequest> out;
  for (auto& r : api.Requests()) {
    if (r.method == "POST" && r.path == kProfiles + type) out.push_back(r);
  }
  return out;
}

TEST(Profile, BadRequestsEndAtOnce) {
  api::Client client("token");
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/30", "prof: bad duration in option 'cpu/30': time: missing unit in duration \"30\""},
      {"disk/x", "prof: bad duration in option 'disk/x': time: invalid duration \"x\""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': 0s is not a positive duration"},
      {"mutex/-1m", "prof: bad duration in option 'mutex/-1m': -1m0s is not a positive duration"},
      {"disk/10s", "prof: bad profile type in option 'disk/10s'"},
      {"CPU/10s", "prof: bad profile type in option 'CPU/10s'"},
      {"heap/10s",
       "prof: heap profile needs tcmalloc as the allocator (install libtcmalloc.so.4, of "
       "gperftools' libraries, which the agent then preloads by itself; or start it with "
       "LD_PRELOAD=libtcmalloc.so.4)"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(Profile(client, 7, "du-ze-reraror", c.request).message(), c.error) << c.request;
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});  // not even the announcement
}

// The profiler on a thread of its own, its intervals timed by a fake clock.
class ProfilerRun {
 public:
  explicit ProfilerRun(const std::string& request) : client_("token") {
    thread_ = std::thread([this, request] {
      result_ = Profile(client_, 7, "du-ze-reraror", request, {&clock_, &stop_});
    });
  }
  ~ProfilerRun() {
    if (thread_.joinable()) Stop();
  }
  // Returns once the profiler waits for its interval to pass.
  void AwaitInterval() { clock_.AwaitWaiters(1); }
  // Lets one interval pass once the profiler waits for it, then time up to
  // the host's instant in the second, when the profile is sent.
  void Interval(Duration d) {
    AwaitInterval();
    clock_.Advance(d);
    ToOffset();
  }
  void ToOffset() {
    const Duration wait = UntilHostOffset(clock_.Now(), HostOffset(7));
    if (wait == Duration::zero()) return;
    AwaitInterval();
    clock_.Advance(wait);
  }
  FakeClock& clock() { return clock_; }
  std::string Stop() {
    stop_.Raise();
    thread_.join();
    return result_.message();
  }

 private:
  api::Client client_;
  FakeClock clock_;
  OneShot stop_;
  std::thread thread_;
  Error result_{""};
};

// Standard error (descriptor 2 and the C stream) into a file while alive.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(dup(2)) {
    std::fflush(stderr);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  const int saved_;
};

TEST(Profile, CpuProfileEveryInterval) {
  FakeApiPeer api;
  ASSERT_GT(api.port(), 0) << api.first_line();
  TempDir dir("hx-profile-stderr");
  LogCapture log;
  {
    // Standard error is the log file in the agent: the profiler's own
    // statistics line at each stop stays out of it, everything else gets in.
    StderrToFile to_file(dir / "stderr");
    std::fputs("own line before\n", stderr);
    ProfilerRun run("cpu/1s");
    run.AwaitInterval();
    // One CPU profile at a time in a process.
    api::Client other("token");
    EXPECT_EQ(Profile(other, 7, "du-ze-reraror", "cpu/1s").message(),
              "prof: error starting CPU profile: cpu profiling already in use");
    run.Interval(std::chrono::seconds(1));
    ASSERT_TRUE(Eventually([&] { return Profiles(api, "cpu").size() == 1; }));
    std::fprintf(stderr, "own line %d, ", 2);
    std::fputs("in two writes\nPROFILE: own line 3\n", stderr);
    EXPECT_EQ(run.Stop(), "prof: stopped");
    std::cerr << "own line 4" << std::endl;
    (void)!write(2, "own line 5\n", 11);
  }
  EXPECT_EQ(
      ReadFile(dir / "stderr"),
      "own line before\nown line 2, in two writes\nPROFILE: own line 3\nown line 4\nown line 5\n");
  EXPECT_EQ(Profiles(api, "cpu").size(), 1u);

  // The sampling profiler's format: a header of five words 0, 3, 0, the
  // sampling period, 0, then the samples, a trailer and the memory map.
  const std::string bytes = Decode(Profiles(api, "cpu")[0].body);
  ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, bytes.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_NE(bytes.find("r-xp"), std::string::npos);  // the map

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[INFO] will send cpu profile every 1s",
                                                   "[INFO] will send cpu profile every 1s",
                                                   "[INFO] sent cpu profile"}));
}

TEST(Profile, ThreadListShowsEachThreadByName) {
  FakeApiPeer api;
  ASSERT_GT(api.port(), 0);
  OneShot done;
  std::atomic<pid_t> idle_tid{0};
  std::thread idle([&] {
    pthread_setname_np(pthread_self(), "hx-idle-thread");
    // Stored after the name is set, so a nonzero id tells the poll below that the name is in
    // place.
    idle_tid = static_cast<pid_t>(syscall(SYS_gettid));
    done.Wait();
  });
  // The list is a snapshot: take it only once the thread is named and asleep.
  ASSERT_TRUE(Eventually([&] {
    if (idle_tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(idle_tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A stat line reads like "123 (hx-idle-thread) S 1 ...". The name may itself contain a
    // parenthesis, so the last one marks its end; S means sleeping.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 4, ") S ") == 0;
  }));
  ProfilerRun run("goroutine/2m30s");
  // 2m30s is 2 * 60 + 30 = 150 seconds, passed on the fake clock without real waiting.
  run.Interval(std::chrono::seconds(150));
  ASSERT_TRUE(Eventually([&] { return Profiles(api, "goroutine").size() == 1; }));
  EXPECT_EQ(run.Stop(), "prof: stopped");
  // Released only after the list was sent, so the idle thread is certain to exist when the
  // snapshot is taken.
  done.Raise();
  idle.join();

  const std::string text = Decode(Profiles(api, "goroutine")[0].body);
  EXPECT_TRUE(text.starts_with("threads: ")) << text;
  EXPECT_NE(text.find(" \"hx-idle-thread\" state S wchan "), std::string::npos) << text;
}

TEST(Profile, FailedSendIsLoggedAndTheNextIntervalGoesOn) {
  FakeApiPeer api;
  ASSERT_GT(api.port(), 0);
  api.Script(std::string(R"([{"path": ")") + kProfiles + R"(block", "status": 500, "times": 1}])");
  LogCapture log;
  ProfilerRun run("block/1s");
  run.Interval(std::chrono::seconds(1));
  run.Interval(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Profiles(api, "block").size() == 2; }));
  EXPECT_EQ(run.Stop(), "prof: stopped");

  for (const auto& r : Profiles(api, "block")) EXPECT_EQ(r.body, "\"\"");  // empty profiles
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[INFO] will send block profile every 1s");
  EXPECT_TRUE(lines[1].starts_with("[WARN] error sending block profile: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[INFO] service API answers again after 1 failed request since "))
      << lines[2];
  EXPECT_EQ(lines[3], "[INFO] sent block profile");
}

// A profile goes at the host's instant in the second, not at the end of its
// interval; a stop meanwhile ends the profiler with nothing sent.
TEST(Profile, EachProfileWaitsForTheHostsOffset) {
  FakeApiPeer api;
  ASSERT_GT(api.port(), 0);
  const Duration offset = HostOffset(7);
  ASSERT_GT(offset, std::chrono::milliseconds(1)) << "a host with room before its instant";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "sent");
    const size_t before = Profiles(api, "block").size();
    ProfilerRun run("block/1s");  // the fake clock on a whole second
    run.AwaitInterval();
    run.clock().Advance(std::chrono::seconds(1));
    run.AwaitInterval();  // for the host's instant
    if (stopped) {
      EXPECT_EQ(run.Stop(), "prof: stopped");
      EXPECT_EQ(Profiles(api, "block").size(), before);
      continue;
    }
    run.clock().Advance(offset - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Profiles(api, "block").size(), before);
    run.clock().Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(Eventually([&] { return Profiles(api, "block").size() == before + 1; }));
    EXPECT_EQ(run.Stop(), "prof: stopped");
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(Profile, HeapProfileUnderTcmalloc) {
  if (kSanitized) GTEST_SKIP() << "tcmalloc cannot be preloaded under a sanitizer";
  FakeApiPeer api;
  ASSERT_GT(api.port(), 0);
  std::vector<std::string> args = {HX_SUPPORT_PROBE, "profile", "heap/20ms", api.BaseURI()};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"LD_PRELOAD=libtcmalloc.so.4"};
  for (char** e = environ; *e; ++e) {
    // An inherited LD_PRELOAD is dropped so that the entry above is the only one the child sees.
    if (!std::string(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  const bool sent = Eventually([&] { return !Profiles(api, "heap").empty(); });
  // The result is kept and asserted only after the child is killed and reaped, so a failure leaves
  // no process behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(sent);
  const std::string text = Decode(Profiles(api, "heap")[0].body);
  EXPECT_TRUE(text.starts_with("heap profile: ")) << text.substr(0, 200);
}

// The agent's own binary, as the package installs it: each profile type
// works without anything preloaded by hand, the process stays the same
// (a supervisor watches its pid), and the log file holds only the logger's
// lines, none of the profilers' own.
TEST(Profile, AgentProfilesFromItsOwnBinary) {
  for (const std::string type : {"cpu", "heap"}) {
    SCOPED_TRACE(type);
    if (type == "heap" && kSanitized) continue;  // tcmalloc cannot come before a sanitizer
    FakeApiPeer api;
    ASSERT_GT(api.port(), 0) << api.first_line();
    TempDir dir("hx-profiled-agent");
    const std::string log_path = dir / "du-ze-reraror_7.log";
    // A socket for the node samples, so that their sends do not fail (and
    // log) while the profiles are awaited.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string aggr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Nothing preloaded, no HX_ variables of the machine.
    AgentProcess agent(
        HX_AGENT_BINARY,
        {"--host-id=7", "--api-token=t", "--api-uri=" + api.BaseURI(), "--aggr-uri=" + aggr,
         "--log-type=file", "--log-dir=" + dir.path(), "--lock-dir=" + (dir / "lock"),
         "--run-dir=" + (dir / "run"), "--credentials-file=" + (dir / "none.json"),
         "--profiling=" + type + "/100ms"},
        dir / "stderr", {"PATH=/usr/bin:/bin"});
    const pid_t pid = agent.pid();
    ASSERT_GT(pid, 0);
    const bool sent = Eventually([&] {
                        return Profiles(api, type).size() >= 2 ||
                               ReadFile(log_path).find("] prof: ") != std::string::npos;
                      }) &&
                      Profiles(api, type).size() >= 2;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    close(sink);
    const std::string text = ReadFile(log_path);
    ASSERT_TRUE(sent) << text << ReadFile(dir / "stderr");

    const std::string info = "[INFO] pid[" + std::to_string(pid) + "] ";
    EXPECT_NE(text.find(info + "will send " + type + " profile every 100ms\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(info + "sent " + type + " profile\n"), std::string::npos) << text;
    static const std::regex kLoggerLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[A-Z]+\] .*)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, kLoggerLine)) << "not the logger's: " << line;
    }
    EXPECT_EQ(ReadFile(dir / "stderr").find("PROFILE"), std::string::npos)
        << ReadFile(dir / "stderr");

    const std::string bytes = Decode(Profiles(api, type)[1].body);
    if (type == "heap") {
      EXPECT_TRUE(bytes.starts_with("heap profile: ")) << bytes.substr(0, 200);
    } else {
      ASSERT_GE(bytes.size(), 5 * sizeof(uintptr_t));
      uintptr_t header[5];
      std::memcpy(header, bytes.data(), sizeof header);
      EXPECT_EQ(header[1], 3u);
      EXPECT_NE(bytes.find("r-xp"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace hx::agent

#include "agent/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "core/host_offset.h"
#include "core/wait.h"
#include "gofmt/gofmt.h"
#include "gofmt/parse.h"
#include "log/log.h"

extern char** environ;

namespace hx::agent {
namespace {

// The library that holds the sampling profiler, loaded on first use.
constexpr char kProfilerLibrary[] = "libprofiler.so.0";
// tcmalloc with its heap profiler, preloaded for a heap profile.
constexpr char kTcmalloc[] = "libtcmalloc.so.4";

// A sanitizer's runtime must come first in the process: nothing may be
// preloaded before it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + 1)) {
    parts.push_back(s.substr(0, at));
  }
  parts.push_back(s);
  return parts;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;  // standard error is gone: nothing to tell anyone
    }
  }
}

// The sampling profiler writes a line of its statistics to the C stream
// stderr at every stop, whatever its settings; in the agent standard error is
// the log file. So once a CPU profile is asked for, stderr becomes a
// line-buffered stream that hands everything on to descriptor 2 except those
// lines. The agent's own standard error output goes to the descriptor itself
// and is never touched; the stream it replaces stays open for whoever holds
// it still. Kept for the process's life.
constexpr std::string_view kProfilerStatsLine = "PROFILE: interrupts/evictions/bytes = ";

struct StatsFilter {
  bool line_start = true;  // the next byte begins a line
  bool dropping = false;   // the current line is the profiler's
};

ssize_t WriteFiltered(void* cookie, const char* buf, size_t size) {
  auto& f = *static_cast<StatsFilter*>(cookie);
  std::string kept;
  kept.reserve(size);
  for (std::string_view rest(buf, size); !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view piece =
        rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    if (f.line_start) f.dropping = piece.starts_with(kProfilerStatsLine);
    if (!f.dropping) kept += piece;
    f.line_start = nl != std::string_view::npos;
    rest.remove_prefix(piece.size());
  }
  WriteAll(2, kept);
  return static_cast<ssize_t>(size);
}

void FilterProfilerStatsFromStderr() {
  static const bool installed = [] {
    static StatsFilter filter;
    cookie_io_functions_t io{};
    io.write = WriteFiltered;
    FILE* f = ::fopencookie(&filter, "w", io);
    if (f == nullptr) return false;
    std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    std::fflush(stderr);
    // Other threads may be reading the variable: either stream is good.
    __atomic_store_n(&stderr, f, __ATOMIC_RELEASE);
    return true;
  }();
  (void)installed;
}

// tcmalloc's heap profiler, when tcmalloc is the process's allocator.
struct HeapApi {
  decltype(&::HeapProfilerStart) start = nullptr;
  decltype(&::HeapProfilerStop) stop = nullptr;
  decltype(&::IsHeapProfilerRunning) running = nullptr;
  decltype(&::GetHeapProfile) get = nullptr;

  static HeapApi Find() {
    HeapApi a;
    a.start = reinterpret_cast<decltype(&::HeapProfilerStart)>(
        ::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    a.stop =
        reinterpret_cast<decltype(&::HeapProfilerStop)>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    a.running = reinterpret_cast<decltype(&::IsHeapProfilerRunning)>(
        ::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    a.get = reinterpret_cast<decltype(&::GetHeapProfile)>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    return a;
  }
  bool ok() const { return start && stop && running && get; }
};

// What one profile type collects. The constructor of a collector does not
// switch anything on; Setup does, and the destructor undoes it.
class Collector {
 public:
  virtual ~Collector() = default;
  // Switches on the type's setting for the whole run.
  virtual Result<> Setup() { return {}; }
  // Before each interval.
  virtual Result<> Begin() { return {}; }
  // After each interval: the profile's bytes.
  virtual Result<std::string> End() = 0;
  // The interval was cut short: drop what was begun.
  virtual void Abandon() {}
};

// The CPU profile: the sampling profiler writes to a file of ours over each
// interval, which is read back once it has stopped.
class CpuCollector final : public Collector {
 public:
  ~CpuCollector() override { Abandon(); }

  Result<> Setup() override {
    FilterProfilerStatsFromStderr();
    return {};
  }

  Result<> Begin() override {
    const Api* api = Load();
    if (api->start == nullptr) return Failed(api->load_error);
    std::string path = TempDirectory() + "/hx-cpu-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return Failed(PathError("open", path, errno).message());
    ::close(fd);
    if (api->start(path.c_str()) == 0) {
      ::unlink(path.c_str());
      return Failed(api->enabled() ? "cpu profiling already in use"
                                   : "the profiler could not write " + path);
    }
    path_ = std::move(path);
    return {};
  }

  Result<std::string> End() override {
    Load()->stop();
    Result<std::string> bytes = ReadFile(path_);
    ::unlink(path_.c_str());
    path_.clear();
    return bytes;
  }

  void Abandon() override {
    if (path_.empty()) return;
    Load()->stop();
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  struct Api {
    decltype(&::ProfilerStart) start = nullptr;
    decltype(&::ProfilerStop) stop = nullptr;
    decltype(&::ProfilingIsEnabledForAllThreads) enabled = nullptr;
    std::string load_error;
  };

  // Takes the profiler from the process when it is there already (linked or
  // preloaded), else loads its library; kept for the process's life.
  static const Api* Load() {
    static const Api* api = [] {
      auto* a = new Api;
      void* lib = RTLD_DEFAULT;
      if (::dlsym(lib, "ProfilerStart") == nullptr) {
        lib = ::dlopen(kProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
          const char* why = ::dlerror();
          a->load_error = why ? why : kProfilerLibrary;
          return a;
        }
      }
      auto start = reinterpret_cast<decltype(&::ProfilerStart)>(::dlsym(lib, "ProfilerStart"));
      auto stop = reinterpret_cast<decltype(&::ProfilerStop)>(::dlsym(lib, "ProfilerStop"));
      auto enabled = reinterpret_cast<decltype(&::ProfilingIsEnabledForAllThreads)>(
          ::dlsym(lib, "ProfilingIsEnabledForAllThreads"));
      if (!start || !stop || !enabled) {
        a->load_error = std::string(kProfilerLibrary) + " lacks the profiler's functions";
        return a;
      }
      a->start = start;
      a->stop = stop;
      a->enabled = enabled;
      return a;
    }();
    return api;
  }

  static std::unexpected<Error> Failed(const std::string& why) {
    return Fail(fmt::format("prof: error starting CPU profile: {}", why));
  }

  std::string path_;  // the file being written; empty between intervals
};

// The heap profile of tcmalloc's heap profiler, which exists only when
// tcmalloc is the allocator: it must be there from the process's start.
class HeapCollector final : public Collector {
 public:
  ~HeapCollector() override {
    if (started_) api_.stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  Result<> Setup() override {
    api_ = HeapApi::Find();
    if (!api_.ok()) {
      return Fail(
          "prof: heap profile needs tcmalloc as the allocator (install libtcmalloc.so.4, of "
          "gperftools' libraries, which the agent then preloads by itself; or start it with "
          "LD_PRELOAD=libtcmalloc.so.4)");
    }
    if (api_.running()) return {};  // someone else's run: leave it as it is
    // The profiler also dumps to files named from a prefix now and then;
    // they go to a directory of ours, emptied after each interval.
    std::string dir = TempDirectory() + "/hx-heap-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      return Fail(fmt::format("prof: cannot start the heap profile: {}",
                              PathError("mkdir", dir, errno).message()));
    }
    dir_ = std::move(dir);
    api_.start((dir_ + "/agent").c_str());
    started_ = true;
    return {};
  }

  Result<std::string> End() override {
    char* text = api_.get();
    std::string out = text ? text : "";
    std::free(text);
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ignored)) {
      std::filesystem::remove(e.path(), ignored);
    }
    return out;
  }

 private:
  HeapApi api_;
  bool started_ = false;
  std::string dir_;
};

// The process's threads as text (see profiling.h).
class ThreadsCollector final : public Collector {
 public:
  explicit ThreadsCollector(bool detail) : detail_(detail) {}

  Result<std::string> End() override {
    std::vector<long> tids;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return Fail(PathError("open", "/proc/self/task", errno));
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') tids.push_back(tid);
    }
    ::closedir(d);
    std::sort(tids.begin(), tids.end());
    std::string out = detail_ ? fmt::format("threads: {}\n", tids.size())
                              : fmt::format("threadcreate: {} threads\n", tids.size());
    for (long tid : tids) {
      const std::string dir = fmt::format("/proc/self/task/{}/", tid);
      // A thread that ended meanwhile shows with empty fields.
      std::string name = ReadFile(dir + "comm").value_or("");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (!detail_) {
        out += fmt::format("tid {} {}\n", tid, gofmt::Quote(name));
        continue;
      }
      // "tid (comm) S ...": the state follows the last ')'.
      const std::string stat = ReadFile(dir + "stat").value_or("");
      const size_t paren = stat.rfind(')');
      const std::string state =
          paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
      std::string wchan = ReadFile(dir + "wchan").value_or("");
      if (wchan.empty()) wchan = "0";
      out += fmt::format("tid {} {} state {} wchan {}\n", tid, gofmt::Quote(name), state, wchan);
    }
    return out;
  }

 private:
  const bool detail_;
};

// A profile with nothing in it.
class EmptyCollector final : public Collector {
 public:
  Result<std::string> End() override { return std::string(); }
};

std::unique_ptr<Collector> MakeCollector(std::string_view type) {
  if (type == "cpu") return std::make_unique<CpuCollector>();
  if (type == "heap") return std::make_unique<HeapCollector>();
  if (type == "goroutine") return std::make_unique<ThreadsCollector>(true);
  if (type == "threadcreate") return std::make_unique<ThreadsCollector>(false);
  if (type == "block" || type == "mutex") return std::make_unique<EmptyCollector>();
  return nullptr;
}

// Waits for `d`; false when `stop` was raised first.
bool Sleep(Clock& clock, Duration d, OneShot* stop) {
  const MonoTime deadline = AddSaturating(clock.Mono(), d);
  if (stop == nullptr) {
    clock.SleepUntil(deadline);
    return true;
  }
  return WaitAny(clock, {stop}, deadline) == kTimedOut;
}

// Every descriptor above the standard ones is closed when the program is
// run again: the new start-up opens its own.
void CloseOnExecAbove2() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(d)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

// The environment for running again with tcmalloc: it is preloaded first, and
// its routine messages (start, periodic dumps, which the profile here does
// not use) are off unless the environment says otherwise.
std::vector<std::string> PreloadingEnvironment() {
  std::vector<std::string> env;
  std::string preload = kTcmalloc;
  bool verbose = false, alloc_interval = false, inuse_interval = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LD_PRELOAD=")) {
      const std::string_view others = v.substr(sizeof("LD_PRELOAD=") - 1);
      if (!others.empty()) preload += ":" + std::string(others);
      continue;
    }
    verbose |= v.starts_with("PERFTOOLS_VERBOSE=");
    alloc_interval |= v.starts_with("HEAP_PROFILE_ALLOCATION_INTERVAL=");
    inuse_interval |= v.starts_with("HEAP_PROFILE_INUSE_INTERVAL=");
    env.emplace_back(v);
  }
  env.push_back("LD_PRELOAD=" + preload);
  // -1: warnings and errors only.
  if (!verbose) env.push_back("PERFTOOLS_VERBOSE=-1");
  if (!alloc_interval) env.push_back("HEAP_PROFILE_ALLOCATION_INTERVAL=0");
  if (!inuse_interval) env.push_back("HEAP_PROFILE_INUSE_INTERVAL=0");
  return env;
}

}  // namespace

void PrepareProfiling(const std::string& request) {
  const std::vector<std::string_view> parts = Split(request, '/');
  if (parts.size() != 2 || parts[0] != "heap" || HeapApi::Find().ok()) return;
  if (kSanitized) return;
  // Preloaded already, and still not there: it could not be loaded, and
  // would not be the next time either.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::string_view(preload).find(kTcmalloc) != std::string_view::npos) return;

  Result<std::string> cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline || cmdline->empty()) {
    log::Warnln("prof: cannot run again with", kTcmalloc,
                "for the heap profile:", cmdline ? Error("empty command line") : cmdline.error());
    return;
  }
  std::vector<std::string> args;
  for (std::string_view rest(*cmdline); !rest.empty();) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<std::string> env = PreloadingEnvironment();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  log::Debugln("prof: running again with", kTcmalloc, "preloaded for the heap profile");
  std::fflush(stdout);
  std::fflush(stderr);
  CloseOnExecAbove2();
  ::execve("/proc/self/exe", argv.data(), envp.data());
  log::Warnln("prof: cannot run again with", kTcmalloc,
              "for the heap profile:", PathError("exec", "/proc/self/exe", errno));
}

Error Profile(api::Client& client, uint64_t hostID, const std::string& name,
              const std::string& request, ProfileOptions options) {
  Clock& clock = options.clock ? *options.clock : RealClock();
  const std::vector<std::string_view> parts = Split(request, '/');
  if (parts.size() != 2)
    return Error(fmt::format("prof: option '{}' isn't type/duration", request));
  const auto interval = gofmt::ParseDuration(parts[1]);
  if (!interval) {
    return Error(fmt::format("prof: bad duration in option '{}': {}", request, interval.error()));
  }
  if (*interval <= Duration::zero()) {
    return Error(fmt::format("prof: bad duration in option '{}': {} is not a positive duration",
                             request, gofmt::Duration(*interval)));
  }
  const std::string type(parts[0]);
  const std::unique_ptr<Collector> collector = MakeCollector(type);
  if (!collector) return Error(fmt::format("prof: bad profile type in option '{}'", request));
  if (auto on = collector->Setup(); !on) return on.error();

  log::Printf("will send {} profile every {}", type, gofmt::Duration(*interval));
  api::AgentsService agents(client);
  const Duration offset = HostOffset(hostID);
  for (;;) {
    if (auto begun = collector->Begin(); !begun) return begun.error();
    if (!Sleep(clock, *interval, options.stop)) {
      collector->Abandon();
      return Error("prof: stopped");
    }
    Result<std::string> bytes = collector->End();
    if (!bytes) {
      log::Warnln("error sending", type, "profile:", bytes.error());
      continue;
    }
    // At the host's own instant in the second, as its other API calls.
    if (!WaitForHostOffset(clock, offset, options.stop)) return Error("prof: stopped");
    api::Reply reply = agents.SendProfile(hostID, name, type, *bytes);
    if (reply.error) {
      log::Warnln("error sending", type, "profile:", *reply.error);
    } else {
      log::Println("sent", type, "profile");
    }
  }
}

}  // namespace hx::agent

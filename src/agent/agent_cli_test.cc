// The executable's print-and-exit options and its refusal of bad flags.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process.h"
#include "peer_process.h"
#include "temp_dir.h"

extern char** environ;

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the agent with `args` and the extra environment `env`, collecting
// its standard output and error.
Ran RunAgent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  args.insert(args.begin(), HX_AGENT_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only what the test gives: no HX_ variables of the machine leak in.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  Ran r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* dst[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        dst[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(AgentCli, HelpListsThePublicOptionsAndHidesTheToken) {
  Ran r = RunAgent({"--help"}, {"HX_API_TOKEN=t0ps3cret"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("du-ze-reraror is the Halvex monitoring agent for Elasticsearch", 0), 0u);
  EXPECT_NE(r.out.find("\n  -aggr-uri=\"/var/run/halvex/za-razororivo/ipc.gob,127.0.0.1:8034\"\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(r.out.find("t0ps3cret"), std::string::npos);
  EXPECT_EQ(r.out.find("  -robust-rate"), std::string::npos);
  EXPECT_EQ(r.out.find("  -help-secret"), std::string::npos);

  Ran secret = RunAgent({"-help-secret"}, {"HX_API_TOKEN=t0ps3cret"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_NE(secret.out.find("\n  -robust-rate=\"1\""), std::string::npos);
  EXPECT_NE(secret.out.find("\n  -h=\"false\""), std::string::npos);
  EXPECT_NE(secret.out.find("\"<sensitive>\""), std::string::npos);
  EXPECT_EQ(secret.out.find("t0ps3cret"), std::string::npos);
}

TEST(AgentCli, UrlPasswordsNeverShown) {
  const std::string proxy = "-proxy-uri=http://u:hunter2@127.0.0.1:3128";
  const std::string aggr = "HX_AGGR_URI=udp://a:pw-a1@127.0.0.1:8034,http://b:pw-a2@127.0.0.1:1";
  const struct {
    std::vector<std::string> args;
    int status;
    const char* want;  // in the standard output or error
  } cases[] = {
      {{proxy, "--help"}, 0, R"("http://u:***@127.0.0.1:3128")"},
      {{proxy, "-help-secret"}, 0, R"("udp://a:***@127.0.0.1:8034,http://b:***@127.0.0.1:1")"},
      {{proxy, "-help-json"}, 0, R"("name":"proxy-uri")"},
      {{proxy, "---proxy-uri=http://u:hunter2@127.0.0.1:3128"}, 1,
       "bad flag syntax: ---proxy-uri=http://u:***@127.0.0.1:3128\n"},
      {{"-host-id=12", "-api-token=x", "-proxy-uri=http://u:hunter2@127.0.0.1:bad"}, 4,
       R"(bad proxy: parse "http://u:***@127.0.0.1:bad": invalid port ":bad" after host)"},
  };
  for (const auto& c : cases) {
    Ran r = RunAgent(c.args, {aggr});
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << c.args.back() << r.out << r.err;
    for (const char* secret : {"hunter2", "pw-a1", "pw-a2"}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << c.args.back() << ": " << secret;
    }
  }
}

TEST(AgentCli, PrintAndExitOptions) {
  const struct {
    const char* arg;
    std::string want_prefix;
  } cases[] = {
      {"--version", "du-ze-reraror version 1.7.902\n"},
      {"-help-json", R"({"name":"du-ze-reraror","version":"1.7.902","synopsis":)"},
      {"-license", "du-ze-reraror 1.7.902\n"},
  };
  for (const auto& c : cases) {
    Ran r = RunAgent({c.arg});
    EXPECT_EQ(r.status, 0) << c.arg << r.err;
    EXPECT_EQ(r.out.rfind(c.want_prefix, 0), 0u) << c.arg << ": " << r.out.substr(0, 200);
  }
  Ran json = RunAgent({"-help-json"});
  EXPECT_EQ(json.out.find("scope"), std::string::npos);
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);  // compact: one line
  EXPECT_EQ(json.out.find("robust-rate"), std::string::npos);
  EXPECT_EQ(RunAgent({"-build-version"}).out, "\n");
}

// The licence names exactly the software in the agent: each library the
// binary links, shared or built in (the C and C++ runtimes and the sanitizers
// apart), and the profiler, loaded when a profile is asked for. A library
// linked statically, or used from its headers alone, shows as code of its own
// that the binary defines.
TEST(AgentCli, TheLicenceNamesTheLibrariesTheBinaryLinks) {
  const std::pair<const char*, const char*> names[] = {
      {"libfmt.", "{fmt}"},    {"libsimdjson.", "simdjson"},   {"libre2.", "RE2"},
      {"libcurl.", "libcurl"}, {"libcrypto.", "OpenSSL"},      {"libssl.", "OpenSSL"},
      {"libz.", "zlib"},       {"libprofiler.", "gperftools"}, {"libtcmalloc", "gperftools"}};
  const std::string runtimes[] = {"libc.",    "libm.",     "libstdc++.", "libgcc_s.",   "ld-linux",
                                  "libasan.", "libubsan.", "libtsan.",   "libpthread.", "libdl."};
  std::set<std::string> want = {"gperftools"};
  FILE* p = popen("readelf -d " HX_AGENT_BINARY, "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  size_t needed = 0;
  while (fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    const size_t at = line.find("Shared library: [");
    if (at == std::string::npos) continue;
    ++needed;
    const std::string lib = line.substr(at + 17, line.find(']', at) - at - 17);
    bool known = false;
    for (const auto& r : runtimes) known = known || lib.rfind(r, 0) == 0;
    for (const auto& [prefix, name] : names) {
      if (lib.rfind(prefix, 0) == 0) {
        want.insert(name);
        known = true;
      }
    }
    EXPECT_TRUE(known) << "a library the licence does not name: " << lib;
  }
  pclose(p);
  ASSERT_GT(needed, 0u);
  // Functions only a library itself defines: the C ones by name, the C++ ones
  // by their namespace; global ("T") or local ("t": a library built with
  // hidden symbols, or an agent that exports only its own), or weak ("W"),
  // since a library used from its headers alone is code in the binary too.
  const std::pair<const char*, const char*> built_in[] = {
      {"curl_easy_init", "libcurl"},     {"OPENSSL_init_crypto", "OpenSSL"},
      {"OPENSSL_init_ssl", "OpenSSL"},   {"deflateInit2_", "zlib"},
      {"_ZN3fmt", "{fmt}"},              {"_ZN8simdjson", "simdjson"},
      {"_ZN3re2", "RE2"}};
  FILE* syms = popen("nm --defined-only -P " HX_AGENT_BINARY, "r");
  ASSERT_NE(syms, nullptr);
  size_t defined = 0;
  while (fgets(buf, sizeof buf, syms)) {
    std::istringstream fields(buf);
    std::string symbol, type;
    fields >> symbol >> type;
    ++defined;
    for (const auto& [name_or_prefix, name] : built_in) {
      const bool prefix = std::string_view(name_or_prefix).starts_with("_ZN");
      if ((type == "T" || type == "t" || (prefix && type == "W")) &&
          (prefix ? symbol.starts_with(name_or_prefix) : symbol == name_or_prefix))
        want.insert(name);
    }
  }
  pclose(syms);
  ASSERT_GT(defined, 0u);

  Ran r = RunAgent({"-license"});
  EXPECT_EQ(r.status, 0);
  const std::string intro =
      "It includes software under these licences, whose terms travel with it:\n";
  const size_t from = r.out.find(intro);
  ASSERT_NE(from, std::string::npos) << r.out;
  const std::string list = r.out.substr(from + intro.size());
  static const std::regex kItem(R"(([^\s,(][^,(]*) \([^)]+\))");
  std::set<std::string> listed;
  for (std::sregex_iterator it(list.begin(), list.end(), kItem), end; it != end; ++it)
    listed.insert((*it)[1]);
  EXPECT_EQ(listed, want) << r.out;
}

TEST(AgentCli, BadInputExitsWithTheParsersText) {
  Ran r = RunAgent({"--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("flag provided but not defined: -bogus\n"), std::string::npos) << r.err;
  Ran value = RunAgent({"-host-id=-1"});
  EXPECT_EQ(value.status, 1);
  EXPECT_NE(value.err.find(R"(invalid value "-1" for flag -host-id: parse error)"),
            std::string::npos);
  Ran file = RunAgent({"-config-file=/nonexistent/x.conf", "--version"});
  EXPECT_EQ(file.status, 1);  // a broken configuration fails even a version request
  EXPECT_NE(file.err.find("open /nonexistent/x.conf: no such file or directory"), std::string::npos);
}

// "log-level" 7 (SOURCE) shows where each line was logged, on the output the
// start-up chooses. The run ends at the start-up's last checks: an API that
// refuses (the check-in and the start-up event fail), then a bad expression.
TEST(AgentCli, LogLevelSevenShowsTheCallersPositionOnEveryLine) {
  hx::testing::TempDir dir("hx-agent-cli");
  for (const std::string type : {"stderr", "file"}) {
    Ran r = RunAgent({"-host-id=12", "-api-token=x", "-api-uri=http://127.0.0.1:1/api",
                      "-fetch-config=false", "-log-level=7", "-log-type=" + type,
                      "-log-dir=" + dir.path(), "-lock-dir=" + dir.path(), "-run-dir=" + dir.path(),
                      "-strip-columns-regexp=("});
    EXPECT_EQ(r.status, 1) << type << r.err;
    const std::string log =
        type == "file" ? hx::testing::ReadFile(dir / "du-ze-reraror_12.log") : r.err;
    EXPECT_NE(log.find("starting (binding )"), std::string::npos) << type << log;
    EXPECT_NE(log.find("Invalid strip-columns-regexp regexp"), std::string::npos) << type << log;
    static const std::regex kPositioned(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.(cc|h):\d+: \[[A-Z]+\] pid\[.*)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, kPositioned)) << type << ": " << line;
    }
  }
}

// A misspelt option in a configuration file is named once at start, with
// the option it was likely meant as, and ignored; a missing log directory is
// made (0750) rather than ending the start-up. The run ends at the bad
// expression, after the starting line.
TEST(AgentCli, StartUpNamesUnknownFileOptionsAndMakesTheLogDirectory) {
  hx::testing::TempDir dir("hx-agent-cli");
  const std::string conf = dir / "agent.conf";
  {
    std::FILE* f = std::fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"host-id": "12", "log-levle": 6, "strip-columns-regexp": "(", "zzz": 1})", f);
    std::fclose(f);
  }
  const std::string log_dir = dir / "made/for/logs";
  const mode_t saved = ::umask(022);
  Ran r = RunAgent({"-config-file=" + conf, "-api-token=x", "-api-uri=http://127.0.0.1:1/api",
                    "-fetch-config=false", "-log-type=file", "-log-dir=" + log_dir,
                    "-lock-dir=" + dir.path(), "-run-dir=" + dir.path()});
  ::umask(saved);
  EXPECT_EQ(r.status, 1) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0) << r.err;
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const std::string log = hx::testing::ReadFile(log_dir + "/du-ze-reraror_12.log");
  EXPECT_NE(log.find("Invalid strip-columns-regexp regexp"), std::string::npos) << log;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("unknown option"), 2u) << log;
  EXPECT_EQ(count("configuration file \"" + conf +
                  "\": unknown option \"log-levle\" is ignored (did you mean \"log-level\"?)\n"),
            1u)
      << log;
  EXPECT_EQ(count("configuration file \"" + conf +
                  "\": unknown option \"zzz\" is ignored (no option has a similar name)\n"),
            1u)
      << log;
  EXPECT_EQ(count("[DEBUG]"), 0u) << "the misspelt level is not applied\n" << log;
}

// The start-up's first checks, before anything is set up.
TEST(AgentCli, StartUpRefusesMissingIdentity) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* text;
  } cases[] = {
      {{}, {"HX_API_TOKEN=x"}, 1, "host-id flag required."},
      {{"-host-id=12"}, {}, 3, "api-token flag required."},
      {{"-host-id=12", "-proxy-uri=ftp://p"}, {"HX_API_TOKEN=x"}, 4, "bad proxy:"},
  };
  for (const Case& c : cases) {
    Ran r = RunAgent(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// The agent started for host 12 against the API at `api_uri`, its standard
// error to `err`.
hx::testing::AgentProcess StartAgent(const hx::testing::TempDir& dir, const std::string& api_uri,
                                     const std::string& err) {
  return hx::testing::AgentProcess(HX_AGENT_BINARY,
                                   {"-host-id=12", "-api-uri=" + api_uri, "-log-type=stderr",
                                    "-lock-dir=" + (dir / "lock"), "-run-dir=" + (dir / "run"),
                                    "-aggr-uri=127.0.0.1:1"},
                                   err, {"HX_API_TOKEN=x", "PATH=/usr/bin:/bin"});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An API that refuses connections is retried rather than given up at once;
// a stop while the agent waits for it ends the process cleanly.
TEST(AgentCli, AStopWhileTheConfigurationCannotBeFetchedExitsZeroAtOnce) {
  using namespace std::chrono_literals;
  hx::testing::TempDir dir("hx-agent-cli");
  // Port 1 on the loopback: nothing listens, connections are refused.
  auto agent = StartAgent(dir, "http://127.0.0.1:1/api", dir / "err");
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(agent.Alive()) << hx::testing::ReadFile(dir / "err");
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string err = hx::testing::ReadFile(dir / "err");
  EXPECT_EQ(status, 0) << err;
  EXPECT_LT(took, 5500ms);
  EXPECT_GE(Count(err, "[WARN] pid["), 1u) << err;
  EXPECT_NE(err.find("failed to get config from the API: Get \"http://127.0.0.1:1/api/v2/hosts/12/agents/"
                     "du-ze-reraror/config\": dial tcp 127.0.0.1:1: connect: connection refused; next attempt in "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("du-ze-reraror version 1.7.902 exiting on terminated while waiting for the service API's "
                     "configuration\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Count(err, "[FATAL]"), 0u) << err;
}

// A 503 is retried and the start-up goes on once the configuration comes; a
// 401 ends it at once with status 7, after one request.
TEST(AgentCli, TheConfigurationFetchRetriesOnlyWhatARetryMends) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"503 then the configuration",
       R"([{"method": "GET", "path_prefix": "/api/v2/hosts/12/agents/", "status": 503, "times": 1},
           {"method": "GET", "path_prefix": "/api/v2/hosts/12/agents/", "body": {}},
           {"status": 200}])"},
      {"401", R"([{"method": "GET", "path_prefix": "/api/v2/hosts/12/agents/", "status": 401}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hx::testing::TempDir dir("hx-agent-cli");
    std::ofstream(dir / "script.json") << c.script;
    hx::testing::PeerProcess api({"python3", hx::testing::SourceDir() + "/tools/peers/fake_api.py", "--port",
                                  "0", "--record", dir / "record.jsonl", "--script", dir / "script.json"});
    ASSERT_GT(api.port(), 0) << api.first_line();
    auto agent = StartAgent(dir, "http://127.0.0.1:" + std::to_string(api.port()) + "/api", dir / "err");
    auto config_gets = [&] { return Count(hx::testing::ReadFile(dir / "record.jsonl"), "/config\""); };
    if (std::string_view(c.name) == "401") {
      const int status = agent.Wait();
      const std::string err = hx::testing::ReadFile(dir / "err");
      EXPECT_EQ(status, 7) << err;
      EXPECT_NE(err.find("failed to get config from the API: HTTP Status Code: 401"), std::string::npos) << err;
      EXPECT_EQ(Count(err, "next attempt"), 0u) << err;
      EXPECT_EQ(config_gets(), 1u);
      continue;
    }
    // The start-up line comes after the fetch; the first wait is at most 5 s.
    std::string err;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      err = hx::testing::ReadFile(dir / "err");
      if (err.find(" starting (binding") != std::string::npos || !agent.Alive()) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(err.find(" starting (binding"), std::string::npos) << err;
    EXPECT_EQ(Count(err, "failed to get config from the API"), 1u) << err;
    EXPECT_NE(err.find("[WARN] pid["), std::string::npos) << err;
    EXPECT_NE(err.find("failed to get config from the API: HTTP Status Code: 503"), std::string::npos) << err;
    EXPECT_EQ(config_gets(), 2u);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << hx::testing::ReadFile(dir / "err");
  }
}

}  // namespace

// The agent's commands on the real binary against the project's peers:
// "check" with a line for each part of the set-up and its exit status, no
// secret printed and nothing but reads reaching the service API; "once" as a
// table and as JSON, holding the points the node sample gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_peers.h"
#include "agent_process.h"
#include "es/node_stats.h"
#include "temp_dir.h"

namespace {

using hx::testing::ReadFile;
using hx::testing::SourceDir;

// Args puts these two values into the command line and ExpectNoSecret searches the output for
// them. They are unusual enough that a plain substring hit can only mean a leak, not ordinary
// text.
constexpr char kToken[] = "sekrit-token-4711";
constexpr char kUrlPassword[] = "urlpw-0815";

// A loopback port that nothing listens on (bound, then let go).
int ClosedPort(int type) {
  // TCP and UDP ports are separate spaces, so the caller passes the type it will test: SOCK_STREAM
  // for the API and the node, SOCK_DGRAM for the aggregator.
  const int fd = socket(AF_INET, type, 0);
  // The port stays zero from this initialisation, which makes bind choose a free one; getsockname
  // then reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // The kernel gives the port in network byte order, while callers print it as a decimal number in
  // URLs and JSON.
  return ntohs(a.sin_port);
}

// A newline at the end of the text adds no empty last entry: "a\nb\n" gives two lines, and empty
// text gives none. The row count in the table test depends on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first line beginning with `prefix`, or empty.
std::string LineWith(const std::string& text, const std::string& prefix) {
  for (const auto& l : Lines(text)) {
    // With a start position of 0, rfind can only match at the beginning of the line, so a prefix
    // that occurs further in does not count.
    if (l.rfind(prefix, 0) == 0) return l;
  }
  // Callers compare the result with the text they expect, so a line that is absent shows up as a
  // mismatch against the empty string.
  return "";
}

// What one run of the agent left behind, copied out of the files, so that a later run in the same
// test does not disturb an earlier result.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own fixture and so its own peers and temporary directory. A test builds a
// command line with Args, runs the binary to its end with Agent, and then judges the exit status,
// the two captured streams and the files under dir_, among them the requests the fake API logged.
class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on against
    // peers that did not start.
    ASSERT_TRUE(peers_.Start());
    WriteWorkingScript();
  }

  // Credentials from the API, the node's own.
  void WriteWorkingScript() {
    // The raw string is broken in two to splice in the node's port, which stands in the JSON as a
    // string, not a number. The empty body of the first entry is why the check reports "0 values"
    // for the configuration.
    peers_.WriteApiScript(R"([
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/credentials",
       "headers": {"X-Hx-Meta-Credential-Type": "agent"},
       "body": {"host": "127.0.0.1", "port": ")" +
                          std::to_string(peers_.node().port()) +
                          R"(", "user": "monitor", "pass": "pw"}},
      {"status": 200}])");
  }

  // The peers' arguments with credentials from the API, a token and URL
  // passwords worth looking for, and the log, lock and run directories in
  // the temporary directory.
  std::vector<std::string> Args() {
    std::vector<std::string> a = peers_.Args(false);
    for (auto& arg : a) {
      if (arg.rfind("--api-token=", 0) == 0) arg = std::string("--api-token=") + kToken;
      if (arg.rfind("--api-uri=", 0) == 0) {
        arg = "--api-uri=http://agent:" + std::string(kUrlPassword) +
              "@127.0.0.1:" + std::to_string(peers_.api_port()) + "/api";
      }
    }
    a.push_back("--credentials-file=");
    a.push_back("--log-type=file");
    a.push_back("--log-dir=" + (dir_ / "log"));
    return a;
  }

  // Puts the command words after the options. Both vectors are taken by value because args is
  // extended and the words are moved from.
  Outcome Agent(std::vector<std::string> args, std::vector<std::string> words) {
    for (auto& w : words) args.push_back(std::move(w));
    hx::testing::AgentProcess agent(HX_AGENT_BINARY, args, dir_ / "err.txt", {}, dir_ / "out.txt");
    Outcome r;
    // The output files are read only after the process has ended, so they hold everything it
    // wrote.
    r.status = agent.Wait();
    r.out = ReadFile(dir_ / "out.txt");
    r.err = ReadFile(dir_ / "err.txt");
    return r;
  }

  // Method and path of every request the fake API recorded.
  std::vector<std::pair<std::string, std::string>> ApiRequests() {
    std::vector<std::pair<std::string, std::string>> out;
    simdjson::dom::parser parser;
    for (const auto& line : Lines(ReadFile(dir_ / "api.jsonl"))) {
      simdjson::dom::element e = parser.parse(line);
      // Both fields are copied into strings because the parser reuses its storage, and the next
      // parse would leave views into it dangling.
      out.emplace_back(std::string(std::string_view(e["method"])),
                       std::string(std::string_view(e["path"])));
    }
    return out;
  }

  void ExpectNoSecret(const Outcome& r) {
    // The node's password is too short to search for by itself, since those two letters could
    // occur in ordinary text. With the colon and the at sign it matches only the form it would
    // have inside a URL.
    for (const std::string& secret :
         {std::string(kToken), std::string(kUrlPassword), std::string(":pw@")}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    }
  }

  // Only reads reached the API: the configuration, and the credentials when
  // `credentials`.
  void ExpectOnlyReads(bool credentials) {
    bool config = false, creds = false;
    for (const auto& [method, path] : ApiRequests()) {
      EXPECT_EQ(method, "GET") << path;
      const bool is_config = path == "/api/v2/hosts/42/agents/du-ze-reraror/config";
      // The configuration path must match as a whole, the credentials path only at its start, so
      // whatever follows it, such as a query, is accepted.
      const bool is_creds = path.rfind("/api/v2/hosts/42/credentials", 0) == 0;
      EXPECT_TRUE(is_config || is_creds) << method << " " << path;
      config |= is_config;
      creds |= is_creds;
    }
    EXPECT_TRUE(config);
    // This checks both directions: with `credentials` false, a request for credentials is a
    // failure too.
    EXPECT_EQ(creds, credentials);
  }

  hx::testing::AgentPeers peers_{"hx-agent-commands"};
  // Must stay declared after peers_: members are initialised in declaration order, and this
  // reference is bound to what peers_ returns.
  const hx::testing::TempDir& dir_ = peers_.dir();
};

TEST_F(AgentCommands, CheckPassesEveryCheckAgainstWorkingPeers) {
  // One misspelt key and one valid key in the same file: the run must warn about the first, still
  // take 20 from the second, and exit with 0, so a warning alone is not a failure.
  std::ofstream(dir_ / "agent.conf") << R"({"log-levl": "5", "log-max-size": 20})";
  std::vector<std::string> args = Args();
  args.push_back("--config-file=" + (dir_ / "agent.conf"));
  const Outcome r = Agent(args, {"check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string api = "127.0.0.1:" + std::to_string(peers_.api_port());
  const std::string node = "127.0.0.1:" + std::to_string(peers_.node().port());
  // The options share one long line, so single entries are searched for in it instead of comparing
  // the whole line.
  const std::string options = LineWith(r.out, "ok   options: ");
  EXPECT_NE(options.find("api-token=*** (cmdline)"), std::string::npos) << options;
  EXPECT_NE(options.find("api-uri=http://agent:***@" + api + "/api (cmdline)"), std::string::npos)
      << options;
  EXPECT_NE(options.find("log-max-size=20 (cfgfile)"), std::string::npos) << options;
  EXPECT_EQ(LineWith(r.out, "warn options: "),
            "warn options: " + (dir_ / "agent.conf") +
                ": unknown option \"log-levl\" is ignored (did you mean \"log-level\"?)");
  EXPECT_EQ(LineWith(r.out, "ok   log-dir: "),
            "ok   log-dir: " + (dir_ / "log") + ": missing, can be created");
  EXPECT_EQ(LineWith(r.out, "ok   lock-dir: "),
            "ok   lock-dir: " + (dir_ / "lock") + ": missing, can be created");
  EXPECT_EQ(LineWith(r.out, "ok   run-dir: "),
            "ok   run-dir: " + (dir_ / "run") + ": missing, can be created");
  EXPECT_EQ(LineWith(r.out, "ok   api: "),
            "ok   api: configuration fetched from http://agent:***@" + api + "/api (0 values)");
  EXPECT_EQ(LineWith(r.out, "ok   credentials: "),
            "ok   credentials: from the API (type \"agent\"): monitor:****@" + node + "/");
  EXPECT_EQ(LineWith(r.out, "ok   node: "),
            "ok   node: variation 0 monitor:****@" + node + "/: connected");
  EXPECT_EQ(LineWith(r.out, "ok   version: "), "ok   version: 8.8.0 at http://" + node);
  // The numbers in this line are left open; only the fixed words between them are compared.
  const std::string stats = LineWith(r.out, "ok   stats: ");
  EXPECT_NE(stats.find(" of the catalogue's "), std::string::npos) << r.out;
  std::string sink;
  for (const auto& a : args) {
    // sizeof counts the terminating zero, so 12 - 1 = 11 characters are cut off and the bare
    // address remains. Without a break, the last such option would win.
    if (a.rfind("--aggr-uri=", 0) == 0) sink = a.substr(sizeof("--aggr-uri=") - 1);
  }
  EXPECT_EQ(LineWith(r.out, "ok   aggregator: "),
            "ok   aggregator: " + sink + " chosen: no refusal of a probe datagram");
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
  // Nothing of a start: no log file, lock or run directory made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  // The lines above say these directories can be created; this makes sure that finding that out
  // did not create them.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lock"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "run"));
  ExpectNoSecret(r);
  ExpectOnlyReads(true);
}

TEST_F(AgentCommands, CheckNamesEachFailureAndExitsWithOne) {
  // A regular file used as a parent directory makes "file/log" and "file/lock" impossible to
  // create, whatever the user's rights. The stream is a temporary, so the file is flushed and
  // closed at the end of the statement, before the agent reads anything.
  std::ofstream(dir_ / "file") << "a regular file";
  std::ofstream(dir_ / "down.json")
      << R"({"host": "127.0.0.1", "port": ")" << ClosedPort(SOCK_STREAM)
      << R"(", "user": "monitor", "pass": "pw"})";
  // The address of the running node with a password other than the one in the working script, so
  // that the refusal comes from the login and not from the connection.
  std::ofstream(dir_ / "wrong.json") << R"({"host": "127.0.0.1", "port": ")" << peers_.node().port()
                                     << R"(", "user": "monitor", "pass": "nope"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* api_script;          // replaces the peers' when set
    std::vector<std::string> lines;  // each the start of a line of the output
  };
  // Kept in a variable because another call may return another port, and the argument and the
  // expected message must name the same one.
  const std::string closed_api =
      "http://127.0.0.1:" + std::to_string(ClosedPort(SOCK_STREAM)) + "/api";
  // UDP has no handshake, but on loopback the kernel answers a datagram to a closed port with an
  // ICMP error, which the sender sees as a refused connection. That is what the aggregator case
  // expects.
  const std::string closed_aggr = "127.0.0.1:" + std::to_string(ClosedPort(SOCK_DGRAM));
  // The expected texts are only line beginnings, which leaves system error texts and advice open.
  // Some cases also expect an "ok" line, to show that one failure does not silence other checks:
  // with a bad log directory the stats are still collected. A variation that does not connect is a
  // warning; the failure is that none did.
  const Case cases[] = {
      {"API refusing connections",
       {"--api-uri=" + closed_api},
       nullptr,
       {"FAIL api: failed to get config from the API: Get \"" + closed_api +
        "/v2/hosts/42/agents/du-ze-reraror/config\": dial tcp"}},
      {"API answering 401",
       {},
       R"([{"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "status": 401}])",
       {"FAIL api: failed to get config from the API: HTTP Status Code: 401 Unauthorized"}},
      {"credentials API answering 500",
       {},
       R"([{"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
           {"method": "GET", "path_prefix": "/api/v2/hosts/42/credentials", "status": 500}])",
       {"ok   api: ", "FAIL credentials: HTTP 500 can't get credentials: "}},
      {"credentials file missing",
       {"--credentials-file=" + (dir_ / "missing.json")},
       nullptr,
       {"FAIL credentials: error reading from json credentials file \"" + (dir_ / "missing.json") +
        "\": "}},
      {"node down",
       {"--credentials-file=" + (dir_ / "down.json")},
       nullptr,
       {"ok   credentials: from the credentials file " + (dir_ / "down.json"),
        "warn node: variation 0 ", "FAIL node: no variation connected ("}},
      {"node refusing the credentials",
       {"--credentials-file=" + (dir_ / "wrong.json")},
       nullptr,
       {"warn node: variation 0 monitor:****@", "FAIL node: no variation connected ("}},
      {"aggregator not listening",
       {"--aggr-uri=" + closed_aggr},
       nullptr,
       {"ok   stats: ",
        "FAIL aggregator: " + closed_aggr + " chosen: nothing listens there (connection refused)"}},
      {"no usable aggregator URI",
       {"--aggr-uri=/run/not-a-udp-address"},
       nullptr,
       {"FAIL aggregator: No valid aggregator URIs in /run/not-a-udp-address"}},
      {"log directory under a regular file",
       {"--log-dir=" + (dir_ / "file/log")},
       nullptr,
       {"FAIL log-dir: " + (dir_ / "file/log") + ": not a directory", "ok   stats: "}},
      {"lock directory under a regular file",
       {"--lock-dir=" + (dir_ / "file/lock")},
       nullptr,
       {"FAIL lock-dir: " + (dir_ / "file/lock") + ": not a directory"}},
      {"illegal log type",
       {"--log-type=journal"},
       nullptr,
       {"FAIL options: illegal value for --log-type: journal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.api_script) {
      peers_.WriteApiScript(c.api_script);
    } else {
      // An earlier case may have left its own script in place. Without this, the answer 500 for
      // credentials would still be active in the cases after it.
      WriteWorkingScript();
    }
    std::vector<std::string> args = Args();
    // Appended behind the options from Args, so some names occur twice, --log-dir for example; the
    // case counts on the later one taking effect.
    for (const auto& a : c.args) args.push_back(a);
    // Drops the requests of earlier cases, so that the loop at the end judges this run's.
    std::filesystem::remove(dir_ / "api.jsonl");
    const Outcome r = Agent(args, {"check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const auto& want : c.lines)
      EXPECT_NE(LineWith(r.out, want), "") << want << " not in\n" << r.out;
    // A failed check says what to do.
    for (const auto& l : Lines(r.out)) {
      if (l.rfind("FAIL", 0) == 0) {
        EXPECT_NE(l.find("; "), std::string::npos) << l;
      }
    }
    ExpectNoSecret(r);
    // ExpectOnlyReads does not fit here, since it demands a configuration request, and none can
    // arrive when the agent is pointed at a closed port.
    for (const auto& [method, path] : ApiRequests()) EXPECT_EQ(method, "GET") << path;
  }
}

// The node's sample as the agent's own reader gives it: name to type and value.
std::map<std::string, std::pair<char, double>> DemoPoints() {
  hx::es::NodeStatsReader reader;
  // Host 42 is the one in the API paths. The default time is enough because only types and values
  // are compared.
  auto stats = reader.Read(ReadFile(SourceDir() + "/tests/data/es/demo_node.json"), 42, hx::Ts{});
  std::map<std::string, std::pair<char, double>> out;
  // An unreadable sample gives an empty map, which the caller's minimum of 100 points turns into a
  // failure instead of a comparison with nothing.
  if (!stats) return out;
  for (const auto& [name, p] : stats->sample.points())
    out[std::string(name.view())] = {p.Type, p.Value};
  return out;
}

TEST_F(AgentCommands, OncePrintsOneCollectionAsATableAndAsJson) {
  const auto want = DemoPoints();
  ASSERT_GT(want.size(), 100u);

  const Outcome table = Agent(Args(), {"once"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), want.size() + 1) << table.out;
  // The header tells where the columns begin, so the test does not fix the width of the name
  // column.
  const size_t type_at = rows[0].find("TYPE");
  ASSERT_NE(type_at, std::string::npos);
  EXPECT_EQ(rows[0].rfind("NAME", 0), 0u);
  // TYPE is four characters and two spaces follow, hence 6. If TYPE starts at 40, a row has its
  // type letter at 40 and its value from 46 on.
  EXPECT_EQ(rows[0].find("VALUE"), type_at + 6);
  std::map<std::string, std::pair<char, std::string>> got;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    // Strictly greater, so at least one character of a value is there before the row is indexed
    // and cut below.
    ASSERT_GT(row.size(), type_at + 6) << row;
    EXPECT_EQ(row[type_at - 1], ' ') << row;  // the columns line up
    got[row.substr(0, row.find(' '))] = {row[type_at], row.substr(type_at + 6)};
  }
  // The rows were counted before, but a name printed twice would collapse into one map entry;
  // equal sizes here mean that the names are distinct.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, tv] : want) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(got[name].first, tv.first) << name;
    // The comparison allows only a few units in the last place, so the table must print enough
    // digits to give the same double back.
    EXPECT_DOUBLE_EQ(std::stod(got[name].second), tv.second) << name;
  }
  // Compared as text, because "184203.0" or "1.84203e+05" would also pass the numeric comparison
  // above.
  EXPECT_EQ(got["es.status.node.indices.docs.count"].second, "184203");  // integers as integers

  const Outcome json = Agent(Args(), {"once", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  simdjson::dom::parser parser;
  size_t n = 0;
  for (const auto& line : Lines(json.out)) {
    simdjson::dom::element e = parser.parse(line);
    const std::string name{std::string_view(e["name"])};
    ASSERT_TRUE(want.contains(name)) << line;
    EXPECT_EQ(std::string_view(e["type"]), std::string(1, want.at(name).first)) << line;
    // The conversion to double also accepts a JSON integer, so counts written without a fraction
    // compare as well.
    EXPECT_DOUBLE_EQ(double(e["value"]), want.at(name).second) << line;
    ++n;
  }
  // Lines that are present were checked one by one; the count catches output that is empty or ends
  // early.
  EXPECT_EQ(n, want.size());

  // Sent nowhere: nothing reached the sink, only reads reached the API.
  EXPECT_EQ(ReadFile(dir_ / "sink.jsonl"), "");
  ExpectNoSecret(table);
  ExpectOnlyReads(true);
}

TEST_F(AgentCommands, OnceWithoutANodeFailsAndPrintsNoTable) {
  std::vector<std::string> args = Args();
  // Comes after the --credentials-file that Args already added and is meant to override it.
  args.push_back("--credentials-file=" + (dir_ / "missing.json"));
  const Outcome r = Agent(args, {"once"});
  EXPECT_EQ(r.status, 1);
  // Unlike "check", which reports its failures on standard output, "once" keeps that stream for
  // the data and puts the failure on standard error, so a reader of the table gets nothing rather
  // than a part.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("FAIL credentials: error reading from json credentials file"),
            std::string::npos)
      << r.err;
}

// Three ways to go wrong: an unknown word, an option placed after the command word, and an unknown
// format after "once". They must end in the same message.
TEST_F(AgentCommands, AnyOtherWordNamesTheCommands) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"frobnicate"}, {"check", "--host-id=1"}, {"once", "yaml"}}) {
    const Outcome r = Agent(Args(), words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_NE(r.err.find("unknown command"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the commands are \"check\", \"once\" and \"once json\""),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Asked once after the three runs: the words are refused before the agent contacts the API.
  EXPECT_TRUE(ApiRequests().empty());
}

}  // namespace

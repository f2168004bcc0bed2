#include "config/agent_options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>

#include "log/log.h"
#include "temp_dir.h"

namespace hx::config {
namespace {

struct Catalogue {
  explicit Catalogue(std::vector<std::string> argv, std::vector<std::string> env = {})
      : config(Io(std::move(argv), std::move(env))) {
    SetIdentity(config);
    config.ConfigFile = "/nonexistent/du-ze-reraror.conf";
    config.Init();
    RegisterEntryOptions(config, options);
    RegisterFrameworkOptions(config, options);
    RegisterDbAgentOptions(config, options);
  }
  static Config::Io Io(std::vector<std::string> argv, std::vector<std::string> env) {
    Config::Io io;
    io.out = [](std::string_view) {};
    io.exit = [](int) { throw std::runtime_error("exit"); };
    io.argv = std::move(argv);
    io.environ = std::move(env);
    return io;
  }
  AgentOptions options;
  Config config;
};

std::set<std::string> Names(const std::string& usage) {
  std::set<std::string> out;
  size_t at = usage.find("--------------------------------------------\n");
  for (size_t p = usage.find("\n  -", at); p != std::string::npos; p = usage.find("\n  -", p + 1)) {
    out.insert(usage.substr(p + 4, usage.find(' ', p + 4) - p - 4));
  }
  return out;
}

TEST(AgentOptions, HiddenOptionsAreExactlyTheListedOnes) {
  Catalogue c({});
  std::set<std::string> all = Names(c.config.UsageText(true));
  std::set<std::string> shown = Names(c.config.UsageText(false));
  std::set<std::string> hidden;
  std::set_difference(all.begin(), all.end(), shown.begin(), shown.end(),
                      std::inserter(hidden, hidden.end()));
  EXPECT_EQ(hidden, (std::set<std::string>{
                        "h", "robust-rate", "robust-timeout", "fetch-config", "profiling",
                        "pid-dir", "override-os-certs", "skip-certs", "sample-batch-size",
                        "strip-columns-regexp", "strip-columns-regexp-insert",
                        "strip-columns-regexp-select", "strip-columns-regexp-update",
                        "security-gateway", "dry-run", "build-version", "license", "help-secret",
                        "disable-tagging", "disable-db-metrics", "disable-user-metrics",
                        "disable-caller-metrics", "enable-cardinality-metrics",
                        "max-cardinality-slots"}));
  EXPECT_EQ(all.size(), 6u + 1 + 43 + 21);  // registry, entry, framework, database layer
  auto current = c.config.CurrentConfig();
  EXPECT_EQ(current.size(), all.size());
  for (const auto& [name, o] : current) EXPECT_EQ(o.Sensitive, name == "api-token") << name;
}

TEST(AgentOptions, DefaultsInTheirTextualForms) {
  Catalogue c({});
  ASSERT_TRUE(c.config.Parse().has_value());
  auto cur = c.config.CurrentConfig();
  const std::map<std::string, std::string> want = {
      {"aggr-uri", "/var/run/halvex/za-razororivo/ipc.gob,127.0.0.1:8034"},
      {"fault-duration", "15s"},
      {"fault-interlude", "2m0s"},
      {"event-resend-period", "1h0m0s"},
      {"robust-rate", "1"},
      {"sample-interval", "360"},
      {"max-avg-digest-rate", "10"},
      {"tag-delimiters", "= "},
      {"log-level", "4"},
      {"host-id", "0"},
      {"enable-cluster", "true"},
      {"log-dir", "/var/log/halvex/"},
      {"host-tags", ""},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(cur[name].Value, value) << name;
  EXPECT_EQ(c.options.aggr_uri.items(),
            (std::vector<std::string>{"/var/run/halvex/za-razororivo/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_TRUE(cur["api-uri"].Value.starts_with("https://"));
  EXPECT_TRUE(cur["api-uri"].Value.ends_with("/api"));
}

TEST(AgentOptions, OptionsWithoutEffectAreAccepted) {
  Catalogue c({"-max-query-slots=100", "-disable-tagging", "--tag-delimiters=:", "-host-id=12"},
              {"HX_API_TOKEN=tok"});
  ASSERT_TRUE(c.config.Parse().has_value());
  EXPECT_EQ(c.options.max_query_slots, 100);
  EXPECT_TRUE(c.options.disable_tagging);
  EXPECT_EQ(c.options.tag_delimiters.String(), ": ");
  EXPECT_EQ(c.options.host_id, 12u);
  EXPECT_EQ(c.options.api_token, "tok");
  Catalogue bad({"-tag-delimiters=abc"});
  EXPECT_EQ(bad.config.Parse().error().message(),
            R"(invalid value "abc" for flag -tag-delimiters: too many delimiters provided)");
}

// "log-level" stays an integer option that also takes the logger's level
// names, in any letter case, from every source.
TEST(AgentOptions, LogLevelTakesTheLevelNames) {
  for (int level = log::kDisabled; level <= log::kSource; ++level) {
    const std::string name(log::LevelName(level));
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& text : {name, lower, lower.substr(0, 1) + name.substr(1)}) {
      Catalogue by_flag({"-log-level=" + text});
      ASSERT_TRUE(by_flag.config.Parse().has_value()) << text;
      EXPECT_EQ(by_flag.options.log_level, level) << text;
      EXPECT_EQ(by_flag.config.CurrentConfig()["log-level"].Value, std::to_string(level));
      Catalogue by_env({}, {"HX_LOG_LEVEL=" + text});
      ASSERT_TRUE(by_env.config.Parse().has_value()) << text;
      EXPECT_EQ(by_env.options.log_level, level) << text;
    }
  }
  hx::testing::TempDir dir("hx-agent-options");
  const std::string file = dir / "agent.conf";
  std::ofstream(file) << R"({"log-level": "Debug"})";
  Catalogue by_file({"-config-file=" + file});
  ASSERT_TRUE(by_file.config.Parse().has_value());
  EXPECT_EQ(by_file.options.log_level, 6);
  for (const char* text : {"7", "0x2", "-1"}) {
    Catalogue number({std::string("-log-level=") + text});
    ASSERT_TRUE(number.config.Parse().has_value()) << text;
    EXPECT_EQ(number.options.log_level, std::stoll(text, nullptr, 0)) << text;
  }
  for (const char* text : {"LOUD", "DEBUG ", "WARNING", ""}) {
    Catalogue bad({std::string("-log-level=") + text});
    auto r = bad.config.Parse();
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid value \"{}\" for flag -log-level: parse error (expected a whole "
                          "number or one of DISABLED, FATAL, ERROR, WARN, INFO, VERBOSE, DEBUG, "
                          "SOURCE)",
                          text));
  }
  // The catalogue's entry is unchanged: its default and its usage text.
  Catalogue c({});
  EXPECT_EQ(c.config.CurrentConfig()["log-level"].Value, "4");
  const std::string entry = fmt::format("{:<30} {}\n", R"(  -log-level="4")",
                                        "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_NE(c.config.UsageText(false).find(entry), std::string::npos);
}

TEST(AgentOptions, TheUrlOptionsShowNoPassword) {
  Catalogue c({"-proxy-uri=http://u:hunter2@127.0.0.1:3128",
               "-api-uri=https://k:pw-api@api.test/api",
               "-security-gateway=https://s:pw-sg@sg.test/sg",
               "-aggr-uri=udp://a:pw-a1@127.0.0.1:8034,/run/ipc.gob,http://b:pw-a2@h:1"});
  ASSERT_TRUE(c.config.Parse().has_value());
  EXPECT_EQ(c.options.proxy_uri, "http://u:hunter2@127.0.0.1:3128");
  EXPECT_EQ(c.options.aggr_uri.items().back(), "http://b:pw-a2@h:1");
  auto cur = c.config.CurrentConfig();
  EXPECT_EQ(cur["proxy-uri"].Value, "http://u:***@127.0.0.1:3128");
  EXPECT_EQ(cur["api-uri"].Value, "https://k:***@api.test/api");
  EXPECT_EQ(cur["security-gateway"].Value, "https://s:***@sg.test/sg");
  EXPECT_EQ(cur["aggr-uri"].Value, "udp://a:***@127.0.0.1:8034,/run/ipc.gob,http://b:***@h:1");
}

TEST(AgentOptions, UsageTextsBuiltFromTheirParts) {
  Catalogue c({});
  std::string all = c.config.UsageText(true);
  for (const char* line : {
           "The bindings given to du-ze-reraror for this host\n",
           "Obfuscate SQL: 0=raw, 1=digest, 2=checksum\n",
           "Logging level (DISABLED, FATAL, ... DEBUG)\n",
           "Output type for logging (file|syslog|stderr)\n",
       }) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  std::string json = c.config.UsageJSONText(true, false);
  EXPECT_NE(json.find("<type>/<interval>"), std::string::npos);  // not escaped
  EXPECT_NE(json.find("cpu/30s"), std::string::npos);
}

}  // namespace
}  // namespace hx::config

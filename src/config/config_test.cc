#include "config/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "temp_dir.h"

namespace hx::config {
namespace {

struct Exited {
  int code;
};

// A parameter store serving fixed parameters per path, or failing.
class FakeStore final : public aws::ParameterStore {
 public:
  std::map<std::string, std::vector<aws::Parameter>> paths;
  std::string fail;
  std::vector<std::string> asked;
  Result<std::vector<aws::Parameter>> GetParametersByPath(const std::string& path) override {
    asked.push_back(path);
    if (!fail.empty()) return Fail(fail);
    return paths[path];
  }
};

class ConfigTest : public ::testing::Test {
 protected:

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // A registry with a few options of every kind, reading `env` and `argv`.
  std::unique_ptr<Config> Make(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    Config::Io io;
    io.out = [this](std::string_view s) { out_ += s; };
    io.exit = [](int code) { throw Exited{code}; };
    io.environ = std::move(env);
    io.argv = std::move(argv);
    io.new_parameter_store = [this]() -> Result<std::unique_ptr<aws::ParameterStore>> {
      if (!store_error_.empty()) return Fail(store_error_);
      auto s = std::make_unique<FakeStore>();
      s->paths = store_paths_;
      s->fail = store_fail_;
      return std::unique_ptr<aws::ParameterStore>(std::move(s));
    };
    auto c = std::make_unique<Config>(std::move(io));
    c->Name = "prog";
    c->Version = "1.2.3";
    c->Synopsis = "a test program";
    c->EnvPrefix = "HX";
    c->ConfigFile = dir_ + "/default-missing.conf";
    c->Init();
    c->Add(&a_, "a", "text a");
    c->Add(&b_, "b", "text b");
    c->Add(&text_c_, "c", "text c");
    c->Add(&d_, "d", "text d");
    c->Add(&e_, "e", "text e");
    c->Add(&f_, "f", "text f");
    c->Add(&level_, "log-level", "level");
    c->Add(&host_, "host-id", "host");
    c->Add(&size_, "log-max-size", "size");
    c->Add(&dur_, "dur", "a duration");
    c->Add(&rate_, "rate", "a float");
    c->Add(&flag_, "flag", "a boolean");
    c->Add(&list_, "list", "a list");
    c->Add(&token_, "api-token", "secret");
    c->SetSensitive({"api-token"});
    c->Hide({"rate"});
    return c;
  }

  hx::testing::TempDir tmp_{"hx-config"};
  const std::string dir_ = tmp_.path();
  std::string out_;
  std::string a_, b_, text_c_, d_, e_, f_, token_;
  int64_t level_ = 4, size_ = 50;
  uint64_t host_ = 0;
  Duration dur_ = std::chrono::seconds(1);
  double rate_ = 1;
  bool flag_ = false;
  StringSlice list_{{"x", "y"}};
  std::map<std::string, std::vector<aws::Parameter>> store_paths_;
  std::string store_error_, store_fail_;
};

TEST_F(ConfigTest, EachSourceKnowsItsPlaceAndIsRecorded) {
  std::string file = File("one.conf", R"({"a":"file","b":"file","c":"file","unknown":1})");
  store_paths_["/p1/"] = {{"/p1/c", "p1"}, {"/p1/d", "p1"}, {"/elsewhere/e", "odd"}};
  store_paths_["/p2/"] = {{"/p2/d", "p2"}, {"/p2/e", "p2"}};
  auto c = Make({"-a=cmd", "--config-file", file, "-parameter-store-prefix=/p1,/p2/"},
                {"HX_A=env", "HX_B=env", "HX_FLAG=notabool", "hx_c=lower"});
  ASSERT_TRUE(c->Parse().has_value());
  EXPECT_EQ(a_, "cmd");
  EXPECT_EQ(b_, "env");
  EXPECT_EQ(text_c_, "file");
  EXPECT_EQ(d_, "p1");   // the first prefix wins
  EXPECT_EQ(e_, "p2");   // "/elsewhere/e" keeps its whole name, which no option has
  c->SetMultipleWithSource("api", {{"a", "api"}, {"f", "api"}, {"nope", "x"}});
  EXPECT_EQ(a_, "cmd");
  EXPECT_EQ(f_, "api");
  auto cur = c->CurrentConfig();
  EXPECT_EQ(cur["a"], (CurrentOption{"cmd", "cmdline", false}));
  EXPECT_EQ(cur["b"], (CurrentOption{"env", "environ", false}));
  EXPECT_EQ(cur["c"], (CurrentOption{"file", "cfgfile", false}));
  EXPECT_EQ(cur["d"].Source, "awsps");
  EXPECT_EQ(cur["f"].Source, "api");
  EXPECT_EQ(cur["flag"], (CurrentOption{"false", "", false}));  // the bad environment value is ignored
  EXPECT_EQ(cur["api-token"].Sensitive, true);
  EXPECT_EQ(cur["config-file"].Source, "cmdline");
  EXPECT_TRUE(cur.contains("rate"));  // hidden options are listed too
}

TEST_F(ConfigTest, EnvironmentNamesNeedTheExactPrefix) {
  auto c = Make({"-log-level=5"}, {"hx_log_level=6", "HX_LOG_MAX_SIZE=7", "HX_HOST_ID=bogus",
                                   "HX_LOG_LEVEL=oops", "HX_=1", "HXLOG=1"});
  ASSERT_TRUE(c->Parse().has_value());
  EXPECT_EQ(level_, 5);  // the command line wins, the bad environment value is never read
  EXPECT_EQ(size_, 7);
  EXPECT_EQ(host_, 0u);
  auto n = c->Normalize({"HX_LOG_LEVEL=5", "HX_A_B=x=y", "HX_LOG_LEVEL=6", "HXX=1"});
  EXPECT_EQ(n, (std::map<std::string, std::string>{{"log-level", "6"}, {"a-b", "x=y"}}));
}

TEST_F(ConfigTest, FileValuesTakeTheirTextualForm) {
  const struct {
    const char* json;
    bool ok;
    std::function<void()> check;
  } cases[] = {
      {R"({"log-max-size": 50})", true, [&] { EXPECT_EQ(size_, 50); }},
      {R"({"host-id": 1234567})", false, [] {}},
      {R"({"host-id": "1234567"})", true, [&] { EXPECT_EQ(host_, 1234567u); }},
      {R"({"dur": 5})", false, [] {}},
      {R"({"dur": "5s"})", true, [&] { EXPECT_EQ(dur_, std::chrono::seconds(5)); }},
      {R"({"list": ["a", "b"]})", true,
       [&] { EXPECT_EQ(list_.items(), std::vector<std::string>{"[a b]"}); }},
      {R"({"list": "a,b"})", true,
       [&] { EXPECT_EQ(list_.items(), (std::vector<std::string>{"a", "b"})); }},
      {R"({"flag": true, "rate": 0.00001, "nobody": {"x": 1}})", true, [&] {
         EXPECT_TRUE(flag_);
         EXPECT_EQ(rate_, 1e-5);
       }},
      {"", false, [] {}},
      {"  \n", false, [] {}},
      {"[1, 2]", false, [] {}},
      {R"({"a": "x",})", false, [] {}},
      {R"({"a": "x"} trailing)", false, [] {}},
  };
  for (const auto& tc : cases) {
    auto c = Make({"-config-file=" + File("f.conf", tc.json)});
    auto r = c->Parse();
    EXPECT_EQ(r.has_value(), tc.ok) << tc.json << (r ? "" : " -> " + r.error().message());
    if (r) tc.check();
  }
  auto c = Make({"-config-file=" + File("f.conf", R"({"host-id": 1234567})")});
  EXPECT_NE(c->Parse().error().message().find(
                R"(invalid value "1.234567e+06" for flag -host-id: parse error)"
                R"( (expected a whole number, 0 or more))"),
            std::string::npos);
  std::string url = File("url.conf", R"({"host-id": "http://u:hunter2@h"})");
  EXPECT_EQ(Make({"-config-file=" + url})->Parse().error().message(),
            url + R"(: invalid value "http://u:***@h" for flag -host-id: parse error)"
                  R"( (expected a whole number, 0 or more))");
}

TEST_F(ConfigTest, UnknownFileNamesAreListedOnceWithTheClosestKnownName) {
  std::string one = File("1.conf", R"({"log-levle": 5, "a": "x", "zzzzzz": 1, "rte": 2})");
  std::string two = File("2.conf", R"({"log-levle": 6, "hostid": "1", "log-level": 3})");
  auto c = Make({"-config-file", one + "," + two});
  ASSERT_TRUE(c->Parse().has_value());
  EXPECT_EQ(level_, 3);  // the misspelt names are ignored
  EXPECT_EQ(c->UnknownFileOptions(),
            (std::vector<UnknownFileOption>{{one, "log-levle", "log-level"},
                                            {one, "rte", "rate"},  // hidden, but known
                                            {one, "zzzzzz", ""},
                                            {two, "hostid", "host-id"},
                                            {two, "log-levle", "log-level"}}));
  // A new parse starts a new list.
  auto again = Make({});
  ASSERT_TRUE(again->Parse().has_value());
  EXPECT_TRUE(again->UnknownFileOptions().empty());
}

TEST(ClosestName, OnlyPlausibleTyposAreOffered) {
  const std::vector<std::string> known = {
      "log-level", "log-dir", "lock-dir", "api-token", "host-id", "h", "credentials-file"};
  const struct {
    const char* name;
    const char* closest;
  } cases[] = {
      {"log-levle", "log-level"},  // two letters swapped
      {"loglevel", "log-level"},
      {"LOG-LEVEL", ""},  // names are lower case; nine letters differ
      {"log-dri", "log-dir"},
      {"lock_dir", "lock-dir"},
      {"credential-file", "credentials-file"},
      {"credentials", ""},  // a third of it is missing
      {"token", ""},
      {"x", ""},  // one letter from "h", but a whole rewrite of it
      {"hostid", "host-id"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ClosestName(tc.name, known), tc.closest) << tc.name;
  }
}

// The registry's line comes first, then what the option's kind takes; the
// same from the command line and from a file.
TEST_F(ConfigTest, AValueThatDoesNotReadSaysWhatWasExpected) {
  const struct {
    const char* option;
    const char* text;
    const char* error;  // after `invalid value "TEXT" for flag -OPTION: `
  } cases[] = {
      {"log-level", "five", "parse error (expected a whole number)"},
      {"log-level", "4.5", "parse error (expected a whole number)"},
      {"log-level", "9223372036854775808", "value out of range (expected a whole number)"},
      {"host-id", "-1", "parse error (expected a whole number, 0 or more)"},
      {"host-id", "18446744073709551616",
       "value out of range (expected a whole number, 0 or more)"},
      {"rate", "fast", "parse error (expected a number such as 1 or 0.5)"},
      {"rate", "1e999", "value out of range (expected a number such as 1 or 0.5)"},
      {"dur", "15x", "parse error (expected a duration such as 15s or 1m30s)"},
      {"dur", "90", "parse error (expected a duration such as 15s or 1m30s)"},
      {"dur", "", "parse error (expected a duration such as 15s or 1m30s)"},
  };
  for (const auto& tc : cases) {
    const std::string want =
        fmt::format("invalid value \"{}\" for flag -{}: {}", tc.text, tc.option, tc.error);
    auto by_flag = Make({fmt::format("-{}={}", tc.option, tc.text)})->Parse();
    ASSERT_FALSE(by_flag.has_value()) << tc.text;
    EXPECT_EQ(by_flag.error().message(), want);
    const std::string file = File("f.conf", fmt::format(R"({{"{}": "{}"}})", tc.option, tc.text));
    auto by_file = Make({"-config-file=" + file})->Parse();
    ASSERT_FALSE(by_file.has_value()) << tc.text;
    EXPECT_EQ(by_file.error().message(), file + ": " + want);
  }
}

TEST_F(ConfigTest, AMissingFileMattersOnlyWhenNamed) {
  EXPECT_TRUE(Make({})->Parse().has_value());  // the default file is not there
  std::string missing = dir_ + "/nope.conf";
  auto r = Make({"-config-file", missing})->Parse();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  // Named in the environment counts as named too.
  EXPECT_FALSE(Make({}, {"HX_CONFIG_FILE=" + missing})->Parse().has_value());
  // Files read in order: the first file's value wins.
  std::string one = File("1.conf", R"({"a": "one"})"), two = File("2.conf", R"({"a": "two", "b": "two"})");
  ASSERT_TRUE(Make({"-config-file", one + "," + two})->Parse().has_value());
  EXPECT_EQ(a_, "one");
  EXPECT_EQ(b_, "two");
}

// A file may name other files: the list being read is the one the pass began
// with, and the new one is read by the next pass. The new lists are far
// longer than the old, so that the text the old list was kept in is given up.
TEST_F(ConfigTest, AFileThatSetsTheFileListDoesNotChangeTheListBeingRead) {
  auto padded = [&](const std::string& name, size_t n) {
    std::string path = dir_ + "/";
    for (size_t i = 0; i < n; ++i) path += "./";
    return path + name;
  };
  const std::string second = File("second.conf", R"({"b": "second"})");
  const std::string third_list = padded("third.conf", 300) + "," + second;
  const std::string later_list = padded("later.conf", 1000);
  File("third.conf", R"({"c": "third", "config-file": ")" + later_list + R"("})");
  const std::string first =
      File("first.conf", R"({"a": "first", "config-file": ")" + third_list + R"("})");
  const std::string list = first + "," + second;

  // Named on the command line: only the preliminary pass sees the file's list.
  auto named = Make({"-config-file=" + list});
  ASSERT_TRUE(named->Parse().has_value());
  EXPECT_EQ(a_ + " " + b_ + " " + text_c_ + " " + e_, "first second  ");
  EXPECT_EQ(named->ConfigFile, list);
  EXPECT_EQ(named->CurrentConfig()["b"].Source, "cfgfile");

  // The default list: the final pass reads the list that the first file gave,
  // whose own first file names yet another.
  a_ = b_ = text_c_ = e_ = "";
  auto by_default = Make({});
  by_default->ConfigFile = list;
  ASSERT_TRUE(by_default->Parse().has_value());
  EXPECT_EQ(a_ + " " + b_ + " " + text_c_ + " " + e_, "first second third ");
  EXPECT_EQ(by_default->ConfigFile, later_list);
  auto cur = by_default->CurrentConfig();
  EXPECT_EQ(cur["a"].Source, "");  // from the preliminary pass only
  EXPECT_EQ(cur["b"].Source, "cfgfile");
  EXPECT_EQ(cur["c"].Source, "cfgfile");
  EXPECT_EQ(cur["config-file"].Source, "cfgfile");
}

TEST_F(ConfigTest, CommandLineSyntaxAndErrors) {
  const struct {
    std::vector<std::string> argv;
    const char* error;  // nullptr: parses
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--log-level"}, "flag needs an argument: -log-level"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-log-level=x"},
       R"(invalid value "x" for flag -log-level: parse error (expected a whole number))"},
      {{"-log-level", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -log-level: value out of range )"
       R"((expected a whole number))"},
      {{"-flag=maybe"},
       R"(invalid boolean value "maybe" for -flag: parse error (expected true or false))"},
      {{"-list="}, R"(invalid value "" for flag -list: empty list)"},
      {{"-dur", "5"},
       R"(invalid value "5" for flag -dur: parse error (expected a duration such as 15s or 1m30s))"},
      // A URL's password never reaches an error text, whatever the option.
      {{"---proxy=http://u:hunter2@h:1"}, "bad flag syntax: ---proxy=http://u:***@h:1"},
      {{"-http://u:hunter2@h"}, "flag provided but not defined: -http://u:***@h"},
      {{"-flag=http://u:hunter2@h"},
       R"(invalid boolean value "http://u:***@h" for -flag: parse error (expected true or false))"},
      {{"-log-level", "http://u:hunter2@h"},
       R"(invalid value "http://u:***@h" for flag -log-level: parse error (expected a whole number))"},
      {{"stop", "-nope"}, nullptr},
      {{"-", "-nope"}, nullptr},
      {{"--", "-nope"}, nullptr},
      {{"-flag", "-a", "x", "--b=y", "-dur=1m30s", "-host-id=0x10"}, nullptr},
  };
  for (const auto& tc : cases) {
    auto r = Make(tc.argv)->Parse();
    if (tc.error) {
      ASSERT_FALSE(r.has_value()) << tc.argv[0];
      EXPECT_EQ(r.error().message(), tc.error);
    } else {
      EXPECT_TRUE(r.has_value()) << tc.argv[0] << ": " << r.error().message();
    }
  }
  EXPECT_TRUE(flag_);
  EXPECT_EQ(a_, "x");
  EXPECT_EQ(b_, "y");
  EXPECT_EQ(dur_, std::chrono::seconds(90));
  EXPECT_EQ(host_, 16u);
  // A bad command line fails even when help is asked for.
  EXPECT_FALSE(Make({"-help", "-nope"})->Parse().has_value());
}

TEST_F(ConfigTest, ParameterStoreFailuresAndPrefixErrors) {
  store_fail_ = "AccessDeniedException: not allowed";
  auto r = Make({"-parameter-store-prefix=/p"})->Parse();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "AccessDeniedException: not allowed");
  store_error_ = "no region";
  r = Make({"-parameter-store-prefix=/p"})->Parse();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to create ssm client");
  store_error_.clear();
  store_fail_.clear();
  EXPECT_TRUE(Make({})->Parse().has_value());  // no prefix: the store is never made

  auto c = Make({});
  c->EnvPrefix = "H=X";
  EXPECT_EQ(c->Parse().error().message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, VersionHelpAndHelpJsonPrintAndExit) {
  const struct {
    const char* arg;
    const char* starts;
  } cases[] = {{"-version", "prog version 1.2.3\n"},
               {"--help", "prog is a test program\n\n"},
               {"-h", "prog is a test program\n\n"},
               {"-help-json", R"({"name":"prog","version":"1.2.3","synopsis":"a test program",)"}};
  for (const auto& tc : cases) {
    out_.clear();
    try {
      (void)Make({tc.arg})->Parse();
      FAIL() << tc.arg;
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(out_.rfind(tc.starts, 0), 0u) << out_;
  }
}

TEST_F(ConfigTest, UsageLayout) {
  auto c = Make({}, {"HX_API_TOKEN=s3cr3t"});
  c->Add(&d_, "a-rather-long-option-name", "wraps");
  ASSERT_TRUE(c->Parse().has_value());
  ASSERT_EQ(token_, "s3cr3t");
  std::string u = c->UsageText(false);
  auto head = [](std::string h) {
    h.resize(30, ' ');
    return h;
  };
  EXPECT_NE(u.find("\n" + head("  -a=\"\"") + " text a\n"), std::string::npos) << u;
  EXPECT_NE(u.find("\n  -a-rather-long-option-name=\"\"\n" + std::string(31, ' ') + "wraps\n"),
            std::string::npos);
  EXPECT_NE(u.find("\n" + head("  -dur=\"1s\"") + " a duration\n"), std::string::npos);
  EXPECT_NE(u.find("\n  Flag                         Current value\n"
                   "--------------------------------------------\n"),
            std::string::npos);
  EXPECT_NE(u.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(u.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(u.find("  -rate"), std::string::npos) << u;  // hidden
  EXPECT_EQ(u.find("  -h="), std::string::npos);
  EXPECT_NE(c->UsageText(true).find("  -rate="), std::string::npos);

  std::string j = c->UsageJSONText(false, false);
  EXPECT_EQ(j.find("scope"), std::string::npos);
  EXPECT_EQ(j.back(), '\n');
  std::string all = c->UsageJSONText(true, false);
  EXPECT_NE(all.find(R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"})"),
            std::string::npos);
  EXPECT_NE(all.find(R"({"name":"help","description":"Show this usage message","default":"false","scope":"public"})"),
            std::string::npos);
  std::string indented = c->UsageJSONText(false, true);
  EXPECT_EQ(indented.rfind("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n", 0), 0u) << indented;
}

TEST_F(ConfigTest, UsageJsonEscapesTextsAndLaysOutEachLevel) {
  Config bare(Config::Io{});
  Config* c = &bare;
  c->Name = "prog";
  c->Version = "1.2.3";
  c->Init();
  std::string q = "a\\b";
  c->Add(&q, "q", "say \"hi\"\n\x01");
  c->Hide({"config-file", "parameter-store-prefix", "version", "help", "help-json"});
  EXPECT_EQ(c->UsageJSONText(false, false),
            R"({"name":"prog","version":"1.2.3","options":[{"name":"q","description":"say \"hi\"\n\u0001","default":"a\\b"}]})"
            "\n");
  EXPECT_EQ(c->UsageJSONText(false, true),
            "{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n  \"options\": [\n    {\n"
            "      \"name\": \"q\",\n      \"description\": \"say \\\"hi\\\"\\n\\u0001\",\n"
            "      \"default\": \"a\\\\b\"\n    }\n  ]\n}\n");
  c->Hide({"q"});
  EXPECT_EQ(c->UsageJSONText(false, true),
            "{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n  \"options\": []\n}\n");
}

TEST_F(ConfigTest, UrlPasswordsAreHiddenWhereverValuesAreShown) {
  std::string proxy = "http://d:defpw@proxy:1";  // a default with a password
  StringSlice uris({"udp://d:defpw@sink:1", "/run/sink.sock"});
  auto c = Make({"-proxy=http://u:hunter2@127.0.0.1:3128",
                 "-uris=udp://a:pw1@h1:1,,/run/x.sock,http://b:pw2@h2/p"},
                {"HX_A=http://u:visible@plain/"});
  c->Add(&proxy, "proxy", "a proxy");
  c->Add(&uris, "uris", "a list");
  c->SetUrlValued({"proxy", "uris"});
  std::string defaults = c->UsageText(true) + c->UsageJSONText(true, false);
  EXPECT_NE(defaults.find(R"(-proxy="http://d:***@proxy:1")"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find(R"("default":"udp://d:***@sink:1,/run/sink.sock")"), std::string::npos);
  EXPECT_EQ(defaults.find("defpw"), std::string::npos);

  ASSERT_TRUE(c->Parse().has_value());
  // The program's own variables keep the values as given.
  EXPECT_EQ(proxy, "http://u:hunter2@127.0.0.1:3128");
  EXPECT_EQ(uris.items(),
            (std::vector<std::string>{"udp://a:pw1@h1:1", "/run/x.sock", "http://b:pw2@h2/p"}));
  auto cur = c->CurrentConfig();
  EXPECT_EQ(cur["proxy"], (CurrentOption{"http://u:***@127.0.0.1:3128", "cmdline", false}));
  EXPECT_EQ(cur["uris"].Value, "udp://a:***@h1:1,/run/x.sock,http://b:***@h2/p");  // item by item
  EXPECT_EQ(cur["a"].Value, "http://u:visible@plain/");  // not a URL-valued option
  for (bool all : {false, true}) {
    for (const std::string& shown : {c->UsageText(all), c->UsageJSONText(all, true)}) {
      for (const char* secret : {"hunter2", "pw1", "pw2", "defpw"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in\n" << shown;
      }
    }
  }
  EXPECT_NE(
      c->UsageText(false).find(
          "\n  -uris                        \"udp://a:***@h1:1,/run/x.sock,http://b:***@h2/p\"\n"),
      std::string::npos);
}

TEST(StringSlice, SetReplacesWithTheNonEmptyPieces) {
  StringSlice s({"old"});
  ASSERT_TRUE(s.Set(",a,,b,").has_value());
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  EXPECT_EQ(s.Set(",").error().message(), "empty list");
  EXPECT_EQ(s.String(), "a,b");
}

TEST(Delimiters, PaddedToTwo) {
  Delimiters d;
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":").has_value());
  EXPECT_EQ(d.String(), ": ");
  ASSERT_TRUE(d.Set("").has_value());
  EXPECT_EQ(d.String(), "  ");
  EXPECT_EQ(d.Set(":,;").error().message(), "too many delimiters provided");
}

}  // namespace
}  // namespace hx::config

// The agent's options reported to the service: read by the option registry,
// taken from its current options, sent by ReportConfig and read back from
// what the fake service API recorded. No URL password may travel.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "api/client.h"
#include "api/services.h"
#include "config/agent_options.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::api {
namespace {

using hx::testing::PeerProcess;
using hx::testing::ReadFile;
using hx::testing::SourceDir;

TEST(ReportConfig, UrlPasswordsAndTheTokenAreNotReported) {
  hx::testing::TempDir dir("hx-report");
  const std::string record = dir / "record.jsonl";
  PeerProcess peer(
      {"python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--record", record});
  ASSERT_GT(peer.port(), 0) << peer.first_line();
  SetBaseURI("http://127.0.0.1:" + std::to_string(peer.port()) + "/api");

  config::Config::Io io;
  io.out = [](std::string_view) {};
  io.exit = [](int) { throw std::runtime_error("exit"); };
  io.environ = {"HX_AGGR_URI=udp://a:pw-a1@127.0.0.1:8034,/run/ipc.gob,http://b:pw-a2@h:1"};
  config::Config cfg(std::move(io));
  config::SetIdentity(cfg);
  cfg.ConfigFile = "";
  cfg.Init();
  config::AgentOptions opts;
  config::RegisterEntryOptions(cfg, opts);
  config::RegisterFrameworkOptions(cfg, opts);
  config::RegisterDbAgentOptions(cfg, opts);
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{"-proxy-uri=http://u:hunter2@127.0.0.1:3128",
                                                 "-api-token=tok-s3cret"})
                  .has_value());

  // What the agent reports: the registry's current options.
  std::map<std::string, ConfigElem> elems;
  for (const auto& [name, o] : cfg.CurrentConfig()) elems[name] = {o.Value, o.Source, o.Sensitive};
  Client c("t");
  Reply r = AgentsService(c).ReportConfig(12, "du-ze-reraror", elems);
  ASSERT_TRUE(r.ok()) << r.error->message();

  const std::string recorded = ReadFile(record);
  for (const char* secret : {"hunter2", "pw-a1", "pw-a2", "tok-s3cret"}) {
    EXPECT_EQ(recorded.find(secret), std::string::npos) << secret << " in " << recorded;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element seen = parser.parse(recorded.substr(0, recorded.find('\n')));
  simdjson::dom::element reported = seen["body"]["Elems"];
  std::string_view v;
  ASSERT_FALSE(reported["proxy-uri"]["value"].get(v)) << recorded;
  EXPECT_EQ(v, "http://u:***@127.0.0.1:3128");
  ASSERT_FALSE(reported["proxy-uri"]["source"].get(v));
  EXPECT_EQ(v, "args");
  ASSERT_FALSE(reported["aggr-uri"]["value"].get(v));
  EXPECT_EQ(v, "udp://a:***@127.0.0.1:8034,/run/ipc.gob,http://b:***@h:1");
  // The token is reported as present and sensitive, without its value.
  ASSERT_FALSE(reported["api-token"]["value"].get(v)) << recorded;
  EXPECT_EQ(v, "secret");
  bool sensitive = false;
  ASSERT_FALSE(reported["api-token"]["sensitive"].get(sensitive));
  EXPECT_TRUE(sensitive);
  EXPECT_EQ(opts.proxy_uri, "http://u:hunter2@127.0.0.1:3128");  // what the agent itself uses
}

}  // namespace
}  // namespace hx::api

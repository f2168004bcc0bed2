// The agent's options read from the parameter store through the real client
// and the fake store, which checks every request's signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aws/ssm_client.h"
#include "config/agent_options.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::config {
namespace {

// The store is started with this pair and the client signs with it, so a request passes only if
// both sides use the same secret.
constexpr char kKeyId[] = "AKIDCONFIGTEST";
constexpr char kSecret[] = "configTestSecret/123+abc";

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both prefixes hold "log-level", and "max-query-slots" lies directly under only one of them,
    // so the values in the result show which parameter was taken.
    std::ofstream(dir_ + "/params.json") << R"([
      {"Name": "/du/log-level", "Value": "6"},
      {"Name": "/du/host-id", "Value": "77"},
      {"Name": "/du/nested/max-query-slots", "Value": "1"},
      {"Name": "/global/log-level", "Value": "2"},
      {"Name": "/global/max-query-slots", "Value": "5"},
      {"Name": "/global/api-token", "Value": "from-the-store", "Type": "SecureString"}
    ])";
    // With one parameter per page, the client has to follow the pages to find everything under a
    // prefix.
    store_ = std::make_unique<hx::testing::PeerProcess>(std::vector<std::string>{
        "node", hx::testing::SourceDir() + "/tools/peers/fake_ssm/fake_ssm.js", "--params",
        dir_ + "/params.json", "--access-key", kKeyId, "--secret-key", kSecret, "--region",
        "eu-west-1", "--page-size", "1"});
    ASSERT_GT(store_->port(), 0) << store_->first_line();
  }

  // Parses `args` with the whole catalogue, the store reached with `secret`.
  Result<> Parse(std::vector<std::string> args, const std::string& secret) {
    Config::Io io;
    io.out = [](std::string_view) {};
    // Parse is expected to return its errors; a call to exit fails the test instead of ending the
    // test program.
    io.exit = [](int) { FAIL() << "exit"; };
    // Captures `secret` by value, because the function is kept in `config_`, which outlives this
    // call's argument.
    io.new_parameter_store = [this, secret] {
      aws::Environment env;
      // The home directory is the temporary one, so no credentials or settings of the user running
      // the tests are picked up from there.
      env.home = dir_;
      env.vars = {{"AWS_REGION", "eu-west-1"},
                  {"AWS_ACCESS_KEY_ID", kKeyId},
                  {"AWS_SECRET_ACCESS_KEY", secret},
                  {"AWS_EC2_METADATA_DISABLED", "true"},
                  {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:" + std::to_string(store_->port())}};
      return aws::NewParameterStore(env);
    };
    config_ = std::make_unique<Config>(std::move(io));
    SetIdentity(*config_);
    config_->ConfigFile = "";
    config_->Init();
    // Registration ties the option names to the fields of `options_`, so it has to come before
    // Parse, which fills them.
    RegisterEntryOptions(*config_, options_);
    RegisterFrameworkOptions(*config_, options_);
    RegisterDbAgentOptions(*config_, options_);
    return config_->Parse(std::move(args));
  }

  hx::testing::TempDir tmp_{"hx-config-store"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<hx::testing::PeerProcess> store_;
  // Declared before `config_`, so it is destroyed after the object that was registered against it.
  AgentOptions options_;
  std::unique_ptr<Config> config_;
};

// One prefix is given without a final slash and one with it; both must work. For "host-id" the
// store offers 77, but the argument 5 has to win.
TEST_F(ConfigStoreTest, ThePrefixesFillWhatNoStrongerSourceSet) {
  ASSERT_TRUE(Parse({"-parameter-store-prefix=/du,/global/", "-host-id=5"}, kSecret).has_value());
  EXPECT_EQ(options_.log_level, 6);        // the first prefix wins
  EXPECT_EQ(options_.max_query_slots, 5);  // "/du/nested/..." is not directly under "/du/"
  EXPECT_EQ(options_.host_id, 5u);         // the command line is stronger
  EXPECT_EQ(options_.api_token, "from-the-store");
  auto cur = config_->CurrentConfig();
  EXPECT_EQ(cur["log-level"].Source, "awsps");
  EXPECT_EQ(cur["host-id"].Source, "args");
  EXPECT_EQ(cur["api-token"].Sensitive, true);
}

// The wrong secret gives a signature the store rejects. Parse must pass the store's error on,
// without the secret in its text, and leave the options at their defaults.
TEST_F(ConfigStoreTest, AStoreThatRefusesTheRequestFailsParse) {
  auto r = Parse({"-parameter-store-prefix=/du"}, "not-the-secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("InvalidSignatureException"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("not-the-secret"), std::string::npos);
  EXPECT_EQ(options_.log_level, 4);  // nothing was applied
}

}  // namespace
}  // namespace hx::config

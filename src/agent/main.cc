// du-ze-reraror: the monitoring agent for Elasticsearch.
#include <cstdio>
#include <cstdlib>

#include "aws/ssm_client.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "log/log.h"

namespace {

// Fixed when the program is built; empty for this agent.
constexpr char kBuildDescription[] = "";

void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hx;
  config::Config::Io io = config::Config::ProcessIo(argc, argv);
  io.new_parameter_store = [] { return aws::NewParameterStore(); };
  config::Config cfg(std::move(io));
  config::SetIdentity(cfg);
  cfg.Init();
  config::AgentOptions opts;
  config::RegisterEntryOptions(cfg, opts);
  config::RegisterFrameworkOptions(cfg, opts);
  config::RegisterDbAgentOptions(cfg, opts);

  if (auto parsed = cfg.Parse(); !parsed) log::Fatalln(parsed.error());
  if (opts.help_secret) {
    cfg.Usage(true);
    std::_Exit(0);
  }
  if (opts.license) PrintAndExit(std::string(config::kLicenseText) + "\n");
  if (opts.build_version) PrintAndExit(std::string(kBuildDescription) + "\n");

  std::fputs(
      "du-ze-reraror: the options are read, but the start-up sequence that acts on them is not "
      "built yet; nothing else runs.\n",
      stderr);
  return 2;
}

// The agent's start-up sequence: options read and checked, logging, the
// process lock, the HTTP transport, the API client, the signal handler, the
// configuration fetched from and reported to the API, the first check-in and
// the start-up event, and the query-sampling settings. Its failures end the
// process with their message and exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/signals.h"
#include "api/client.h"
#include "api/secgw.h"
#include "checkin/send.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "conn/conn_log.h"
#include "digest/digest.h"
#include "query/forward.h"
#include "robust/robust.h"

namespace hx::agent {

// The host type, substituted for "%t" in the credentials-file path.
inline constexpr char kHostType[] = "es";

// What the sequence leaves for the agent's tasks.
struct Settings {
  std::unique_ptr<api::Client> client;
  // When "security-gateway" is set and samples keep their texts.
  std::unique_ptr<secgw::Client> gateway;
  std::shared_ptr<query::PatternFilter> filter;
  std::shared_ptr<query::CommentFilter> comments;  // comment mode when set
  query::SampleTextWhitelist whitelist;
  digest::Digester digester;
  robust::RunOptions task_options;
  // The agent's own throttled error logger (AgentErrLogger), made at start.
  // Like every throttle it belongs to one task at a time.
  std::optional<conn::currentError> errors;
};

// What the sequence needs from the entry.
struct StartupEnv {
  // Standard error as it was before the log took it over (the lock message
  // goes there).
  int original_stderr = 2;
  ShutdownHook hook;
  checkin::Sender* sender = nullptr;
  // Fixed when the program is built; empty for this agent.
  std::string build;
};

// Runs the sequence on registered and not yet parsed options.
void configInit(config::Config& cfg, config::AgentOptions& o, Settings& s, StartupEnv& env);

// Sends the log where "log-type" says, at the level set before (SOURCE
// included, with its positions). An unusable output is fatal.
void SetUpLogOutput(const config::AgentOptions& o);

// "binding" in its normal form; one naming a namespace is fatal.
void NormalizeBinding(config::AgentOptions& o);

// "credentials-file" with "%h" and "%t" replaced.
void ExpandCredentialsFile(config::AgentOptions& o);

// A throttle with no prefix that logs an error again at most once an hour
// and forgets it after a success.
conn::currentError AgentErrLogger(Clock& clock = RealClock());

// A sample-text whitelist piece: 16 characters are hexadecimal; other pieces
// decimal when that gives a value other than 0, else hexadecimal.
Result<uint64_t> ParseQueryId(std::string_view piece);

}  // namespace hx::agent

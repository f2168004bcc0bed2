// The agent's option catalogue: every option it accepts, bound to the
// variables the rest of the agent reads once start-up is done.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/value.h"
#include "core/clock.h"

namespace hx::config {

inline constexpr char kProgramName[] = "du-ze-reraror";
inline constexpr char kProgramVersion[] = "1.7.902";
inline constexpr char kDefaultConfigFiles[] =
    "/etc/halvex/du-ze-reraror.conf,/etc/halvex/global.conf";
inline constexpr char kEnvPrefix[] = "HX";
inline constexpr char kDefaultApiUri[] = "https://api.halvex.net/api";
inline constexpr char kSynopsis[] =
    "the Halvex monitoring agent for Elasticsearch: it sends the local node's statistics to\n"
    "za-razororivo once a second, reports to the Halvex API and forwards query samples.";

// "int" options are 64-bit here.
struct AgentOptions {
  // The entry.
  bool enable_cluster = true;

  // The agent framework, in registration order.
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  Duration fault_duration = std::chrono::seconds(15);
  Duration fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  Duration robust_timeout = std::chrono::seconds(5);
  StringSlice aggr_uri{{"/var/run/halvex/za-razororivo/ipc.gob", "127.0.0.1:8034"}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri = kDefaultApiUri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/halvex/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  Delimiters tag_delimiters{"= "};
  std::string lock_dir = "/var/lock/halvex";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/halvex";
  Duration event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  StringSlice host_tags;

  // The database-agent layer, in registration order.
  bool build_version = false;
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  int64_t max_sample_slots = 7500;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// Gives `c` the agent's identity (name, version, synopsis, files, prefix).
void SetIdentity(Config& c);

// The three layers of registration, in the agent's order.
void RegisterEntryOptions(Config& c, AgentOptions& o);
void RegisterFrameworkOptions(Config& c, AgentOptions& o);
void RegisterDbAgentOptions(Config& c, AgentOptions& o);

// The text "license" prints.
extern const char kLicenseText[];

}  // namespace hx::config

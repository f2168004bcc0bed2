#include "config/agent_options.h"

#include <fmt/format.h>

#include <string_view>

namespace hx::config {
namespace {

// The program's name with its first "metrics" turned into "query".
std::string QueryAgentName(std::string name) {
  if (auto at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return name;
}

}  // namespace

void SetIdentity(Config& c) {
  c.Name = kProgramName;
  c.Version = kProgramVersion;
  c.Synopsis = kSynopsis;
  c.ConfigFile = kDefaultConfigFiles;
  c.EnvPrefix = kEnvPrefix;
  c.ParameterStorePrefix = "";
}

void RegisterEntryOptions(Config& c, AgentOptions& o) {
  c.Add(&o.enable_cluster, "enable-cluster", "Register node as part of a cluster");
}

void RegisterFrameworkOptions(Config& c, AgentOptions& o) {
  c.Hide({"sample-batch-size", "robust-rate", "robust-timeout", "override-os-certs", "skip-certs",
          "profiling", "fetch-config", "pid-dir", "strip-columns-regexp",
          "strip-columns-regexp-insert", "strip-columns-regexp-select",
          "strip-columns-regexp-update", "security-gateway", "dry-run"});
  c.Add(&o.credentials_file, "credentials-file",
        "JSON DB credentials file. If present, agent will use it instead of API. Supported "
        "placeholders: %h host number, %t host type");
  c.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to za-razororivo");
  c.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  c.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  c.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  c.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  c.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  c.Add(&o.aggr_uri, "aggr-uri", "The URI of the Halvex za-razororivo agent");
  c.Add(&o.binding, "binding",
        "The bindings given to " + QueryAgentName(kProgramName) + " for this host");
  c.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  c.Add(&o.api_uri, "api-uri", "The URI of the Halvex API");
  c.Add(&o.override_os_certs, "override-os-certs",
        "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Add(&o.skip_certs, "skip-certs",
        "Make TLS accept any certificate presented by the server and any host name in that "
        "certificate");
  c.Add(&o.api_token, "api-token", "The token to use for API communications");
  c.Add(&o.query_obfuscation, "query-obfuscation",
        fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  c.Add(&o.max_digest_length, "max-digest-length",
        "Max length of query text to be digested (-1=infinite)");
  c.Add(&o.log_dir, "log-dir",
        "Directory where this program will write its log (for --log-type=file)");
  c.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  c.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  c.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  c.Add(&o.profiling, "profiling",
        "Run the built-in gperftools profiler and send its profiles to the API, as "
        "<type>/<interval> with <type> one of cpu, heap, goroutine, threadcreate, block, mutex "
        "(for example cpu/30s)");
  c.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  c.Add(&o.tag_delimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  c.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  c.Add(&o.run_dir, "run-dir", "Base run directory for Halvex's agents");
  c.Add(&o.event_resend_period, "event-resend-period",
        "Duration to wait between resending common events");
  c.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  c.Add(&o.strip_columns_regexp, "strip-columns-regexp",
        "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  c.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
        "When digesting, strip columns from INSERT when query matches regexp");
  c.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
        "When digesting, strip columns from SELECT when query matches regexp");
  c.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
        "When digesting, strip columns from UPDATE when query matches regexp");
  c.Add(&o.top_table_limit, "top-table-limit",
        "Top-N limit for table/collection/column/index size metrics");
  c.Add(&o.top_schema_limit, "top-schema-limit",
        "Top-N limit for database/schema/keyspace size metrics");
  c.Add(&o.disable_sampling, "disable-sampling", "Do not send samples of queries to Halvex when sent");
  c.Add(&o.dyn_sample_text, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  c.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified "
        "defaults to all queries. Operates independently of query-blacklist-pattern.");
  c.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not specified "
        "defaults to no queries. Operates independently of query-whitelist-pattern.");
  c.Add(&o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  c.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  c.Add(&o.query_comment_pattern, "query-comment-pattern",
        "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
        "describing desired part of comment.");
  c.Add(&o.sample_text_whitelist, "sample-text-whitelist",
        "A comma-separated list of query IDs to allow sample text for. Only applied if "
        "disable-sampling-text is set.");
  c.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  c.SetSensitive({"api-token"});
  c.SetUrlValued({"aggr-uri", "proxy-uri", "api-uri", "security-gateway"});
}

void RegisterDbAgentOptions(Config& c, AgentOptions& o) {
  c.Hide({"build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics",
          "disable-user-metrics", "disable-caller-metrics", "dry-run", "enable-cardinality-metrics",
          "max-cardinality-slots"});
  c.Add(&o.build_version, "build-version", "Print the packages and versions in this build");
  c.Add(&o.license, "license", "Print the usage terms of this program");
  c.Add(&o.help_secret, "help-secret", "Print all configuration options");
  // The level is also taken by the logger's name for it.
  c.Add(&o.log_level, "log-level", "Logging level (DISABLED, FATAL, ... DEBUG)",
        {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"});
  c.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  c.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  c.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  c.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  c.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  c.Add(&o.digest_metrics, "digest-metrics",
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  c.Add(&o.max_sample_slots, "max-sample-slots",
        "Max number of families to simultaneously keep sample data for");
  c.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  c.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  c.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  c.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  c.Add(&o.sample_interval, "sample-interval",
        "Number of seconds between mandatory sampling (per family)");
  c.Add(&o.sample_min_family_time, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  c.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  c.Add(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  c.Add(&o.max_important_sample_length, "max-important-sample-length",
        "Max length [truncation] for important queries to be sampled");
  c.Add(&o.query_log, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter is "
        "empty.");
}

const char kLicenseText[] =
    "du-ze-reraror 1.7.902\n"
    "Copyright the du-ze-reraror developers. All rights reserved.\n"
    "\n"
    "This program may be used only on hosts monitored under a Halvex service agreement, and only\n"
    "to monitor those hosts. It may not be copied, modified or redistributed except as that\n"
    "agreement allows. It comes without any warranty, to the extent the law permits.\n"
    "\n"
    "It includes software under these licences, whose terms travel with it:\n"
    "  {fmt} (MIT), simdjson (Apache 2.0), RE2 (BSD 3-clause), libcurl (curl licence),\n"
    "  OpenSSL (Apache 2.0), zlib (zlib licence), gperftools (BSD 3-clause).";

}  // namespace hx::config

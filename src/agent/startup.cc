#include "agent/startup.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/commands.h"
#include "agent/config_fetch.h"
#include "agent/lock.h"
#include "agent/profiling.h"
#include "agent/signals.h"
#include "api/services.h"
#include "conn/bindings.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/one_shot.h"
#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/log.h"
#include "log/logfile/log_file.h"
#include "net/http.h"

namespace hx::agent {
namespace {

// Both the upper limit of the two sample lengths and the value that replaces one out of range.
constexpr int64_t kMaxSampleLength = 63488;
const log::Logger kLogger;

// "[a b c]": a list as the log lines show it.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // expanded again. from must not be empty.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Writes a line to `fd` and ends the process with `code`.
[[noreturn]] void ExitWithLine(int fd, const std::string& line, int code) {
  // Writes straight to the descriptor because the log may already have taken over standard error.
  // _Exit runs no destructors and flushes no stdio buffers, so the text must not sit in one.
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  std::_Exit(code);
}

}  // namespace

void SetUpLogOutput(const config::AgentOptions& o) {
  // SOURCE reads back as DEBUG with positions shown: remembered as SOURCE,
  // so that the new output shows them too.
  const int level = log::GetOutput()->show_source() ? log::kSource : log::GetLevel();
  if (o.log_type == "file") {
    std::string path = o.log_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += fmt::format("{}_{}.log", config::kProgramName, o.host_id);
    logfile::Options lo;
    // Saturates instead of wrapping for absurd sizes.
    lo.MaxSize = o.log_max_size > INT64_MAX / 1000000 ? INT64_MAX : o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(std::clamp<int64_t>(o.log_max_backups, INT32_MIN, INT32_MAX));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    lo.DirMode = 0750;  // a missing log directory is made, as the lock's is
    auto w = logfile::Writer::New(path, lo);
    if (!w) log::Fatalln(w.error().message());
    log::SetOutput(std::make_shared<log::LineWriter>(std::move(*w), false));
  } else if (o.log_type == "stderr") {
    // Logging stays where it is.
  } else if (o.log_type == "syslog") {
    if (auto used = log::UseSyslog(fmt::format("{}_{}", config::kProgramName, o.host_id)); !used) {
      log::Fatalln(used.error().message());
    }
  } else {
    log::Fatalln("illegal value for --log-type:", o.log_type);
  }
  log::SetLevel(level);
  // logrotate's convention: SIGHUP after it moved the file away.
  SetReopenLog([] { log::GetOutput()->Reopen(); });
}

namespace {

void TakeLock(const config::AgentOptions& o, int original_stderr) {
  const char* supervisor = std::getenv("__HX_SUPERVISOR");
  if (supervisor && *supervisor) return;
  auto locked = LockProcess(o.lock_dir, LockName(config::kProgramName, o.host_id));
  if (locked) return;
  // Only another holder means another instance; a lock file that cannot be
  // made or opened is a set-up failure, as is a directory that cannot be made.
  if (IsHeldElsewhere(locked.error())) {
    ExitWithLine(original_stderr, "another instance appears to be running", 5);
  }
  log::Fatalf("error creating locking directory ({}): {}", o.lock_dir, locked.error());
}

// The configuration fetch, retried while the service cannot answer (see
// config_fetch.h). The signal handling is not installed yet, so a stop asked
// for meanwhile ends the process here, cleanly: nothing has started that
// needs an orderly shutdown.
FetchResult FetchConfigOrStop(const config::AgentOptions& o, api::Client& client) {
  EarlyStop early;
  backoff::Random random(backoff::Random::HostSeed(o.host_id));
  api::AgentsService agents(client);
  FetchResult fetched =
      FetchConfig([&] { return agents.GetConfig(o.host_id, config::kProgramName); }, RealClock(), random,
                  early.stop());
  if (const int signo = early.End(); signo != 0) {
    log::Println(config::kProgramName, "version", config::kProgramVersion, "exiting on", SignalName(signo),
                 "while waiting for the service API's configuration");
    std::fflush(nullptr);
    ::_exit(0);
  }
  return fetched;
}

void ReportConfiguration(config::Config& cfg, const config::AgentOptions& o, api::Client& client) {
  std::map<std::string, api::ConfigElem> elems;
  // Each value travels with its source, such as the "api" that configInit gives to fetched values,
  // and with its sensitivity flag.
  for (const auto& [name, c] : cfg.CurrentConfig()) elems[name] = api::ConfigElem{c.Value, c.Source, c.Sensitive};
  api::Reply r = api::AgentsService(client).ReportConfig(o.host_id, config::kProgramName, elems);
  if (!r.ok()) log::Warnf("can't report config to API: {}", r.error->message());
}

void SetUpSampling(config::AgentOptions& o, Settings& s) {
  // Sample-text whitelist: pieces separated by ", ".
  if (!o.sample_text_whitelist.empty()) {
    for (const auto& piece : Split(o.sample_text_whitelist, ", ")) {
      auto id = ParseQueryId(piece);
      if (!id) {
        log::Warnln("Ignoring sample-text-whitelist due to error:", id.error().message());
        break;
      }
      s.whitelist.Set(*id, true);
    }
  }
  NormalizeBinding(o);
  // The digest's settings.
  s.digester.SetMaxLength(o.max_digest_length);
  (void)s.digester.SetTagDelimiters(o.tag_delimiters.String());
  if (auto r = s.digester.SetColumnStripRegexp(o.strip_columns_regexp); !r) {
    log::Fatalf("Invalid strip-columns-regexp regexp {} : {}", gofmt::Quote(o.strip_columns_regexp),
                r.error().message());
  }
  const std::pair<const char*, const std::string*> per_verb[] = {
      {"insert", &o.strip_columns_regexp_insert},
      {"select", &o.strip_columns_regexp_select},
      {"update", &o.strip_columns_regexp_update}};
  for (const auto& [verb, pattern] : per_verb) {
    if (pattern->empty()) continue;
    const std::vector<std::string> verbs = {verb};
    if (auto r = s.digester.SetColumnStripRegexp(*pattern, verbs); !r) {
      log::Fatalf("Invalid strip-columns-regexp-{} regexp {} : {}", verb, gofmt::Quote(*pattern),
                  r.error().message());
    }
  }
  // Comment mode.
  if (!o.query_comment_pattern.empty()) {
    const digest::Digester* d = &s.digester;
    auto f = query::CommentFilter::New(o.query_comment_pattern, [d](std::string_view t) { return d->Comments(t); });
    if (!f) {
      log::Fatalf("Invalid query-comment-pattern regexp {} : {}", gofmt::Quote(o.query_comment_pattern),
                  f.error().message());
    }
    s.comments = *f;
  }
  // Sampling mode.
  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at",
                 RedactUrlPassword(o.security_gateway));
    secgw::SetBaseURI(o.security_gateway);
    s.gateway = std::make_unique<secgw::Client>("");
  }
  auto filter = query::PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!filter) log::Fatalln(filter.error().message());
  s.filter = *filter;
}

void TagHost(const config::AgentOptions& o, api::Client& client) {
  const auto& tags = o.host_tags.items();
  if (tags.empty()) return;
  static const re2::RE2 kTag("^[0-9A-Za-z#_,-]+$");
  // The whole list is checked before the request is made, so one bad tag ends the process with
  // nothing updated.
  for (const auto& t : tags) {
    if (!re2::RE2::FullMatch(t, kTag)) log::Fatalf("Invalid host-tags value {}", List(tags));
  }
  log::Println("Host tagged as:", List(tags));
  // The tags a and b give {"Tags":["a","b"]}.
  std::string json = "{\"Tags\":[";
  for (size_t i = 0; i < tags.size(); ++i) json += (i ? "," : "") + api::JsonString(tags[i]);
  json += "]}";
  api::Reply r = api::HostsService(client).ModifyProperties(o.host_id, json);
  // A reply without an error can still carry an HTTP status other than 200, so the status is
  // looked at separately.
  if (!r.ok()) {
    log::Warnln("can't update host-tags variable:", r.error->message());
  } else if (r.response && r.response->StatusCode != 200) {
    log::Warnln("can't update host-tags: http status code", r.response->StatusCode);
  } else {
    log::Println("updated host-tags with value:", List(tags));
  }
}

}  // namespace

void NormalizeBinding(config::AgentOptions& o) {
  if (o.binding.empty()) return;
  if (auto b = conn::ParseBindings(o.binding, false)) {
    if (!b->ns.empty()) log::Fatalln("invalid binding namespace", o.binding);
    o.binding = b->GetBinds();
  }
}

void ExpandCredentialsFile(config::AgentOptions& o) {
  ReplaceAll(o.credentials_file, "%h", std::to_string(o.host_id));
  ReplaceAll(o.credentials_file, "%t", kHostType);
}

conn::currentError AgentErrLogger(Clock& clock) {
  return conn::ErrLogger("", std::chrono::hours(1), false, clock);
}

Result<uint64_t> ParseQueryId(std::string_view piece) {
  // With the number parser's errors. It reads digits until a byte that is
  // none, so digits too many for 64 bits are out of range even when a bad
  // byte follows them.
  auto parse = [&](int base) -> Result<uint64_t> {
    uint64_t v = 0;
    const char* last = piece.data() + piece.size();
    const auto [end, ec] = std::from_chars(piece.data(), last, v, base);
    if (ec == std::errc() && end == last) return v;
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(Error(fmt::format("strconv.ParseUint: parsing {}: {}", gofmt::Quote(piece), why)));
  };
  if (piece.size() != 16) {
    if (auto v = parse(10); v && *v != 0) return *v;
  }
  return parse(16);
}

void configInit(config::Config& cfg, config::AgentOptions& o, Settings& s, StartupEnv& env) {
  // Options: parsed, printing ones answered.
  if (auto parsed = cfg.Parse(); !parsed) log::Fatalln(parsed.error().message());
  auto command = ParseCommand(cfg.Args());
  if (!command) log::Fatalln(command.error().message());
  if (o.help_secret) {
    cfg.Usage(true);
    std::_Exit(0);
  }
  if (o.license) {
    std::fputs((std::string(config::kLicenseText) + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (o.build_version) {
    std::fputs((env.build + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }
  log::SetLevel(static_cast<int>(o.log_level));
  if (o.host_id == 0) log::Fatalln("host-id flag required.");
  if (o.api_token.empty()) robust::Fatalln(3, "api-token flag required.");

  api::SetBaseURI(o.api_uri);
  s.client = std::make_unique<api::Client>(o.api_token);
  if (auto r = net::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !r) {
    // The parser's error quotes the text as given.
    std::string why = r.error().message();
    if (!o.proxy_uri.empty()) ReplaceAll(why, o.proxy_uri, RedactUrlPassword(o.proxy_uri));
    robust::Fatalln(4, "bad proxy:", why);
  }
  // A command uses the options as checked so far: no log file, no lock,
  // nothing written to the API.
  if (*command != Command::kRun) RunCommand(*command, cfg, o, s);
  if (o.fetch_config) {
    FetchResult fetched = FetchConfigOrStop(o, *s.client);
    if (fetched.outcome != FetchResult::Outcome::kFetched) {
      robust::Fatalln(7, "failed to get config from the API:", fetched.reply.error->message());
    }
    fetched.values.erase("dyn-sample-text");
    cfg.SetMultipleWithSource("api", fetched.values);
  }
  if (o.max_sample_length < 1 || o.max_sample_length > kMaxSampleLength) o.max_sample_length = kMaxSampleLength;
  if (o.max_important_sample_length < 1 || o.max_important_sample_length > kMaxSampleLength) {
    o.max_important_sample_length = kMaxSampleLength;
  }
  if (o.max_important_sample_length < o.max_sample_length) o.max_important_sample_length = o.max_sample_length;
  s.client->SetReadOnly(o.dry_run);
  // A heap profile may run the program again, with tcmalloc: before the log,
  // the lock and the tasks, which the new start-up sets up anew.
  PrepareProfiling(o.profiling);

  SetUpLogOutput(o);
  s.client->SetLogger(&kLogger);
  TakeLock(o, env.original_stderr);
  // The signal handling takes over before the first line: a stop requested
  // after it always gets the orderly shutdown, never the signal's default
  // death half-way through the start-up.
  api::Client* client = s.client.get();
  InstallStandardSignals(*client, o.host_id, config::kProgramName, config::kProgramVersion,
                         env.hook);
  std::vector<std::string> aggr_uris;
  for (const auto& uri : o.aggr_uri.items()) aggr_uris.push_back(RedactUrlPassword(uri));
  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}",
              config::kProgramName, config::kProgramVersion, o.host_id, o.binding, List(aggr_uris),
              RedactUrlPassword(o.api_uri));
  // Ignored, but most likely a misspelt option the operator meant to set.
  for (const auto& u : cfg.UnknownFileOptions()) {
    log::Warnf("configuration file {}: unknown option {} is ignored ({})", gofmt::Quote(u.File),
               gofmt::Quote(u.Name),
               u.Closest.empty() ? "no option has a similar name"
                                 : "did you mean " + gofmt::Quote(u.Closest) + "?");
  }
  if (o.dyn_sample_text) {
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  if (o.fetch_config) ReportConfiguration(cfg, o, *s.client);
  if (!o.profiling.empty()) {
    std::thread([client, host = o.host_id, request = o.profiling] {
      Error e = Profile(*client, host, config::kProgramName, request);
      log::Println(e.message().empty() ? "<nil>" : e.message());
    }).detach();
  }
  env.sender->Setup(config::kProgramName, config::kProgramVersion, env.build, *s.client);
  env.sender->Send(o.host_id);
  checkin::SendStartupEvent(*s.client, o.host_id, config::kProgramName, config::kProgramVersion);
  s.task_options = robust::TaskRunner::AgentOptions(o.robust_rate, o.robust_timeout);
  s.errors = AgentErrLogger();

  SetUpSampling(o, s);
  ExpandCredentialsFile(o);
  TagHost(o, *s.client);
  // Comment mode sends only comments: the texts themselves are off.
  if (s.comments) o.disable_sampling_text = true;
}

}  // namespace hx::agent

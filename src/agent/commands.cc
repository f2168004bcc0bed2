#include "agent/commands.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "aggregator/client.h"
#include "aggregator/select.h"
#include "api/records.h"
#include "api/services.h"
#include "conn/conn_log.h"
#include "conn/manager.h"
#include "core/strings.h"
#include "es/client.h"
#include "es/driver.h"
#include "es/node_stats.h"
#include "es/status.h"
#include "gofmt/gofmt.h"
#include "log/log.h"
#include "net/address.h"

namespace hx::agent {
namespace {

constexpr char kCommands[] = "the commands are \"check\", \"once\" and \"once json\"";
// How long the aggregator probe waits for a refusal.
constexpr Duration kListenerWait = std::chrono::milliseconds(250);

enum class Status { kOk, kWarn, kFail };

// The lines of a command's checks. `check` prints every line to standard
// output; `once` prints only a failure, to standard error, and ends there.
class Report {
 public:
  explicit Report(bool verbose) : verbose_(verbose) {}

  void Line(Status status, std::string_view check, std::string_view text) {
    if (status == Status::kFail) failed_ = true;
    const char* word = status == Status::kOk ? "ok" : status == Status::kWarn ? "warn" : "FAIL";
    const std::string line = fmt::format("{:<4} {}: {}\n", word, check, text);
    if (verbose_) {
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    } else if (status == Status::kFail) {
      std::fputs(line.c_str(), stderr);
      Exit(1);
    }
  }
  void Ok(std::string_view check, std::string_view text) { Line(Status::kOk, check, text); }
  void Warn(std::string_view check, std::string_view text) { Line(Status::kWarn, check, text); }
  void Fail(std::string_view check, std::string_view text) { Line(Status::kFail, check, text); }
  bool failed() const { return failed_; }

  [[noreturn]] static void Exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }

 private:
  bool verbose_;
  bool failed_ = false;
};

// The options some source gave, each with its source; secrets as "***".
void CheckOptions(Report& r, config::Config& cfg, const config::AgentOptions& o) {
  std::string given;
  for (const auto& [name, c] : cfg.CurrentConfig()) {
    if (c.Source.empty()) continue;
    const bool secret = (c.Sensitive || name.starts_with("secret-")) && !c.Value.empty();
    given += fmt::format("{}{}={} ({})", given.empty() ? "" : ", ", name, secret ? "***" : c.Value,
                         c.Source);
  }
  r.Ok("options", given.empty() ? "every option at its default" : given);
  for (const auto& u : cfg.UnknownFileOptions()) {
    r.Warn(
        "options",
        fmt::format(
            "{}: unknown option {} is ignored{}", u.File, gofmt::Quote(u.Name),
            u.Closest.empty() ? "" : fmt::format(" (did you mean {}?)", gofmt::Quote(u.Closest))));
  }
  if (o.log_type != "file" && o.log_type != "stderr" && o.log_type != "syslog") {
    r.Fail("options",
           fmt::format("illegal value for --log-type: {}; use file, stderr or syslog", o.log_type));
  }
}

// "writable", "missing, can be created", or why neither.
Result<std::string> DirectoryUsable(std::string path) {
  if (path.empty()) path = ".";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Error("exists and is not a directory"));
    if (::access(path.c_str(), W_OK | X_OK) != 0)
      return Fail(Error("not writable: " + ErrnoText(errno)));
    return std::string("writable");
  }
  if (errno != ENOENT) return Fail(Error(ErrnoText(errno)));
  // Missing: made with its parents, so the nearest existing one decides.
  std::string parent = path;
  for (;;) {
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error(parent + ": " + ErrnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error(parent + " is not a directory"));
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return Fail(Error("missing, and " + parent + " is not writable: " + ErrnoText(errno)));
    }
    return std::string("missing, can be created");
  }
}

void CheckDirectory(Report& r, std::string_view option, const std::string& path,
                    const char* unused) {
  if (unused) {
    r.Ok(option, fmt::format("{}: not used ({})", path, unused));
    return;
  }
  auto usable = DirectoryUsable(path);
  if (usable) {
    r.Ok(option, fmt::format("{}: {}", path, *usable));
  } else {
    r.Fail(option, fmt::format("{}: {}; make it a directory the agent's user can write, or set {}",
                               path, usable.error().message(), gofmt::Quote(option)));
  }
}

void CheckDirectories(Report& r, const config::AgentOptions& o) {
  const char* supervisor = std::getenv("__HX_SUPERVISOR");
  const std::string log_type = "log-type " + o.log_type;
  CheckDirectory(r, "log-dir", o.log_dir, o.log_type == "file" ? nullptr : log_type.c_str());
  CheckDirectory(r, "lock-dir", o.lock_dir,
                 supervisor && *supervisor ? "started by the supervisor" : nullptr);
  CheckDirectory(r, "run-dir", o.run_dir, nullptr);
}

// The configuration fetch of a normal start, its values applied. False
// when the fetch failed.
bool FetchConfig(Report& r, config::Config& cfg, const config::AgentOptions& o,
                 api::Client& client) {
  if (!o.fetch_config) {
    r.Ok("api", "not asked (fetch-config is off)");
    return true;
  }
  auto [values, reply] = api::AgentsService(client).GetConfig(o.host_id, config::kProgramName);
  if (!reply.ok()) {
    r.Fail("api",
           fmt::format("failed to get config from the API: {}; check \"api-uri\", \"api-token\", "
                       "\"host-id\" and the proxy",
                       reply.error->message()));
    return false;
  }
  values.erase("dyn-sample-text");
  cfg.SetMultipleWithSource("api", values);
  r.Ok("api", fmt::format("configuration fetched from {} ({} values)", RedactUrlPassword(o.api_uri),
                          values.size()));
  return true;
}

// Where the node's credentials come from, as the connection step finds
// them; none when it would find none and keep asking.
std::optional<conn::Creds> FindNodeCredentials(Report& r, const config::AgentOptions& o,
                                               api::Client& client) {
  const std::string defaults =
      fmt::format("the defaults ({}:{}, no user)", conn::Get(es::kDefaultParams, "host"),
                  conn::Get(es::kDefaultParams, "port"));
  if (!o.fetch_config) {
    r.Ok("credentials", defaults + ": fetch-config is off");
    return es::kDefaultParams;
  }
  auto api = conn::ServiceCredentialsApi(client);
  const conn::ManagerOptions mo{.host_id = o.host_id,
                                .fetch_config = true,
                                .credentials_file = o.credentials_file,
                                .bindings = o.binding};
  conn::CredentialsFound found = conn::FindCredentials(*api, mo, "es");
  if (!o.credentials_file.empty()) {
    if (found.error) {
      r.Fail("credentials",
             fmt::format("error reading from json credentials file {}: {}; write a JSON object "
                         "of texts there, or correct \"credentials-file\"",
                         gofmt::Quote(o.credentials_file), found.error->message()));
      return std::nullopt;
    }
  } else if (found.error) {
    if (!found.use_defaults) {
      r.Fail("credentials",
             fmt::format("{}; check \"api-uri\" and \"api-token\"", found.error->message()));
      return std::nullopt;
    }
    r.Warn("credentials", fmt::format("{}; {} are tried", found.error->message(), defaults));
    return es::kDefaultParams;
  }
  if (!found.creds) {
    r.Ok("credentials", "the API has none for this host: " + defaults + " are tried");
    return es::kDefaultParams;
  }
  conn::Creds& creds = *found.creds;
  const std::string source = conn::Get(creds, "source");
  const std::string where = o.credentials_file.empty()
                                ? fmt::format("from the API (type {})", gofmt::Quote(source))
                                : "from the credentials file " + o.credentials_file;
  r.Ok("credentials", where + ": " + conn::LoggingDSN(creds));
  if (source != "environment" && conn::Get(creds, "root") == "true") {
    r.Warn("credentials",
           "administrator credentials: a normal start stores them in the API as the monitoring "
           "user (not done here)");
  }
  return creds;
}

// The connection step's walk over the endpoint variations, one line each.
std::shared_ptr<es::NodeClient> ConnectToNode(Report& r, const conn::Creds& creds,
                                              const config::AgentOptions& o) {
  es::driver d;
  size_t tried = 0;
  d.on_tried = [&](size_t i, const conn::Creds& v, const Error* failure) {
    ++tried;
    const std::string what = fmt::format("variation {} {}{}", i, conn::LoggingDSN(v),
                                         conn::Get(v, "sslEnabled") == "true" ? " (https)" : "");
    if (failure) {
      r.Warn("node", what + ": " + failure->message());
    } else {
      r.Ok("node", what + ": connected");
    }
  };
  auto user = d.SetupUser(creds, o.binding);
  conn::Attempt attempt = d.TryConnecting(user ? *user : creds, o.binding);
  auto db = std::dynamic_pointer_cast<es::NodeClient>(attempt.connection);
  if (db) return db;
  if (tried == 0) {
    r.Fail("node",
           "no endpoint to try: the credentials name no host and port, and \"binding\" none");
  } else {
    r.Fail("node",
           fmt::format(
               "no variation connected ({} tried); check that the node runs and listens there, "
               "and its user and password",
               tried));
  }
  return nullptr;
}

struct Collected {
  Sample sample;
  size_t catalogue_points = 0;
  size_t given = 0;  // of the catalogue's points
  std::vector<std::string> absent_sections;
};

// One statistics read, as a tick of the statistics loop makes it.
std::optional<Collected> ReadStats(Report& r, es::NodeClient& db, uint64_t host) {
  net::Request request = db.NewRequest(es::kLocalNodeStatsPath, es::kMaxNodeStatsReply);
  auto answer = db.Do(request);
  if (!answer) {
    r.Fail("stats", fmt::format("getStatus failed: {}", answer.error().message()));
    return std::nullopt;
  }
  es::NodeStatsReader reader;
  auto stats = reader.Read(answer->body, host, Ts::Now(RealClock()));
  if (!stats) {
    r.Fail("stats", es::IsEmptyStats(stats.error())
                        ? std::string("empty stats: the reply names no node")
                        : "getStatus failed: " + stats.error().message());
    return std::nullopt;
  }
  Collected c{.sample = std::move(stats->sample)};
  std::set<std::string_view> names;
  for (const auto& section : es::NodeStatsCatalogue()) {
    bool present = false;
    for (const auto& group : section.groups) {
      for (const auto& field : group.fields) {
        if (!names.insert(field.name).second) continue;
        ++c.catalogue_points;
        const bool has = c.sample.Has(field.name);
        c.given += has;
        present = present || has;
      }
    }
    if (!present) c.absent_sections.push_back(section.key);
  }
  return c;
}

void CheckStats(Report& r, const Collected& c) {
  std::string text = fmt::format("{} of the catalogue's {} points", c.given, c.catalogue_points);
  if (!c.absent_sections.empty()) {
    text += "; sections absent: ";
    for (size_t i = 0; i < c.absent_sections.size(); ++i)
      text += (i ? ", " : "") + c.absent_sections[i];
  }
  if (c.given == 0) {
    r.Fail("stats", text + "; the node's statistics hold none of the agent's points");
  } else {
    r.Ok("stats", text);
  }
}

void CheckAggregator(Report& r, const config::AgentOptions& o) {
  auto uri =
      aggregator::ChooseAggregatorURI(o.aggr_uri.items(), aggregator::NewClient, RealClock());
  if (!uri) {
    r.Fail("aggregator", fmt::format("No valid aggregator URIs in {}; correct \"aggr-uri\"",
                                     RedactUrlPassword(o.aggr_uri.String())));
    return;
  }
  const std::string shown = RedactUrlPassword(*uri);
  if (auto heard = ProbeUdpListener(*uri, kListenerWait); !heard) {
    r.Fail(
        "aggregator",
        fmt::format("{} chosen: {}; start the aggregator (za-razororivo) or correct \"aggr-uri\"",
                    shown, heard.error().message()));
  } else {
    r.Ok("aggregator", shown + " chosen: no refusal of a probe datagram");
  }
}

[[noreturn]] void Check(config::Config& cfg, config::AgentOptions& o, Settings& s) {
  Report r(true);
  CheckOptions(r, cfg, o);
  CheckDirectories(r, o);
  if (FetchConfig(r, cfg, o, *s.client)) {
    NormalizeBinding(o);
    ExpandCredentialsFile(o);
    if (auto creds = FindNodeCredentials(r, o, *s.client)) {
      if (auto db = ConnectToNode(r, *creds, o)) {
        if (auto version = db->Version(nullptr)) {
          r.Ok("version", fmt::format("{} at {}", *version, db->base_url()));
        } else {
          r.Fail("version", version.error().message());
        }
        if (auto c = ReadStats(r, *db, o.host_id)) CheckStats(r, *c);
      }
    }
  }
  CheckAggregator(r, o);
  Report::Exit(r.failed() ? 1 : 0);
}

std::string Value(double v) { return std::isfinite(v) ? gofmt::FloatF(v) : "null"; }

[[noreturn]] void Once(config::Config& cfg, config::AgentOptions& o, Settings& s, bool json) {
  Report r(false);
  (void)FetchConfig(r, cfg, o, *s.client);
  NormalizeBinding(o);
  ExpandCredentialsFile(o);
  std::optional<conn::Creds> creds = FindNodeCredentials(r, o, *s.client);
  std::shared_ptr<es::NodeClient> db = ConnectToNode(r, *creds, o);
  std::optional<Collected> c = ReadStats(r, *db, o.host_id);
  const Sample::Points& points = c->sample.points();
  std::string out;
  if (json) {
    for (const auto& [name, p] : points) {
      out += fmt::format("{{\"name\":{},\"type\":\"{}\",\"value\":{}}}\n",
                         api::JsonString(name.view()), p.Type, Value(p.Value));
    }
  } else {
    size_t width = 4;
    for (const auto& [name, p] : points) width = std::max(width, name.view().size());
    out += fmt::format("{:<{}}  TYPE  VALUE\n", "NAME", width);
    for (const auto& [name, p] : points)
      out += fmt::format("{:<{}}  {:<4}  {}\n", name.view(), width, p.Type, Value(p.Value));
  }
  std::fputs(out.c_str(), stdout);
  Report::Exit(points.empty() ? 1 : 0);
}

}  // namespace

Result<Command> ParseCommand(const std::vector<std::string>& words) {
  if (words.empty()) return Command::kRun;
  if (words.size() == 1 && words[0] == "check") return Command::kCheck;
  if (words.size() == 1 && words[0] == "once") return Command::kOnce;
  if (words.size() == 2 && words[0] == "once" && words[1] == "json") return Command::kOnceJson;
  std::string given;
  for (const auto& w : words) given += (given.empty() ? "" : " ") + w;
  return Fail(Error(fmt::format("unknown command {}: {} (options go before the command)",
                                gofmt::Quote(given), kCommands)));
}

void RunCommand(Command command, config::Config& cfg, config::AgentOptions& o, Settings& s) {
  // Reads only: whatever would change something in the service is answered
  // without being sent.
  s.client->SetReadOnly(true);
  if (command == Command::kCheck) Check(cfg, o, s);
  Once(cfg, o, s, command == Command::kOnceJson);
}

Result<> ProbeUdpListener(const std::string& address, Duration wait) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Fail(Error("lookup " + address + ": " + gai_strerror(rc)));
  }
  // The address family the agent's client prefers.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  const int fd = ::socket(pick->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(res);
    return Fail(Error("socket: " + ErrnoText(err)));
  }
  const int connected = ::connect(fd, pick->ai_addr, pick->ai_addrlen);
  const int connect_errno = errno;
  ::freeaddrinfo(res);
  auto refused = [] { return Fail(Error("nothing listens there (connection refused)")); };
  Result<> out;
  if (connected != 0) {
    out = Fail(Error("connect: " + ErrnoText(connect_errno)));
  } else if (::send(fd, "", 0, MSG_NOSIGNAL) != 0) {
    out = errno == ECONNREFUSED ? refused() : Fail(Error("send: " + ErrnoText(errno)));
  } else {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (::poll(&p, 1, ms) > 0) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) out = refused();
    }
  }
  ::close(fd);
  return out;
}

}  // namespace hx::agent

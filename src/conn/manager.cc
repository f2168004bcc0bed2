#include "conn/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <simdjson.h>

#include "api/services.h"
#include "config/config.h"
#include "conn/conn_log.h"
#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/log.h"
#include "robust/robust.h"

namespace hx::conn {
namespace {

// Cleared by the first connection of the process, which alone sends an
// immediate check-in.
std::atomic<bool> g_first_connection{true};

// A credentials file is a small JSON object; anything larger is refused
// before it is read whole.
constexpr size_t kMaxCredentialsFile = size_t{1} << 20;

// Adapts the two service classes to the narrow interface the loop uses, so the loop can run
// against another implementation.
class ServiceApi final : public CredentialsApi {
 public:
  explicit ServiceApi(api::Client& client) : hosts_(client), asserts_(client) {}
  std::pair<Creds, api::Reply> GetCredentials(uint64_t host, const std::string& type) override {
    return hosts_.GetCredentials(host, type);
  }
  api::Reply SetCredentials(uint64_t host, const std::string& type, const Creds& creds) override {
    return hosts_.SetCredentials(host, type, creds);
  }
  api::Reply CreateAssert(const api::Assert& a) override { return asserts_.Create({a}); }

 private:
  api::HostsService hosts_;
  api::AssertsService asserts_;
};

// Header names in HTTP do not depend on case, hence the folded comparison. The first match wins,
// and a missing header gives an empty text.
std::string HeaderValue(const api::ApiResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.Header) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Result<std::string> ReadSmallFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past the limit. A file of exactly 1 MiB still
    // passes.
    if (data.size() + static_cast<size_t>(n) > kMaxCredentialsFile) {
      ::close(fd);
      return Fail(Error("file larger than 1 MiB"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The keys a credentials file may give; other keys are kept but no part of
// the agent reads them.
constexpr std::string_view kFileKeys[] = {"host", "port", "user", "pass", "db", "sslEnabled", "root"};

bool IsFileKey(std::string_view key) {
  return std::find(std::begin(kFileKeys), std::end(kFileKeys), key) != std::end(kFileKeys);
}

std::string_view KindName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY: return "an array";
    case simdjson::dom::element_type::OBJECT: return "an object";
    case simdjson::dom::element_type::BOOL: return "a boolean";
    case simdjson::dom::element_type::STRING: return "a text";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "a number";
  }
}

// What a value of the wrong kind is written as when given as a text; empty
// for a value that has no such form.
std::string AsText(simdjson::dom::element v) {
  int64_t i;
  uint64_t u;
  double d;
  bool b;
  if (v.get(i) == simdjson::SUCCESS) return std::to_string(i);
  if (v.get(u) == simdjson::SUCCESS) return std::to_string(u);
  if (v.get(d) == simdjson::SUCCESS) return gofmt::FloatV(d);
  if (v.get(b) == simdjson::SUCCESS) return b ? "true" : "false";
  return "";
}

// One JSON object of texts (null reads as the empty text), not empty. A
// value of another kind fails the file, naming each such key and the text
// it was likely meant as.
Result<Creds> ReadCredentialsFile(const std::string& path) {
  auto data = ReadSmallFile(path);
  if (!data) return Fail(data.error());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(*data)).get(doc)) {
    return Fail(Error(std::string("json: ") + simdjson::error_message(err)));
  }
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) {
    return Fail(Error(fmt::format("the file must hold one JSON object of texts, not {}",
                                  KindName(doc.type()))));
  }
  Creds creds;
  std::vector<std::string> wrong;
  for (auto field : obj) {
    std::string_view text;
    if (field.value.get(text) == simdjson::SUCCESS || field.value.is_null()) {
      creds.insert_or_assign(std::string(field.key), std::string(text));
      continue;
    }
    const std::string meant = AsText(field.value);
    wrong.push_back(fmt::format("{} must be a text{}, not {}", gofmt::Quote(field.key),
                                meant.empty() ? "" : " (" + gofmt::Quote(meant) + ")",
                                KindName(field.value.type())));
  }
  if (!wrong.empty()) return Fail(Error(fmt::format("{}", fmt::join(wrong, "; "))));
  if (creds.empty()) return Fail(Error("empty"));
  return creds;
}

// The line naming a key of a credentials file that no part of the agent reads.
std::string UnknownKeyLine(const std::string& path, const std::string& key) {
  std::vector<std::string> known(std::begin(kFileKeys), std::end(kFileKeys));
  const std::string closest = config::ClosestName(key, known);
  return fmt::format("credentials file {}: key {} is not known and is ignored ({})",
                     gofmt::Quote(path), gofmt::Quote(key),
                     closest.empty() ? "the keys are " + fmt::format("{}", fmt::join(known, ", "))
                                     : "did you mean " + gofmt::Quote(closest) + "?");
}

// Why a credentials file's credentials did not connect. The file replaces
// the defaults, and with it only its own user and password are tried: what it
// leaves out is named, since without it nothing (or not the node) is tried.
// Without this line only the service's assert would tell.
std::string UnusableFileLine(const std::string& path, const Creds& creds, const std::string& err) {
  std::vector<std::string> gaps;
  for (const char* key : {"host", "port"}) {
    if (Get(creds, key).empty()) gaps.push_back(fmt::format("no \"{}\"", key));
  }
  if (Get(creds, "user").empty() && Get(creds, "pass").empty()) {
    gaps.push_back("neither \"user\" nor \"pass\"");
  }
  std::string line = fmt::format("credentials file {}: no usable user: ", gofmt::Quote(path));
  if (!gaps.empty()) line += fmt::format("it gives {}; ", fmt::join(gaps, " and "));
  const std::string& user = Get(creds, "user");
  line += user.empty() ? "connecting failed: " : "connecting as " + gofmt::Quote(user) + " failed: ";
  return line + err;
}

// Reports the connection state to the service. A failure to send is logged only for a failed
// state; either way the caller carries on.
void SendAssert(ManagerEnv& env, uint64_t host, bool passed, const std::string& message) {
  api::Assert a;
  a.Host = host;
  a.CheckTs = Ts::Now(*env.clock).value;
  a.Condition = "agent.db.connection";
  a.Severity = "warn";
  a.Passed = passed;
  a.Message = message;
  api::Reply r = env.api->CreateAssert(a);
  if (!r.ok() && !passed) log::Warnln("error sending connection assert:", r.error->message());
}

// Exits the check-in on every way out, then sends the process's first
// connection straight away.
class Finish {
 public:
  Finish(checkin::State state, ManagerEnv& env) : state_(std::move(state)), env_(env) {}
  ~Finish() {
    // An exception leaving a destructor would end the process, so a failure to record the exit is
    // only logged.
    try {
      state_.Exit(std::uncaught_exceptions() > 0);
    } catch (const std::exception& e) {
      log::Warnln("connectToDB: recording the exit failed:", e.what());
    }
    // The order matters: connected is tested first, so a cancelled run leaves the flag for a later
    // one, and exchange lets just one caller see true.
    if (connected && g_first_connection.exchange(false) && env_.start_immediate_checkin) {
      env_.start_immediate_checkin();
    }
  }
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

  bool connected = false;

 private:
  checkin::State state_;
  ManagerEnv& env_;
};

}  // namespace

std::unique_ptr<CredentialsApi> ServiceCredentialsApi(api::Client& client) {
  return std::make_unique<ServiceApi>(client);
}

void ResetFirstConnectionForTesting() { g_first_connection.store(true); }

CredentialsFound FindCredentials(CredentialsApi& api, const ManagerOptions& options,
                                 const std::string& type) {
  CredentialsFound out;
  if (!options.credentials_file.empty()) {
    auto creds = ReadCredentialsFile(options.credentials_file);
    if (!creds) {
      out.error = creds.error();
      return out;
    }
    (*creds)["source"] = "file";
    out.creds = std::move(*creds);
    return out;
  }
  auto [creds, reply] = api.GetCredentials(options.host_id, type);
  if (reply.ok()) {
    if (!creds.empty()) {
      creds["source"] = reply.response ? HeaderValue(*reply.response, kCredentialTypeHeader) : "";
      creds["source_db"] = Get(creds, "db");
      out.creds = std::move(creds);
    }
    return out;
  }
  if (reply.response) {
    const int status = reply.response->StatusCode;
    out.use_defaults = status == 404 || status == 200;
    out.error =
        Error(fmt::format("HTTP {} can't get credentials: {}", status, reply.error->message()));
  } else {
    out.error = *reply.error;
  }
  return out;
}

std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults, OneShot& cancel,
                                     const ManagerOptions& options, ManagerEnv& env) {
  // The cancel is the agent's stop: a call it gives up is no failure.
  api::CancelScope cancel_api_calls(&cancel, api::CancelScope::Cancel::kQuiet);
  checkin::State state = env.checkins->Start("connectToDB");
  Finish finish(state, env);
  currentError throttle = ErrLogger("ConnectToDB:", std::chrono::minutes(10), true, *env.clock);
  const std::string type = connector.HostType();
  std::unique_ptr<backoff::Random> own_random;
  backoff::Random* random = env.random;
  if (random == nullptr) {
    own_random = std::make_unique<backoff::Random>(backoff::Random::HostSeed(options.host_id));
    random = own_random.get();
  }
  int attempt = -1;
  std::optional<Creds> fetched;
  std::vector<std::string> unknown_named;  // keys of the credentials file already warned of

  for (;;) {
    if (cancel.Raised()) return std::nullopt;
    if (attempt >= 0) {
      state.Unfinished("");
      if (env.db_feature) {
        env.db_feature->SetStateExtra(features::ServiceState::kSetupRequired,
                                      features::ServiceStateSeverity::kError,
                                      "Can't connect to DB; check credentials");
      }
    }

    if (options.fetch_config) {
      fetched.reset();
      bool answered = false;  // a 404 or 200 came back: use the defaults
      while (!answered) {
        const Duration delay =
            attempt < 0 ? Duration(0) : backoff::Jitter(*random, kBackoff[std::min(attempt, 3)]);
        if (cancel.WaitFor(*env.clock, delay)) return std::nullopt;
        ++attempt;
        CredentialsFound found = FindCredentials(*env.api, options, type);
        if (cancel.Raised()) return std::nullopt;
        if (!found.error) {
          fetched = std::move(found.creds);
          if (fetched && !options.credentials_file.empty()) {
            for (const auto& [key, value] : *fetched) {
              if (key == "source" || IsFileKey(key)) continue;
              if (std::find(unknown_named.begin(), unknown_named.end(), key) != unknown_named.end()) {
                continue;
              }
              unknown_named.push_back(key);
              log::Warnln(UnknownKeyLine(options.credentials_file, key));
            }
          }
          break;
        }
        if (options.credentials_file.empty()) {
          answered = found.use_defaults;
          throttle.Update(*found.error);
        } else {
          log::Warnf("error reading from json credentials file {}: {}",
                     gofmt::Quote(options.credentials_file), found.error->message());
        }
      }
    }

    Creds creds = fetched ? *fetched : defaults;
    if (Get(creds, "source") != "environment" && Get(creds, "root") == "true") {
      auto user = connector.SetupUser(creds, options.bindings);
      if (cancel.Raised()) return std::nullopt;
      if (!user) {
        log::Warnln(user.error().message());
        SendAssert(env, options.host_id, false,
                   "Could not setup monitoring-user using provided root credentials: " +
                       user.error().message());
        continue;
      }
      creds = std::move(*user);
      api::Reply stored = env.api->SetCredentials(options.host_id, type, creds);
      if (cancel.Raised()) return std::nullopt;
      const int status = stored.response ? stored.response->StatusCode : 0;
      if (!stored.ok() || (stored.response && status != 200)) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}", status,
                   stored.error ? stored.error->message() : "%!s(<nil>)");
        continue;
      }
    }

    if (cancel.Raised()) return std::nullopt;
    Attempt tried = connector.TryConnecting(creds, options.bindings);
    // A connection made while the stop came is not used: using it would
    // take further calls.
    if (cancel.Raised()) return std::nullopt;
    if (tried.connection) {
      state.Ok();
      finish.connected = true;
      if (env.db_feature) env.db_feature->SetState(features::ServiceState::kOk);
      SendAssert(env, options.host_id, true, "Connected to the database successfully.");
      return Connected{std::move(tried.connection), tried.creds.value_or(creds)};
    }
    const std::string err = tried.first_error ? tried.first_error->message() : "EOF";
    if (!options.fetch_config) {
      const std::string text = fmt::format("cannot connect to db @ {{{}}} + {{{}}} : {}",
                                           LoggingDSN(creds), options.bindings, err);
      if (!env.fatal) robust::FatalExit(2, text, std::source_location::current());
      env.fatal(2, text);
      return std::nullopt;  // only a test's replacement returns
    }
    if (fetched && !options.credentials_file.empty()) {
      throttle.Update(Error(UnusableFileLine(options.credentials_file, *fetched, err)));
    }
    const bool from_environment = fetched && Get(*fetched, "source") == "environment";
    const uint32_t uptime = env.uptime ? env.uptime() : 0;
    if (uptime <= kAssertGraceSeconds && (!fetched || from_environment)) continue;
    SendAssert(env, options.host_id, false,
               fetched ? fmt::format("Could not connect to database using provided {} credentials: {}",
                                     Get(*fetched, "source"), err)
                       : "Did not find any credentials for connecting to the database.");
  }
}

}  // namespace hx::conn

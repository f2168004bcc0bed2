// The database-independent connection loop: finds credentials (service API,
// credentials file, or the driver's defaults), turns administrator
// credentials into a monitoring user, asks the driver to connect, and retries
// with a growing delay until a connection works or the caller gives up. It
// keeps the "connectToDB" check-in, the "DB Connection" feature and the
// service's connection assert up to date on the way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "api/records.h"
#include "checkin/checkin.h"
#include "conn/variations.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/one_shot.h"
#include "features/features.h"

namespace hx::conn {

// An open connection to the monitored database, as a driver makes it.
class Connection {
 public:
  virtual ~Connection() = default;
};

// What TryConnecting gives.
struct Attempt {
  // The connection that worked, or null.
  std::shared_ptr<Connection> connection;
  // The outcome of the first variation tried (none when it worked), or "EOF"
  // when the list had no first variation. May be set when a later one worked.
  std::optional<Error> first_error;
  // The variation that worked.
  std::optional<Creds> creds;
};

// A database driver.
class Connector {
 public:
  virtual ~Connector() = default;
  // The host type the service stores credentials under ("es").
  virtual std::string HostType() = 0;
  // The credentials to use instead of administrator ones.
  virtual Result<Creds> SetupUser(const Creds& creds, std::string_view bindings) = 0;
  // Tries the variations of `creds`, best first.
  virtual Attempt TryConnecting(const Creds& creds, std::string_view bindings) = 0;
};

// The response header that names where the API's credentials came from.
inline constexpr char kCredentialTypeHeader[] = "X-Hx-Meta-Credential-Type";
// The mean waits before the second, third, ... fetch; the last one repeats.
// Each wait is drawn in [0.8, 1.2] of its mean, so that the agents of a
// fleet that failed together (an outage of the service) do not ask again
// together.
inline constexpr std::array<Duration, 4> kBackoff = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                     std::chrono::seconds(30), std::chrono::seconds(61)};
// A failing connection with no credentials found is not asserted before this.
inline constexpr uint32_t kAssertGraceSeconds = 300;

// What the loop asks of the service API.
class CredentialsApi {
 public:
  virtual ~CredentialsApi() = default;
  virtual std::pair<Creds, api::Reply> GetCredentials(uint64_t host, const std::string& type) = 0;
  virtual api::Reply SetCredentials(uint64_t host, const std::string& type, const Creds& creds) = 0;
  virtual api::Reply CreateAssert(const api::Assert& a) = 0;
};

// The service API behind `client`, which must outlive it.
std::unique_ptr<CredentialsApi> ServiceCredentialsApi(api::Client& client);

struct ManagerOptions {
  uint64_t host_id = 0;
  bool fetch_config = true;      // "fetch-config"
  std::string credentials_file;  // "credentials-file", placeholders replaced
  std::string bindings;          // "binding", normalised
};

// What the loop reports to and reads from; everything must outlive the call.
struct ManagerEnv {
  CredentialsApi* api = nullptr;
  checkin::Table* checkins = nullptr;
  features::Feature* db_feature = nullptr;  // "DB Connection"; may be null
  std::function<uint32_t()> uptime;         // seconds since start
  // Starts one check-in at once, on a task of its own that never throws.
  std::function<void()> start_immediate_checkin;
  Clock* clock = &RealClock();
  // Draws the waits between fetches; null: a stream of the call's own,
  // seeded for the host and this start.
  backoff::Random* random = nullptr;
  // Ends the process when connecting fails with fetch-config off (tests
  // replace it; it must not return).
  std::function<void(int code, const std::string& text)> fatal;
};

// One look for the node's credentials: in the credentials file when one is
// named, else in the service API.
struct CredentialsFound {
  std::optional<Creds> creds;  // with "source" set; none when the API had none
  std::optional<Error> error;  // the look failed
  // Failed, but the API answered (404, or 200 with an unreadable body): the
  // defaults are used at once rather than asking again.
  bool use_defaults = false;
};
CredentialsFound FindCredentials(CredentialsApi& api, const ManagerOptions& options,
                                 const std::string& type);

struct Connected {
  std::shared_ptr<Connection> connection;
  Creds creds;  // the variation that worked
};

// Retries until `connector` connects (the connection and its credentials) or
// `cancel` is raised (nothing). Never gives an error: with fetch-config off a
// failed connection ends the process with status 2. API calls made here are
// given up when `cancel` is raised. `cancel` means a stop: whatever a step
// under way then gives is no failure to report, nothing further is sent to
// the service or the database, and a connection made meanwhile is not used.
std::optional<Connected> ConnectToDB(Connector& connector, const Creds& defaults, OneShot& cancel,
                                     const ManagerOptions& options, ManagerEnv& env);

// For tests: sets the process-wide "first connection not yet made" flag again.
void ResetFirstConnectionForTesting();

}  // namespace hx::conn

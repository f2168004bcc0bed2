// Where the parameter-store client gets its region, credentials and endpoint,
// in the order the cloud's own tools look:
//
//   region       AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the
//                shared config file, the instance metadata service
//   credentials  AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN),
//                the profile in the shared credentials file, then in the
//                shared config file, the instance metadata service (the host's
//                role; these expire and are fetched again)
//   endpoint     AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else
//                https://ssm.<region>.amazonaws.com/
//   CA roots     the file AWS_CA_BUNDLE names, else the system's
//
// The profile is AWS_PROFILE, else "default". The shared config file is
// AWS_CONFIG_FILE, else ~/.aws/config, where a profile other than the default
// is the section "[profile NAME]"; the shared credentials file is
// AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials, with sections
// "[NAME]". A missing file is as good as an empty one, but a profile named by
// AWS_PROFILE must exist in one of them once they are consulted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "core/error.h"

namespace hx::aws {

struct Settings {
  std::string region;
  // The URL requests are posted to.
  std::string endpoint;
  Credentials credentials;
  // Fetches the credentials again when they expire; empty when they do not.
  std::function<Result<Credentials>()> refresh;
  // CA certificates (PEM text) to trust instead of the system's; empty for
  // the system's. Discovery reads them from the file AWS_CA_BUNDLE names.
  std::string ca_pem;
  // Reads the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, also in
  // lower case) for the store's requests; empty: this process's environment.
  // Discovery reads them from the environment it was given.
  std::function<std::string(std::string_view)> getenv;
};

// Fails when no region or no credentials are found, naming where it looked
// (never what it found).
Result<Settings> DiscoverSettings(const Environment& env);

}  // namespace hx::aws

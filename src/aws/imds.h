// The instance metadata service of a cloud host, session-token flavour: the
// last place the client looks for its region and credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/environment.h"
#include "core/error.h"
#include "net/http.h"

namespace hx::aws {

// Not safe for concurrent use: callers take turns (the parameter-store
// client renews credentials under its own lock).
class Imds {
 public:
  // `endpoint` like "http://169.254.169.254", without a trailing path.
  explicit Imds(std::string endpoint);

  // The service as the environment configures it: AWS_EC2_METADATA_DISABLED
  // ("true") turns it off (an error), AWS_EC2_METADATA_SERVICE_ENDPOINT moves
  // it, AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=IPv6 picks its IPv6 address.
  static Result<std::shared_ptr<Imds>> FromEnvironment(const Environment& env);

  const std::string& endpoint() const { return endpoint_; }

  // The host's region.
  Result<std::string> Region();
  // Temporary credentials of the host's role (the first one listed).
  Result<Credentials> RoleCredentials();

 private:
  Result<std::string> Get(const std::string& path);
  Result<std::string> FetchToken();

  std::string endpoint_;
  // Its own transport: a link-local service is reached directly, never
  // through a proxy, with short time-outs (see imds.cc).
  net::Transport transport_;
  // The session token of earlier requests; fetched again when refused.
  std::string token_;
};

}  // namespace hx::aws

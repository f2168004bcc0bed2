// Credentials that sign requests to the cloud services.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"

namespace hx::aws {

struct Credentials {
  std::string AccessKeyId;
  // Secret: never written into an error text or a log line.
  std::string SecretAccessKey;
  // Temporary credentials only; secret like the key.
  std::string SessionToken;
  // When temporary credentials stop working; unset for long-term keys.
  std::optional<WallTime> Expires;
};

}  // namespace hx::aws

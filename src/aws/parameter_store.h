// Reading option values from a cloud parameter store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace hx::aws {

struct Parameter {
  std::string Name;
  std::string Value;
};

// The one read the option registry needs from a parameter store.
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // Every parameter directly under `path` (not recursive), values decrypted,
  // all pages read in the store's order. Any failing request fails the read.
  virtual Result<std::vector<Parameter>> GetParametersByPath(const std::string& path) = 0;
};

}  // namespace hx::aws

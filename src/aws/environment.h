// The process settings the parameter-store client reads: environment
// variables and the home directory. Passed in, so tests never see the real
// ones.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace hx::aws {

struct Environment {
  std::map<std::string, std::string, std::less<>> vars;
  // Where ~/.aws lives.
  std::string home;

  // The variable's value; an unset and an empty variable both give "".
  std::string Get(std::string_view name) const;

  // This process's environment; the home directory from HOME, else from the
  // password database.
  static Environment FromProcess();
};

}  // namespace hx::aws

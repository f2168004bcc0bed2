/*
 * Looks up variables in a given Environment and builds one from the running process.
 */
#include "aws/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace hx::aws {

std::string Environment::Get(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

Environment Environment::FromProcess() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first "=", so "A=b=c" gives A the value "b=c".
    env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env.home = env.Get("HOME");
  if (env.home.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The entry's strings live in `buf`, so the directory is copied before it goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) {
      env.home = pw.pw_dir;
    }
  }
  return env;
}

}  // namespace hx::aws

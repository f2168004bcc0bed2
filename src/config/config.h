// The option registry: named options bound to the program's variables, read
// from the command line, the environment, JSON configuration files and a
// parameter store, each value remembering its source.
//
// Precedence, strongest first: command line, environment, configuration files
// in the order listed, parameter-store prefixes in the order listed, values
// the program pushes in afterwards (SetMultipleWithSource), defaults.
//
// Used from the start-up flow only, before other tasks exist: no locks.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aws/parameter_store.h"
#include "config/value.h"
#include "core/error.h"

namespace hx::config {

// Source labels.
inline constexpr char kCmdline[] = "cmdline";
inline constexpr char kArgs[] = "args";
inline constexpr char kEnviron[] = "environ";
inline constexpr char kCfgfile[] = "cfgfile";
inline constexpr char kAwsps[] = "awsps";

// An option's value as it may be shown or reported: the password of a
// URL-valued option's URLs is "***" (see Config::SetUrlValued).
struct CurrentOption {
  std::string Value;
  std::string Source;  // empty for a default
  bool Sensitive = false;
  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// A member of a configuration file that names no registered option: its value
// is ignored.
struct UnknownFileOption {
  std::string File;
  std::string Name;
  std::string Closest;  // the registered name it is likely a typo of, or empty
  friend bool operator==(const UnknownFileOption&, const UnknownFileOption&) = default;
};

// The registered name closest to `name` by edit distance, when close enough
// to be a plausible typo of it; empty otherwise.
std::string ClosestName(std::string_view name, const std::vector<std::string>& known);

class Config {
 public:
  // How the registry reaches the world; tests replace these.
  struct Io {
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(int)> exit;              // must not return
    std::vector<std::string> environ;           // "KEY=value" entries
    std::vector<std::string> argv;              // the command line without the program name
    std::function<Result<std::unique_ptr<aws::ParameterStore>>()> new_parameter_store;
  };
  // The process's own standard output, exit, environment and command line; no
  // parameter store unless `new_parameter_store` is set.
  static Io ProcessIo(int argc, char** argv);

  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated; also the option "config-file"
  std::string EnvPrefix;             // must not contain "="
  std::string ParameterStorePrefix;  // comma-separated; also "parameter-store-prefix"

  explicit Config(Io io);

  // Creates the option parser with the built-in options on the first call;
  // starts an empty source map on every call.
  void Init();

  // Registers an option bound to `variable`; its current value is the default.
  void Add(bool* variable, std::string name, std::string usage);
  void Add(int64_t* variable, std::string name, std::string usage);
  // An integer option that also takes `value_names[i]`, in any letter case,
  // for the value i (the log level's names).
  void Add(int64_t* variable, std::string name, std::string usage,
           std::vector<std::string> value_names);
  void Add(uint64_t* variable, std::string name, std::string usage);
  void Add(double* variable, std::string name, std::string usage);
  void Add(Duration* variable, std::string name, std::string usage);
  void Add(std::string* variable, std::string name, std::string usage);
  // A value with its own text forms (StringSlice, Delimiters, ...).
  void Add(Value* variable, std::string name, std::string usage);

  void Hide(std::initializer_list<std::string_view> names);
  void SetSensitive(std::initializer_list<std::string_view> names);
  // Options whose value is a URL (or, for a list option, whose items are):
  // wherever the registry shows a value (usage texts, the current options,
  // its error texts) the URL's password is "***". The bound variable keeps
  // the value as given.
  void SetUrlValued(std::initializer_list<std::string_view> names);

  // Reads every source. Without `args` it parses the process's command line
  // under "cmdline", else `args` under "args". Prints and exits (code 0) for
  // "version", "help" and "help-json".
  Result<> Parse(std::optional<std::vector<std::string>> args = std::nullopt);

  // The option values in environment entries "<EnvPrefix>_NAME=value": names
  // lower-cased with "_" turned to "-"; later entries win.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Sets each registered option named in `values` that no source has set yet,
  // recording `label`. Errors are ignored.
  void SetMultipleWithSource(const std::string& label,
                             const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  // The usage text and the JSON description, to standard output.
  void Usage(bool all);
  void UsageJSON(bool all, bool indent);
  std::string UsageText(bool all);
  std::string UsageJSONText(bool all, bool indent);

  // The source recorded for an option, or empty.
  std::string Source(const std::string& name) const;

  // The unknown names met in configuration files by the last Parse, once
  // each per file, in the order the files were read and by name within one.
  const std::vector<UnknownFileOption>& UnknownFileOptions() const { return unknown_; }

  // The arguments the last Parse left after the options (from the first one
  // that does not begin with "-", a lone "-", or what follows "--").
  const std::vector<std::string>& Args() const { return args_; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string default_text;
    std::unique_ptr<Value> value;
    bool set = false;
  };
  // How a source's values meet values already set.
  enum class Mode { kKeepSet, kOverwrite };

  void Register(std::unique_ptr<Value> value, std::string name, std::string usage);
  Option* Find(std::string_view name);
  // The options given, the ones given the empty text left out.
  Result<std::vector<std::string>> ParseArgs(const std::vector<std::string>& args);
  Result<> SetByName(std::string_view name, std::string_view text, Mode mode,
                     const std::string& label);
  Result<> Apply(const std::map<std::string, std::string>& values, Mode mode,
                 const std::string& label);
  Result<> ReadFiles(Mode mode);
  Result<> ReadFile(const std::string& path, Mode mode);
  Result<std::map<std::string, std::string>> ReadParameterStore();
  std::vector<const Option*> Listed(bool all) const;
  // `text`, a value of `o`, as it may be shown.
  std::string Shown(const Option& o, std::string_view text) const;
  [[noreturn]] void Exit(int code);

  Io io_;
  bool initialized_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::set<std::string, std::less<>> url_valued_;
  std::map<std::string, std::string> sources_;
  std::vector<UnknownFileOption> unknown_;
  std::vector<std::string> args_;  // left after the options
  std::unique_ptr<aws::ParameterStore> store_;
  // Storage of the built-in options.
  bool version_ = false, help_ = false, help_json_ = false;
  std::deque<std::unique_ptr<Value>> owned_;
};

}  // namespace hx::config

#include "config/config.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "gofmt/parse.h"

extern char** environ;

namespace hx::config {
namespace {

// A JSON value in the form a configuration-file member takes as option text:
// texts unchanged, numbers as 64-bit floats in their shortest form, lists
// between square brackets, objects as sorted "map[k:v ...]", null "<nil>".
Result<std::string> JsonText(simdjson::ondemand::value v) {
  using simdjson::ondemand::json_type;
  json_type t;
  if (auto e = v.type().get(t)) return Fail(simdjson::error_message(e));
  switch (t) {
    case json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Fail(simdjson::error_message(e));
      return std::string(s);
    }
    case json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return Fail(simdjson::error_message(e));
      return std::string(b ? "true" : "false");
    }
    case json_type::number: {
      // The token itself, read as a float: keeps "-0" and rounds big integers.
      std::string token(v.raw_json_token());
      while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                                token.back() == '\t' || token.back() == '\r')) {
        token.pop_back();
      }
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(token.c_str(), &end);
      return gofmt::FloatV(d);
    }
    case json_type::null: {
      (void)v.is_null();
      return std::string("<nil>");
    }
    case json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return Fail(simdjson::error_message(e));
      std::string out = "[";
      bool first = true;
      for (auto item : a) {
        simdjson::ondemand::value iv;
        if (auto e = item.get(iv)) return Fail(simdjson::error_message(e));
        auto text = JsonText(iv);
        if (!text) return text;
        if (!first) out += ' ';
        first = false;
        out += *text;
      }
      return out + "]";
    }
    case json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return Fail(simdjson::error_message(e));
      std::map<std::string, std::string> members;
      for (auto field : o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return Fail(simdjson::error_message(e));
        std::string k(key);
        auto text = JsonText(field.value());
        if (!text) return text;
        members[k] = *text;
      }
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
  }
  return Fail("unknown JSON value");
}

// A configuration file's members as option texts; later duplicates win.
Result<std::map<std::string, std::string>> DecodeObject(const std::string& content) {
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
  simdjson::padded_string padded(content);
  // The whole document is checked first (trailing garbage included); the
  // members are then read token by token to keep each number's exact text.
  simdjson::dom::parser checker;
  simdjson::dom::element root;
  if (auto e = checker.parse(padded).get(root)) return Fail(simdjson::error_message(e));
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return Fail(simdjson::error_message(e));
  simdjson::ondemand::json_type t;
  if (auto e = doc.type().get(t)) return Fail(simdjson::error_message(e));
  if (t != simdjson::ondemand::json_type::object) {
    return Fail("json: cannot unmarshal a non-object into the configuration");
  }
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return Fail(simdjson::error_message(e));
  std::map<std::string, std::string> out;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Fail(simdjson::error_message(e));
    std::string k(key);
    simdjson::ondemand::value v;
    if (auto e = field.value().get(v)) return Fail(simdjson::error_message(e));
    auto text = JsonText(v);
    if (!text) return Fail(text.error());
    out[k] = *text;
  }
  return out;
}

// `text` with the password of its URL shown as "***"; for a list, of each
// item's URL, so that one item's password cannot hide the next one's.
std::string HideUrlPasswords(std::string_view text, bool list) {
  if (!list) return RedactUrlPassword(text);
  std::string out;
  bool first = true;
  for (std::string_view item : Split(text, ',')) {
    if (!first) out += ',';
    first = false;
    out += RedactUrlPassword(item);
  }
  return out;
}

// A value an option refused, for an error text: any URL password in it is
// hidden, whatever the option.
std::string Refused(const Value& v, std::string_view text) {
  return gofmt::Quote(HideUrlPasswords(text, v.IsList()));
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestName(std::string_view name, const std::vector<std::string>& known) {
  // A third of the name may be wrong, and always one or two characters; a
  // candidate that would be rewritten whole is no typo of it.
  const size_t limit = std::max<size_t>(name.size() <= 4 ? 1 : 2, name.size() / 3);
  std::string best;
  size_t best_distance = limit + 1;
  for (const std::string& k : known) {
    size_t d = EditDistance(name, k);
    if (d >= std::max(name.size(), k.size())) continue;
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

Config::Io Config::ProcessIo(int argc, char** argv) {
  Io io;
  io.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  io.exit = [](int code) {
    std::fflush(stdout);
    std::_Exit(code);
  };
  for (char** e = environ; e && *e; ++e) io.environ.emplace_back(*e);
  for (int i = 1; i < argc; ++i) io.argv.emplace_back(argv[i]);
  return io;
}

Config::Config(Io io) : io_(std::move(io)) {}

void Config::Exit(int code) {
  io_.exit(code);
  std::_Exit(code);  // an exit function that returned
}

void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&help_, "help", "Show this usage message");
    Add(&help_, "h", "Show this usage message");
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    Hide({"h"});
    sensitive_.clear();
    url_valued_.clear();
  }
  sources_.clear();
}

void Config::Register(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (options_.contains(name)) throw Panic(Name + " flag redefined: " + name);
  std::string def = value->String();
  Option o{name, std::move(usage), std::move(def), std::move(value), false};
  options_.emplace(std::move(name), std::move(o));
}

void Config::Add(bool* v, std::string n, std::string u) {
  Register(std::make_unique<BoolValue>(v), std::move(n), std::move(u));
}
void Config::Add(int64_t* v, std::string n, std::string u) {
  Register(std::make_unique<IntValue>(v), std::move(n), std::move(u));
}
void Config::Add(int64_t* v, std::string n, std::string u, std::vector<std::string> names) {
  Register(std::make_unique<IntValue>(v, std::move(names)), std::move(n), std::move(u));
}
void Config::Add(uint64_t* v, std::string n, std::string u) {
  Register(std::make_unique<Uint64Value>(v), std::move(n), std::move(u));
}
void Config::Add(double* v, std::string n, std::string u) {
  Register(std::make_unique<FloatValue>(v), std::move(n), std::move(u));
}
void Config::Add(Duration* v, std::string n, std::string u) {
  Register(std::make_unique<DurationValue>(v), std::move(n), std::move(u));
}
void Config::Add(std::string* v, std::string n, std::string u) {
  Register(std::make_unique<StringValue>(v), std::move(n), std::move(u));
}

void Config::Add(Value* v, std::string n, std::string u) {
  struct Ref final : Value {
    explicit Ref(Value* t) : target(t) {}
    Result<> Set(std::string_view text) override { return target->Set(text); }
    std::string String() const override { return target->String(); }
    bool IsBool() const override { return target->IsBool(); }
    bool IsList() const override { return target->IsList(); }
    Value* target;
  };
  Register(std::make_unique<Ref>(v), std::move(n), std::move(u));
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::SetSensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}

void Config::SetUrlValued(std::initializer_list<std::string_view> names) {
  for (auto n : names) url_valued_.emplace(n);
}

std::string Config::Shown(const Option& o, std::string_view text) const {
  if (!url_valued_.contains(o.name)) return std::string(text);
  return HideUrlPasswords(text, o.value->IsList());
}

Config::Option* Config::Find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

std::string Config::Source(const std::string& name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? "" : it->second;
}

// Go-style flag syntax: "-name", "--name", "-name=value", "-name value" (not
// for booleans). Stops at the first non-option, a lone "-", or after "--".
Result<std::vector<std::string>> Config::ParseArgs(const std::vector<std::string>& args) {
  std::vector<std::string> given;
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      args_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        args_.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + RedactUrlPassword(s));  // the option is unknown
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Option* o = Find(name);
    if (!o) return Fail("flag provided but not defined: -" + RedactUrlPassword(name));
    if (o->value->IsBool()) {
      if (auto r = o->value->Set(value.value_or("true")); !r) {
        return Fail(fmt::format("invalid boolean value {} for -{}: {}", Refused(*o->value, *value),
                                name, r.error().message()));
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (auto r = o->value->Set(*value); !r) {
        return Fail(fmt::format("invalid value {} for flag -{}: {}", Refused(*o->value, *value),
                                name, r.error().message()));
      }
    }
    o->set = true;
    if (!value || !value->empty()) given.push_back(name);
  }
  return given;
}

Result<> Config::SetByName(std::string_view name, std::string_view text, Mode mode,
                           const std::string& label) {
  Option* o = Find(name);
  if (!o) return Fail(Error("no such flag -" + std::string(name), "*errors.errorString", 404));
  if (mode == Mode::kKeepSet && o->set) return {};
  if (auto r = o->value->Set(text); !r) {
    return Fail(fmt::format("invalid value {} for flag -{}: {}", Refused(*o->value, text), name,
                            r.error().message()));
  }
  o->set = true;
  if (!label.empty()) sources_[std::string(name)] = label;
  return {};
}

Result<> Config::Apply(const std::map<std::string, std::string>& values, Mode mode,
                       const std::string& label) {
  Result<> last;
  for (const auto& [name, text] : values) {
    if (auto r = SetByName(name, text, mode, label); !r) last = r;
  }
  return last;
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : env) {
    if (!entry.starts_with(prefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string key = ToLower(std::string_view(entry).substr(prefix.size(), eq - prefix.size()));
    std::replace(key.begin(), key.end(), '_', '-');
    out[key] = entry.substr(eq + 1);
  }
  return out;
}

Result<> Config::ReadFile(const std::string& path, Mode mode) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    const Option* cf = Find("config-file");
    if (cf && cf->set) return Fail(PathError("open", path, err));
    return {};  // a default file that is not there
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {};
  auto members = DecodeObject(ss.str());
  if (!members) return Fail(path + ": " + members.error().message());
  for (const auto& [name, text] : *members) {
    const Option* o = Find(name);
    if (!o) {
      sources_[name] = kCfgfile;  // unknown names are skipped
      // Recorded on the pass that reads the final list of files.
      if (mode == Mode::kKeepSet) {
        UnknownFileOption u{path, name, ""};
        auto same = [&](const UnknownFileOption& seen) {
          return seen.File == path && seen.Name == name;
        };
        if (std::none_of(unknown_.begin(), unknown_.end(), same)) {
          // Hidden options are meant too, but not the one-letter "h".
          std::vector<std::string> known;
          for (const auto& [k, option] : options_) {
            if (k.size() > 1) known.push_back(k);
          }
          u.Closest = ClosestName(name, known);
          unknown_.push_back(std::move(u));
        }
      }
      continue;
    }
    if (mode == Mode::kKeepSet && o->set) continue;
    if (auto r = SetByName(name, text, mode, kCfgfile); !r) {
      return Fail(path + ": " + r.error().message());
    }
  }
  return {};
}

Result<> Config::ReadFiles(Mode mode) {
  if (ConfigFile.empty()) return {};
  // A file may set "config-file" itself: the pass goes on with its own copy
  // of the list, and the new list is the next pass's.
  const std::string list = ConfigFile;
  for (std::string_view path : Split(list, ',')) {
    if (auto r = ReadFile(std::string(path), mode); !r) return r;
  }
  return {};
}

Result<std::map<std::string, std::string>> Config::ReadParameterStore() {
  std::map<std::string, std::string> values;
  if (ParameterStorePrefix.empty()) return values;
  if (!store_) {
    if (!io_.new_parameter_store) return Fail("Failed to create ssm client");
    auto s = io_.new_parameter_store();
    if (!s) return Fail(Error::Wrap("Failed to create ssm client", s.error()));
    store_ = std::move(*s);
  }
  for (std::string_view piece : Split(ParameterStorePrefix, ',')) {
    std::string prefix(piece);
    if (prefix.empty()) continue;
    if (!prefix.ends_with('/')) prefix += '/';
    auto params = store_->GetParametersByPath(prefix);
    if (!params) return Fail(params.error());
    for (const auto& p : *params) {
      std::string key = p.Name.starts_with(prefix) ? p.Name.substr(prefix.size()) : p.Name;
      values.try_emplace(std::move(key), p.Value);
    }
  }
  return values;
}

Result<> Config::Parse(std::optional<std::vector<std::string>> args) {
  Init();
  unknown_.clear();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Fail("invalid character in environment prefix: '='");
  }
  const std::vector<std::string>& list = args ? *args : io_.argv;
  const std::string label = args ? kArgs : kCmdline;

  // A first pass finds where the configuration is ("config-file",
  // "parameter-store-prefix"), each step overwriting the one before.
  if (auto r = ParseArgs(list); !r) return Fail(r.error());
  (void)Apply(Normalize(io_.environ), Mode::kOverwrite, "");
  if (auto r = ReadFiles(Mode::kOverwrite); !r) return r;
  for (auto& [name, o] : options_) o.set = false;
  sources_.clear();

  if (!ParameterStorePrefix.empty() && !store_) {
    if (!io_.new_parameter_store) return Fail("Failed to create ssm client");
    auto s = io_.new_parameter_store();
    if (!s) return Fail(Error::Wrap("Failed to create ssm client", s.error()));
    store_ = std::move(*s);
  }

  auto given = ParseArgs(list);
  if (!given) return Fail(given.error());
  for (const std::string& name : *given) sources_[name] = label;

  if (version_) {
    io_.out(fmt::format("{} version {}\n", Name, Version));
    Exit(0);
  }
  (void)Apply(Normalize(io_.environ), Mode::kKeepSet, kEnviron);
  if (auto r = ReadFiles(Mode::kKeepSet); !r) return r;
  auto stored = ReadParameterStore();
  if (!stored) return Fail(stored.error());
  (void)Apply(*stored, Mode::kKeepSet, kAwsps);

  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  }
  if (help_) {
    Usage(false);
    Exit(0);
  }
  return {};
}

void Config::SetMultipleWithSource(const std::string& label,
                                   const std::map<std::string, std::string>& values) {
  for (const auto& [name, text] : values) {
    if (Find(name)) (void)SetByName(name, text, Mode::kKeepSet, label);
  }
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    auto src = sources_.find(name);
    out[name] = CurrentOption{Shown(o, o.value->String()), src == sources_.end() ? "" : src->second,
                              sensitive_.contains(name)};
  }
  return out;
}

std::vector<const Config::Option*> Config::Listed(bool all) const {
  std::vector<const Option*> out;
  for (const auto& [name, o] : options_) {
    if (!all && std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end()) continue;
    out.push_back(&o);
  }
  return out;
}

std::string Config::UsageText(bool all) {
  Init();
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  const auto listed = Listed(all);
  for (const Option* o : listed) {
    std::string head = "  -" + o->name + "=" + gofmt::Quote(Shown(*o, o->default_text));
    if (head.size() <= 30) {
      head.resize(30, ' ');
    } else {
      head += "\n" + std::string(30, ' ');
    }
    out += head + " " + o->usage + "\n";
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const Option* o : listed) {
    std::string value =
        sensitive_.contains(o->name) ? "<sensitive>" : Shown(*o, o->value->String());
    out += fmt::format("  -{:<27} {}\n", o->name, gofmt::Quote(value));
  }
  return out;
}

std::string Config::UsageJSONText(bool all, bool indent) {
  Init();
  // Compact, or indented by two spaces per level.
  std::string out = "{";
  bool first = true;
  auto newline = [&](int depth) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  auto member = [&](int depth, std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    newline(depth);
    AppendJsonString(out, key);
    out += indent ? ": " : ":";
    if (value.data()) AppendJsonString(out, value);
  };
  member(1, "name", Name);
  member(1, "version", Version);
  if (!Synopsis.empty()) member(1, "synopsis", Synopsis);
  member(1, "options", {});
  out += '[';
  const auto listed = Listed(all);
  for (size_t i = 0; i < listed.size(); ++i) {
    const Option* o = listed[i];
    if (i) out += ',';
    newline(2);
    out += '{';
    first = true;
    member(3, "name", o->name);
    member(3, "description", o->usage);
    member(3, "default", Shown(*o, o->default_text));
    if (all) {
      bool hidden = std::find(hidden_.begin(), hidden_.end(), o->name) != hidden_.end();
      member(3, "scope", hidden ? "hidden" : "public");
    }
    newline(2);
    out += '}';
  }
  if (!listed.empty()) newline(1);
  out += ']';
  newline(0);
  out += '}';
  return out + "\n";
}

void Config::Usage(bool all) { io_.out(UsageText(all)); }

void Config::UsageJSON(bool all, bool indent) { io_.out(UsageJSONText(all, indent)); }

}  // namespace hx::config

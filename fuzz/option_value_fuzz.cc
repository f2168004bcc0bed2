// Option values as text. The first byte picks what reads the rest: one of the
// value kinds of config/value.h, or (kind 8) the whole registry of the agent's
// options reading a command line whose arguments are the rest's lines.
//
// A value that is refused leaves its variable as it was and says why in one
// of the registry's short texts; a value that is taken shows itself as a text
// that is taken again and shows itself the same way. The registry never
// throws, and what it reports set from the command line shows as it was set.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_options.h"
#include "config/config.h"
#include "config/value.h"
#include "core/strings.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// One of the short texts, alone or followed by what the kind expects.
bool KnownError(const std::string& m) {
  for (std::string_view known :
       {"parse error", "value out of range", "empty list", "too many delimiters provided"}) {
    if (m == known) return true;
    if (m.starts_with(known) && m.substr(known.size()).starts_with(" (expected ") &&
        m.ends_with(")")) {
      return true;
    }
  }
  return false;
}

// Sets `v` from `text`, then from what it shows.
void RoundTrip(hx::config::Value& v, std::string_view text) {
  const std::string before = v.String();
  auto r = v.Set(text);
  if (!r) {
    Check(KnownError(r.error().message()));
    Check(v.String() == before);
    return;
  }
  const std::string shown = v.String();
  auto again = v.Set(shown);
  Check(again.has_value());
  Check(v.String() == shown);
}

struct ExitCalled {
  int code;
};

void Registry(std::string_view text) {
  std::vector<std::string> args;
  for (std::string_view line : hx::Split(text, '\n')) {
    // Options that make the registry read files or reach a parameter store
    // are not the command line's own parsing.
    if (line.find("config-file") != std::string_view::npos ||
        line.find("parameter-store") != std::string_view::npos) {
      return;
    }
    args.emplace_back(line);
  }
  hx::config::Config::Io io;
  io.out = [](std::string_view) {};
  io.exit = [](int code) { throw ExitCalled{code}; };
  hx::config::Config c(io);
  hx::config::AgentOptions o;
  hx::config::SetIdentity(c);
  c.ConfigFile.clear();
  c.Init();
  hx::config::RegisterEntryOptions(c, o);
  hx::config::RegisterFrameworkOptions(c, o);
  hx::config::RegisterDbAgentOptions(c, o);
  try {
    auto r = c.Parse(args);
    if (!r) {
      Check(!r.error().message().empty());
      return;
    }
  } catch (const ExitCalled& e) {
    Check(e.code == 0);  // version or help
    return;
  }
  // What was set from the command line reads back the same in a registry of
  // its own: "-name=value" for each option given.
  std::vector<std::string> again;
  const auto current = c.CurrentConfig();
  for (const auto& [name, opt] : current) {
    if (opt.Source.empty()) continue;
    Check(opt.Source == hx::config::kArgs);
    // Passwords of URL-valued options are shown hidden, not as set.
    if (name == "aggr-uri" || name == "proxy-uri" || name == "api-uri" ||
        name == "security-gateway") {
      continue;
    }
    again.push_back("-" + name + "=" + opt.Value);
  }
  hx::config::Config c2(io);
  hx::config::AgentOptions o2;
  hx::config::SetIdentity(c2);
  c2.ConfigFile.clear();
  c2.Init();
  hx::config::RegisterEntryOptions(c2, o2);
  hx::config::RegisterFrameworkOptions(c2, o2);
  hx::config::RegisterDbAgentOptions(c2, o2);
  try {
    Check(c2.Parse(again).has_value());
  } catch (const ExitCalled&) {
    return;  // "-help=true" shown back
  }
  const auto current2 = c2.CurrentConfig();
  for (const std::string& arg : again) {
    const std::string name = arg.substr(1, arg.find('=') - 1);
    Check(current2.at(name).Value == current.at(name).Value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: {
      bool b = false;
      hx::config::BoolValue v(&b);
      RoundTrip(v, text);
      break;
    }
    case 1: {
      int64_t i = 7;
      hx::config::IntValue v(&i);
      RoundTrip(v, text);
      break;
    }
    case 2: {
      uint64_t u = 7;
      hx::config::Uint64Value v(&u);
      RoundTrip(v, text);
      break;
    }
    case 3: {
      double d = 1.5;
      hx::config::FloatValue v(&d);
      RoundTrip(v, text);
      break;
    }
    case 4: {
      hx::Duration d = std::chrono::seconds(3);
      hx::config::DurationValue v(&d);
      RoundTrip(v, text);
      break;
    }
    case 5: {
      std::string s = "x";
      hx::config::StringValue v(&s);
      RoundTrip(v, text);
      Check(s == text);
      break;
    }
    case 6: {
      hx::config::StringSlice v({"a", "b"});
      RoundTrip(v, text);
      size_t total = 0;
      for (const auto& item : v.items()) {
        Check(!item.empty() && item.find(',') == std::string::npos);
        total += item.size();
      }
      Check(total <= std::max<size_t>(text.size(), 2));
      break;
    }
    case 7: {
      hx::config::Delimiters v;
      RoundTrip(v, text);
      Check(v.String().size() == 2);
      break;
    }
    case 8:
      Registry(text);
      break;
  }
  return 0;
}

// Configuration files and the credentials file: JSON objects read from disk.
// The first byte picks the reader (even: the option registry reading the
// rest as its configuration file, listed twice; odd: the credentials-file
// reader, a JSON object of texts); the rest is the file.
//
// The registry never throws on a file, fails on anything but one JSON object,
// records every option it sets as set from the file, and reads the same file
// the same way twice. The credentials reader gives a map or an error, never
// more text than the file holds, and the same answer twice.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "api/records.h"
#include "config/agent_options.h"
#include "config/config.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct ExitCalled {};

std::string TempFile() {
  char path[] = "/tmp/hx-fuzz-config-XXXXXX";
  const int fd = mkstemp(path);
  Check(fd >= 0);
  ::close(fd);
  static std::string kept = path;
  std::atexit([] { ::unlink(kept.c_str()); });
  return path;
}

void Write(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Check(fd >= 0);
  Check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// The registry with the agent's options, reading `path` (twice) and nothing
// else.
hx::Result<hx::config::CurrentOptions> Load(const std::string& path) {
  hx::config::Config::Io io;
  io.out = [](std::string_view) {};
  io.exit = [](int) { throw ExitCalled{}; };
  hx::config::Config c(io);
  hx::config::AgentOptions o;
  hx::config::SetIdentity(c);
  c.ConfigFile = path + "," + path;
  c.Init();
  hx::config::RegisterEntryOptions(c, o);
  hx::config::RegisterFrameworkOptions(c, o);
  hx::config::RegisterDbAgentOptions(c, o);
  auto r = c.Parse(std::vector<std::string>{});
  if (!r) return hx::Fail(r.error());
  return c.CurrentConfig();
}

bool IsObject(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(text)).get(root) != simdjson::SUCCESS) return false;
  return root.type() == simdjson::dom::element_type::OBJECT;
}

void Registry(const std::string& path, std::string_view content) {
  // A file may name other files to read, or a parameter store: those are
  // other readers' inputs.
  if (content.find("config-file") != std::string_view::npos ||
      content.find("parameter-store") != std::string_view::npos ||
      content.find("\\u") != std::string_view::npos) {
    return;
  }
  Write(path, content);
  hx::Result<hx::config::CurrentOptions> a, b;
  try {
    a = Load(path);
    b = Load(path);
  } catch (const ExitCalled&) {
    return;  // "help" or "version" set in the file
  }
  Check(a.has_value() == b.has_value());
  if (!a) {
    Check(a.error().message() == b.error().message());
    return;
  }
  Check(IsObject(content));
  Check(*a == *b);
  for (const auto& [name, opt] : *a) {
    Check(opt.Source.empty() || opt.Source == hx::config::kCfgfile);
    if (!opt.Source.empty()) Check(content.find(name) != std::string_view::npos);
  }
}

void Credentials(std::string_view content) {
  auto a = hx::api::ParseStringMap(content);
  auto b = hx::api::ParseStringMap(content);
  Check(a.has_value() == b.has_value());
  if (!a) {
    Check(!a.error().message().empty());
    return;
  }
  Check(*a == *b);
  size_t total = 0;
  for (const auto& [k, v] : *a) total += k.size() + v.size();
  Check(total <= content.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  static const std::string path = TempFile();
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Registry(path, content);
  } else {
    Credentials(content);
  }
  return 0;
}

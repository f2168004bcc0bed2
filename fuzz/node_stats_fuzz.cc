// The node's statistics reply turned into a Sample. The sample must carry the
// host and time it was given, hold only names of the catalogue (each once,
// so never more points than the catalogue has fields), finite values whose
// type the catalogue gives, and a cluster name that is valid UTF-8 and no
// longer than three bytes per byte of the reply (each invalid byte may become
// U+FFFD); the same reply read again, by the same reader, gives the same
// sample.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "es/node_stats.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::map<std::string, char>& Names() {
  static const auto* names = [] {
    auto* m = new std::map<std::string, char>;
    for (const auto& section : hx::es::NodeStatsCatalogue())
      for (const auto& group : section.groups)
        for (const auto& field : group.fields) (*m)[field.name] = field.type;
    return m;
  }();
  return *names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hx::es::NodeStatsReader reader;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const hx::Ts ts{1700000000};
  auto a = reader.Read(reply, 42, ts);
  auto b = reader.Read(reply, 42, ts);
  Check(a.has_value() == b.has_value());
  if (!a) {
    Check(!a.error().message().empty());
    Check(a.error().message() == b.error().message());
    return 0;
  }
  const hx::Sample& s = a->sample;
  Check(s.Host == 42 && s.Timestamp.value == ts.value);
  Check(a->cluster_name.size() <= 3 * size);
  Check(simdjson::validate_utf8(a->cluster_name.data(), a->cluster_name.size()));
  Check(s.GetNumMetrics() <= Names().size());
  Check(s.GetNumMetrics() <= size);
  std::set<std::string_view> seen;
  for (const auto& [name, point] : s.points()) {
    auto it = Names().find(std::string(name.view()));
    Check(it != Names().end());
    Check(point.Type == it->second);
    Check(std::isfinite(point.Value));
    Check(seen.insert(name.view()).second);
  }
  const hx::Sample& t = b->sample;
  Check(t.GetNumMetrics() == s.GetNumMetrics() && a->cluster_name == b->cluster_name);
  for (size_t i = 0; i < s.points().size(); ++i) {
    Check(s.points()[i].first.view() == t.points()[i].first.view());
    Check(s.points()[i].second.Value == t.points()[i].second.Value);
  }
  return 0;
}

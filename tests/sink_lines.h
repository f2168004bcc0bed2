// What the aggregator sink peer (tools/peers/aggregator_sink.py) decoded:
// one JSON line per observation or problem, read back for tests.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hx::testing {

struct SinkLine {
  std::string error;  // set for a datagram the sink could not decode
  std::string enc;    // "text" or "bin"
  uint64_t size = 0;  // bytes of the datagram the observation came in
  uint64_t host = 0;
  std::string name;
  double value = 0;
  char type = 0;
  uint64_t ts = 0;  // binary encoding only
};

inline std::vector<SinkLine> ReadSinkLines(const std::string& text) {
  std::vector<SinkLine> out;
  simdjson::ondemand::parser parser;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    simdjson::padded_string line(text.substr(start, end - start));
    simdjson::ondemand::document doc = parser.iterate(line);
    simdjson::ondemand::object obj = doc.get_object();
    SinkLine l;
    std::string_view s;
    if (obj["error"].get(s) == simdjson::SUCCESS) {
      l.error = s;
      out.push_back(std::move(l));
      continue;
    }
    if (obj["enc"].get(s) == simdjson::SUCCESS) l.enc = s;
    (void)obj["size"].get(l.size);
    (void)obj["host"].get(l.host);
    if (obj["name"].get(s) == simdjson::SUCCESS) l.name = s;
    (void)obj["value"].get(l.value);
    if (obj["type"].get(s) == simdjson::SUCCESS && !s.empty()) l.type = s[0];
    (void)obj["ts"].get(l.ts);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace hx::testing

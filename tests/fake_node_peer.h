// For tests: the fake search node (tools/peers/fake_es.py) as a child process
// on loopback, with its request record and connection count.
#pragma once

#include <simdjson.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_process.h"
#include "temp_dir.h"

namespace hx::testing {

// One request as the node read it.
struct NodeRequest {
  std::string path;
  std::optional<std::string> authorization;
  int conn = 0;
};

class FakeNodePeer {
 public:
  // `args`: further options of the peer ("--stats", FILE, "--user", ...).
  explicit FakeNodePeer(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"python3", SourceDir() + "/tools/peers/fake_es.py", "--port", "0",
                                     "--record", dir_ / "record.jsonl", "--count", dir_ / "count",
                                     "--script", dir_ / "script.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = std::make_unique<PeerProcess>(std::move(argv));
  }

  int port() const { return peer_->port(); }
  std::string first_line() const { return peer_->first_line(); }
  std::string dir(const std::string& name) const { return dir_ / name; }

  // Replaces the answer script (written aside, then moved into place).
  void Script(const std::string& json) {
    const std::string tmp = dir_ / "script.tmp";
    std::ofstream(tmp) << json;
    std::filesystem::rename(tmp, dir_ / "script.json");
  }

  std::vector<NodeRequest> Requests() const {
    std::vector<NodeRequest> out;
    const std::string text = ReadFile(dir_ / "record.jsonl");
    simdjson::dom::parser parser;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      simdjson::dom::element e = parser.parse(text.substr(start, end - start));
      NodeRequest r;
      r.path = std::string(std::string_view(e["path"]));
      if (!e["authorization"].is_null()) r.authorization = std::string(std::string_view(e["authorization"]));
      r.conn = static_cast<int>(int64_t(e["conn"]));
      out.push_back(std::move(r));
    }
    return out;
  }

  // TCP connections accepted so far.
  int Connections() const {
    const std::string text = ReadFile(dir_ / "count");
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  TempDir dir_{"hx-fake-node"};
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace hx::testing

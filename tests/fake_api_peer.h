// For tests: the fake service API (tools/peers/fake_api.py) as a child
// process on loopback, the base URI of the API client pointed at it, its
// answer script and the requests it recorded.
#pragma once

#include <simdjson.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "eventually.h"

namespace hx::testing {

// One request as the peer read it; `body` is its JSON minified, or empty.
struct ApiRequest {
  std::string method;
  std::string path;
  std::string body;
  double at = 0;  // arrival, in seconds since the epoch
};

class FakeApiPeer {
 public:
  FakeApiPeer() {
    Script("[]");
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/fake_api.py", "--port", "0", "--record",
        dir_ / "record.jsonl", "--script", dir_ / "script.json"});
    if (port() > 0) api::SetBaseURI(BaseURI());
  }

  int port() const { return peer_->port(); }
  std::string first_line() const { return peer_->first_line(); }
  std::string BaseURI() const { return "http://127.0.0.1:" + std::to_string(port()) + "/api"; }

  // Replaces the peer's answer rules (written aside, then moved into place,
  // so the peer never reads a half-written file).
  void Script(const std::string& rules) {
    std::string tmp = dir_ / ("script.tmp" + std::to_string(++scripts_));
    std::ofstream(tmp) << rules;
    std::filesystem::rename(tmp, dir_ / "script.json");
  }

  // Every request recorded so far, in order.
  std::vector<ApiRequest> Requests() const {
    std::vector<ApiRequest> out;
    const std::string text = ReadFile(dir_ / "record.jsonl");
    simdjson::dom::parser parser;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      simdjson::dom::element e = parser.parse(text.substr(start, end - start));
      ApiRequest r;
      r.method = std::string(std::string_view(e["method"]));
      r.path = std::string(std::string_view(e["path"]));
      if (!e["body"].is_null()) r.body = simdjson::minify(e["body"]);
      if (double at; e["at"].get(at) == simdjson::SUCCESS) r.at = at;
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  TempDir dir_{"hx-fake-api"};
  int scripts_ = 0;
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace hx::testing

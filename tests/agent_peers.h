// For tests of the whole agent: its peers in one temporary directory. A fake
// node serving the demo reply (user "monitor", password "pw"), the fake
// service API answering from a script file, the aggregator sink writing what
// it decodes to sink.jsonl, and a credentials file naming the node.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "eventually.h"
#include "fake_node_peer.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace hx::testing {

class AgentPeers {
 public:
  // What the agent needs from the API to run: cluster 7, no configuration of
  // its own, no stored credentials; every other call answered 200.
  static constexpr const char* kApiOk = R"([
      {"method": "PUT", "path_prefix": "/api/v2/hosts/42/cluster", "body": {"cluster": 7}},
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/agents/", "body": {}},
      {"method": "GET", "path_prefix": "/api/v2/hosts/42/credentials", "status": 404},
      {"status": 200}])";

  explicit AgentPeers(const std::string& dir_prefix)
      : dir_(dir_prefix),
        node_({"--user", "monitor", "--password", "pw", "--stats", SourceDir() + "/tests/data/es/demo_node.json"}) {}

  // Starts the API (on `api_port`, or any free port) and the sink; says
  // which did not come up.
  ::testing::AssertionResult Start(int api_port = 0) {
    if (node_.port() <= 0) return ::testing::AssertionFailure() << "fake node: " << node_.first_line();
    WriteApiScript(kApiOk);
    if (!StartApi(api_port)) return ::testing::AssertionFailure() << "fake API did not start";
    sink_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/aggregator_sink.py", "--port", "0", "--out", dir_ / "sink.jsonl"});
    if (sink_->port() <= 0) return ::testing::AssertionFailure() << "aggregator sink did not start";
    std::ofstream(dir_ / "creds.json") << R"({"host": "127.0.0.1", "port": ")" << node_.port()
                                      << R"(", "user": "monitor", "pass": "pw"})";
    return ::testing::AssertionSuccess();
  }

  // Waits until the sink has written out every datagram sent to it so far:
  // a zero-byte datagram sent now queues behind them, and the sink writes its
  // probe line once it gets there. For reading sink.jsonl after an agent
  // has exited.
  ::testing::AssertionResult SettleSink() {
    const auto probes = [&] {
      std::ifstream in(dir_ / "sink.jsonl");
      size_t n = 0;
      for (std::string line; std::getline(in, line);) n += line.find("\"probe\": true") != std::string::npos;
      return n;
    };
    const size_t before = probes();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(sink_->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    if (!sent) return ::testing::AssertionFailure() << "probe to the sink not sent";
    if (!Eventually([&] { return probes() > before; })) {
      return ::testing::AssertionFailure() << "the sink did not write its probe line";
    }
    return ::testing::AssertionSuccess();
  }

  // The fake API, on `port` (0: any free one); false when it did not come up.
  bool StartApi(int port = 0) {
    api_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "python3", SourceDir() + "/tools/peers/fake_api.py", "--port", std::to_string(port), "--record",
        dir_ / "api.jsonl", "--script", dir_ / "api.json"});
    if (api_->port() <= 0) return false;
    api_port_ = api_->port();
    return true;
  }
  void StopApi() { api_.reset(); }

  // Written aside and moved into place: the peer reads it whole.
  void WriteApiScript(const std::string& json) {
    std::ofstream(dir_ / "api.tmp") << json;
    std::filesystem::rename(dir_ / "api.tmp", dir_ / "api.json");
  }

  // The agent's arguments for host 42 against these peers: log to standard
  // error, lock and run directories and the credentials file in the
  // temporary directory. `aggr` replaces the sink's address.
  std::vector<std::string> Args(bool binary, const std::string& run = "run", const std::string& aggr = "") const {
    return {"--host-id=42",
            "--api-token=t",
            "--api-uri=http://127.0.0.1:" + std::to_string(api_port_) + "/api",
            "--aggr-uri=" + (aggr.empty() ? "127.0.0.1:" + std::to_string(sink_->port()) : aggr),
            std::string("--aggr-bin-proto=") + (binary ? "true" : "false"),
            "--log-type=stderr",
            "--lock-dir=" + (dir_ / "lock"),
            "--run-dir=" + (dir_ / run),
            "--credentials-file=" + (dir_ / "creds.json")};
  }

  const TempDir& dir() const { return dir_; }
  FakeNodePeer& node() { return node_; }
  int api_port() const { return api_port_; }

 private:
  TempDir dir_;
  FakeNodePeer node_;
  std::unique_ptr<PeerProcess> api_;
  std::unique_ptr<PeerProcess> sink_;
  int api_port_ = 0;
};

}  // namespace hx::testing

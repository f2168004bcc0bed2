// The sniffer link: the local socket the sniffer agent connects to, with the
// intake reading every connection, and what ends it at shutdown.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "query/intake.h"

namespace hx::query {

// The link's check-in.
inline constexpr char kSnifferLinkName[] = "connectToSniffer";

// "<run_dir>/<agent>_<host>": the socket the sniffer connects to.
std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent, uint64_t host);

// Reads a link connection as a byte stream for the record reader: the peer's
// end of stream is the stream's end.
class ConnSource final : public gob::ByteSource {
 public:
  explicit ConnSource(link::PipeConn& conn) : conn_(conn) {}
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  link::PipeConn& conn_;
};

// The link's one handler: the intake on each connection, then a restart (the
// link waits for the sniffer's next connection). `queue`, `checkins` and the
// switch in `options` must outlive the link.
link::CommFunc SnifferHandler(SampleQueue& queue, IntakeOptions options, checkin::Table& checkins);

// Opens the passive sniffer link at SnifferSocketPath with `handlers`.
link::AgentLink ConnectToSniffer(std::vector<link::CommFunc> handlers, const std::string& socket_path,
                                 link::Runner runner, link::LinkEnv env);

// Ends the sniffer link at shutdown. Store and Close may race: a link stored
// after Close is closed at once.
class CtsCloser {
 public:
  void Store(link::AgentLink link);
  // Raises the stored link's exit request and waits until it has ended;
  // returns at once when nothing is stored.
  void Close();

 private:
  std::atomic<std::shared_ptr<link::AgentLink>> link_;
  std::atomic<bool> closed_{false};
};

}  // namespace hx::query

/*
 * Connects the sniffer's socket to the intake: each connection is wrapped as a byte source, read
 * until the intake returns, and followed by a restart request. CtsCloser holds the running link so
 * that shutdown can end it from another thread.
 */
#include "query/sniffer.h"

#include <span>

namespace hx::query {

std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent, uint64_t host) {
  std::string path = run_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + agent + "_" + std::to_string(host);
}

Result<size_t> ConnSource::Read(uint8_t* p, size_t n) {
  auto got = conn_.Read(std::span<char>(reinterpret_cast<char*>(p), n));
  // End of stream becomes zero bytes; other errors pass through unchanged.
  if (!got && link::IsEof(got.error())) return size_t{0};
  return got;
}

link::CommFunc SnifferHandler(SampleQueue& queue, IntakeOptions options, checkin::Table& checkins) {
  return [&queue, options, &checkins](link::PipeConn& conn, OneShot&) {
    ConnSource source(conn);
    CollectQuerySamples(source, queue, options, checkins);
    return link::CommFuncRestart;
  };
}

link::AgentLink ConnectToSniffer(std::vector<link::CommFunc> handlers, const std::string& socket_path,
                                 link::Runner runner, link::LinkEnv env) {
  return link::ConnectAgents(socket_path, kSnifferLinkName, false, std::move(runner), std::move(handlers),
                             std::move(env));
}

void CtsCloser::Store(link::AgentLink link) {
  auto held = std::make_shared<link::AgentLink>(std::move(link));
  // Stored before closed_ is read, while Close sets closed_ before taking the link, so at least
  // one side sees the other, and exchange lets only one of them close it.
  link_.store(held);
  // Closed meanwhile: this link would otherwise outlive the shutdown.
  if (closed_.load() && link_.exchange(nullptr)) held->Close();
}

void CtsCloser::Close() {
  closed_.store(true);
  if (auto held = link_.exchange(nullptr)) held->Close();
}

}  // namespace hx::query

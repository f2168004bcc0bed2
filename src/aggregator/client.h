// The transport to the aggregator agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hx::aggregator {

inline constexpr char kSocketTypeNotSupported[] = "socket type not supported by OS";

// The first datagram of a WriteEach that did not go out whole.
struct WriteFailure {
  size_t index = 0;    // its position among the datagrams
  size_t written = 0;  // bytes of it written
  std::optional<Error> error;  // none: a short write without an error
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<> Close() = 0;
  // True when every Write is sent as one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops a broken connection so that the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends `bytes`; gives the number of bytes written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // Sends each of `datagrams` as one datagram of its own, in order, in as
  // few system calls as the transport allows. A datagram that fails is lost
  // (a refused one is still sent once more, as Write does) and the rest are
  // still tried. Gives how many failed; the first one is described in
  // `first`, and where each failure showed is added to `failed`, when given.
  // This one calls Write for each.
  virtual size_t WriteEach(std::span<const std::string_view> datagrams, WriteFailure* first,
                           std::vector<size_t>* failed = nullptr);
};

// The send system calls made by the UDP clients of this process so far (a
// batch of datagrams sent in one call counts once).
uint64_t SendSystemCalls();

// A client for `address` ("host:port") over `network`: "udp", "udp4" or
// "udp6" give a UDP client (a local socket on an ephemeral port, connected
// to the destination resolved now, so that a destination that does not
// listen makes a later Write fail with "connection refused"; the refused
// Write's bytes are still sent once more; the socket never blocks: a full
// send buffer fails the write); "auto" means "unix" for an address beginning
// with "/" and "udp" otherwise; "unix" gives the error "socket type not
// supported by OS". Any other network is a programming error (Panic).
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// How the send loops make their client; tests substitute their own.
using ClientFactory =
    std::function<Result<std::unique_ptr<Client>>(std::string_view, std::string_view)>;

}  // namespace hx::aggregator

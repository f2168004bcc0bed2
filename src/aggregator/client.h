// The transport to the aggregator agent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace hx::aggregator {

inline constexpr char kSocketTypeNotSupported[] = "socket type not supported by OS";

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
};

// A client for `address` ("host:port") over `network`: "udp", "udp4" or
// "udp6" give a UDP client (a local socket on an ephemeral port, connected
// to the destination resolved now, so that a destination that does not
// listen makes a later Write fail with "connection refused"; the refused
// Write's bytes are still sent once more); "auto" means "unix" for an address beginning
// with "/" and "udp" otherwise; "unix" gives the error "socket type not
// supported by OS". Any other network is a programming error (Panic).
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// How the send loops make their client; tests substitute their own.
using ClientFactory =
    std::function<Result<std::unique_ptr<Client>>(std::string_view, std::string_view)>;

}  // namespace hx::aggregator

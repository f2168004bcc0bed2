// The client of one search node's REST interface: bound to one base URL, no
// discovery of other nodes, no retries; any status outside 200-299 is an
// error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "conn/manager.h"
#include "core/error.h"
#include "core/one_shot.h"
#include "net/http.h"

namespace hx::es {

// Every request to the node ends after this long.
inline constexpr Duration kNodeTimeout = std::chrono::seconds(5);

// "http://127.0.0.1:9200", "https://[::1]:9200": the scheme, the host (an IPv6
// literal in brackets, with or without them as given) and the port. A host
// that is empty or holds URL delimiters, blanks or control bytes, or a port
// that is not a number from 1 to 65535, is an error.
Result<std::string> BaseUrl(std::string_view scheme, std::string_view host, std::string_view port);

// "localhost", 127.0.0.0/8 and ::1 (bracketed or not).
bool IsLoopback(std::string_view host);

struct NodeClientOptions {
  std::string scheme = "http";  // or "https"
  std::string host;
  std::string port;
  std::string user;  // basic authentication when user or password is set
  std::string pass;
};

class NodeClient final : public conn::Connection {
 public:
  // The transport is a copy of `base` (the process transport when null) with
  // a pool of its own, so that the node's connection is kept from tick to
  // tick: over HTTPS it accepts any certificate the node shows; a loopback
  // node is never reached through a proxy.
  static Result<std::shared_ptr<NodeClient>> New(const NodeClientOptions& options,
                                                 std::shared_ptr<net::Transport> base = nullptr);

  // A GET of `path` (beginning with "/") with the client's authentication and
  // time-out, and an answer bound of `max_body` bytes; built once, sent often.
  net::Request NewRequest(std::string_view path, size_t max_body) const;

  // Sends `request`; an answer outside 200-299 is an error
  // (`Get "<url>": 401 Unauthorized`). Above log level INFO each request is
  // logged with its status and duration.
  Result<net::Response> Do(const net::Request& request);
  // The same without waiting: `done` gets the answer (or the error) on the
  // transport's loop and must not block. Safe from the loop itself.
  void Do(net::Request request, std::function<void(Result<net::Response>)> done);

  // The node's version: GET "/" and its "version"."number", which must be a
  // text that is not empty (any other answer is not from a search node).
  // `cancel` (may be null) is raised only by a stop: the probe it gives up
  // is logged at DEBUG level only.
  Result<std::string> Version(OneShot* cancel);

  // Closes the connections kept to the node: the next request opens a new one.
  void DropConnections();

  const std::string& base_url() const { return base_url_; }
  size_t connections_opened() const { return opened_before_ + transport_->connections_opened(); }

 private:
  NodeClient(std::string base_url, std::string authorization, std::shared_ptr<net::Transport> t)
      : base_url_(std::move(base_url)), authorization_(std::move(authorization)), transport_(std::move(t)) {}

  std::string base_url_;
  std::string authorization_;  // "Basic ...", or empty
  std::shared_ptr<net::Transport> transport_;
  size_t opened_before_ = 0;  // by transports dropped since
};

}  // namespace hx::es

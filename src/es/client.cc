#include "es/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>

#include "api/records.h"
#include "core/strings.h"
#include "gofmt/gofmt.h"
#include "log/log.h"

namespace hx::es {
namespace {

// The version probe's answer is a small object; a larger one is refused.
constexpr size_t kMaxVersionAnswer = size_t{1} << 20;

bool IsIPv6(std::string_view host) {
  const std::string h(host);
  in6_addr a;
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

Result<std::string> BaseUrl(std::string_view scheme, std::string_view host, std::string_view port) {
  const std::string_view bare = Unbracket(host);
  const bool v6 = IsIPv6(bare);
  bool ok = !bare.empty();
  for (unsigned char c : bare) {
    // A zone ("%eth0") or any delimiter would change what the URL names.
    if (c <= ' ' || c >= 0x7f || std::string_view("/?#@[]\\%\"<>`{}|^").find(c) != std::string_view::npos) ok = false;
    if (c == ':' && !v6) ok = false;
  }
  if (!ok || (bare.size() != host.size() && !v6)) {
    return Fail(Error("invalid host " + gofmt::Quote(host) + " for the node's URL"));
  }
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535 ||
      port.front() == '+') {
    return Fail(Error("invalid port " + gofmt::Quote(port) + ": must be a number from 1 to 65535"));
  }
  return v6 ? fmt::format("{}://[{}]:{}", scheme, bare, port) : fmt::format("{}://{}:{}", scheme, bare, port);
}

bool IsLoopback(std::string_view host) {
  const std::string h(Unbracket(host));
  if (EqualFold(h, "localhost")) return true;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

Result<std::shared_ptr<NodeClient>> NodeClient::New(const NodeClientOptions& o,
                                                    std::shared_ptr<net::Transport> base) {
  auto url = BaseUrl(o.scheme, o.host, o.port);
  if (!url) return Fail(url.error());
  if (!base) base = net::DefaultTransport();
  net::TransportSettings settings = base->settings();
  if (o.scheme == "https") settings.skip_verify = true;
  if (IsLoopback(o.host)) settings.proxy = net::ProxyChoice{};
  std::string authorization;
  if (!o.user.empty() || !o.pass.empty()) authorization = "Basic " + api::Base64(o.user + ":" + o.pass);
  return std::shared_ptr<NodeClient>(
      new NodeClient(std::move(*url), std::move(authorization), std::make_shared<net::Transport>(settings)));
}

net::Request NodeClient::NewRequest(std::string_view path, size_t max_body) const {
  net::Request r;
  r.url = base_url_ + std::string(path);
  if (!authorization_.empty()) r.headers.emplace_back("Authorization", authorization_);
  r.headers.emplace_back("Accept", "application/json");
  r.timeout = kNodeTimeout;
  r.max_body = max_body;
  return r;
}

namespace {

// An answer outside 200-299 is an error.
Result<net::Response> Checked(const std::string& method, const std::string& url,
                              Result<net::Response> answer) {
  if (!answer) return answer;
  if (answer->status < 200 || answer->status > 299) {
    return Fail(Error(fmt::format("{} {}: {}", method == "GET" ? "Get" : method, gofmt::Quote(url),
                                  answer->status_text),
                      "*es.statusError", answer->status));
  }
  return answer;
}

void Trace(const std::string& method, const std::string& url, const Result<net::Response>& answer,
           Duration took) {
  log::Printf("{} {} [status:{} request:{}]", method, url,
              answer ? std::to_string(answer->status) : "N/A", gofmt::Duration(took));
}

}  // namespace

Result<net::Response> NodeClient::Do(const net::Request& request) {
  // Above INFO every request is traced.
  const bool trace = log::GetLevel() > log::kInfo;
  const MonoTime start = trace ? RealClock().Mono() : MonoTime();
  auto answer = transport_->RoundTrip(request);
  if (trace) Trace(request.method, request.url, answer, RealClock().Mono() - start);
  return Checked(request.method, request.url, std::move(answer));
}

void NodeClient::Do(net::Request request, std::function<void(Result<net::Response>)> done) {
  const bool trace = log::GetLevel() > log::kInfo;
  const MonoTime start = trace ? RealClock().Mono() : MonoTime();
  std::string method = request.method;
  std::string url = request.url;
  // The transport is held by its request: a DropConnections meanwhile
  // replaces it for the next one.
  std::shared_ptr<net::Transport> transport = transport_;
  transport->Start(std::move(request), [transport, trace, start, method = std::move(method),
                                        url = std::move(url),
                                        done = std::move(done)](Result<net::Response> answer) {
    if (trace) Trace(method, url, answer, RealClock().Mono() - start);
    done(Checked(method, url, std::move(answer)));
  });
}

void NodeClient::DropConnections() {
  opened_before_ += transport_->connections_opened();
  transport_ = std::make_shared<net::Transport>(transport_->settings());
}

Result<std::string> NodeClient::Version(OneShot* cancel) {
  net::Request req = NewRequest("/", kMaxVersionAnswer);
  req.cancel = cancel;
  req.cancel_means_stopping = true;
  auto answer = Do(req);
  if (!answer) return Fail(answer.error());
  simdjson::dom::parser parser;
  std::string_view number;
  simdjson::dom::element doc;
  if (parser.parse(answer->body).get(doc) != simdjson::SUCCESS ||
      doc.at_key("version").at_key("number").get(number) != simdjson::SUCCESS || number.empty()) {
    return Fail(Error("no version number in the answer of " + gofmt::Quote(req.url) +
                      ": not a search node"));
  }
  return std::string(number);
}

}  // namespace hx::es

// A SOCKS5 proxy's side of the exchange. The first byte chooses whether the
// client offers a user and password and whether the destination is a name or
// an address; the rest is everything the proxy sends. The client must accept
// exactly the replies the protocol allows (checked against a model of the
// exchange here), fail with a "proxy: " error otherwise, and read no byte past
// the proxy's reply: what follows it is the tunnel's first data.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/proxy/proxy.h"
#include "net/proxy/socks5.h"
#include "tcp_pair.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the near end of one prepared pair.
class PairDialer final : public hx::net::Dialer {
 public:
  explicit PairDialer(hx::fuzz::TcpPair* pair) : pair_(pair) {}
  using Dialer::Dial;
  hx::Result<hx::net::Conn> Dial(std::string_view, std::string_view,
                                 const hx::net::DialContext&) override {
    return hx::net::Conn(pair_->TakeNear());
  }

 private:
  hx::fuzz::TcpPair* pair_;
};

// The length of the proxy's whole reply when the protocol accepts it.
std::optional<size_t> Accepted(std::string_view r, bool password) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(r[i]); };
  if (r.size() < 2 || at(0) != 5) return std::nullopt;
  size_t pos = 2;
  if (at(1) == 2 && password) {
    if (r.size() < 4 || at(3) != 0) return std::nullopt;
    pos = 4;
  } else if (at(1) != 0) {
    return std::nullopt;
  }
  if (r.size() < pos + 4 || at(pos + 1) != 0) return std::nullopt;
  size_t addr = 0;
  switch (at(pos + 3)) {
    case 1: addr = 4; break;
    case 4: addr = 16; break;
    case 3:
      if (r.size() < pos + 5) return std::nullopt;
      addr = 1 + at(pos + 4);
      break;
    default: return std::nullopt;
  }
  const size_t end = pos + 4 + addr + 2;
  if (r.size() < end) return std::nullopt;
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const bool password = data[0] & 1;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  hx::fuzz::TcpPair pair;
  if (!pair.Open(reply)) return 0;
  const hx::net::proxy::Auth auth{"user", "secret"};
  hx::net::proxy::Socks5 socks("192.0.2.1:1080", password ? &auth : nullptr,
                               std::make_shared<PairDialer>(&pair),
                               std::chrono::seconds(2));
  auto conn = socks.Dial("tcp", data[0] & 2 ? "db.example:9200" : "10.1.2.3:9200");
  const auto want = Accepted(reply, password);
  Check(conn.has_value() == want.has_value());
  if (!conn) {
    Check(conn.error().message().starts_with("proxy: "));
    return 0;
  }
  // The tunnel gives what the proxy sent after its reply, then its end.
  std::string rest;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(conn->fd(), buf, sizeof buf, 0);
    Check(n >= 0);
    if (n == 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  Check(rest == reply.substr(*want));
  return 0;
}

/*
 * Turns address text and socket addresses into IP, network and port values, and prints them back
 * in one canonical form. Text reaches IP::Parse through GetIP or ParseCIDR, and both Parse (for
 * IPv6 text) and SockaddrIP end in IP::FromBytes, which reduces IPv4-mapped addresses to four
 * bytes. The binding helpers share GetIPandPortRule, and GetOrResolveBindStr falls back to
 * SplitHostAndPort and the system resolver when the text is no literal. SplitHostPort stands
 * apart: it only cuts the text, checks neither host nor port as a value, and reports why it
 * failed.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/strings.h"

namespace hx::net {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d. FromBytes strips them and To16 puts them back, so both
// must use the same prefix.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Empty text gives false, so callers that go on to convert the digits never see a missing number
// as 0.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rule behind GetIPandPort and GetBindStr.
IPAndPort GetIPandPortRule(std::string_view s, bool allow_any) {
  // The shortest binding with the address "0" has three characters, as in "0:9", and passes only
  // with allow_any. This check also keeps empty text away from front() below.
  if (s.size() < 4 && !(allow_any && s.size() == 3)) return {};
  if (s.front() == '[') {
    // Dropping the leading "[" and splitting at "]:" turns "[::1]:80" into "::1" and "80". An
    // address without a port, as in "[::1]", does not give two pieces and fails.
    auto pieces = Split(s.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return {};
    auto port = ParsePort(pieces[1]);
    auto ip = GetIP(pieces[0]);
    if (!port || !ip) return {};
    return {ip, *port};
  }
  auto pieces = Split(s, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    auto port = ParsePort(pieces[1]);
    auto ip = GetIP(pieces[0]);
    if (!port || !ip) return {};
    return {ip, *port};
  }
  // With allow_any, "0:9000" becomes the unspecified IPv6 address with port 9000, which GetBindStr
  // prints as "[::]:9000".
  if (pieces.size() == 2 && allow_any && pieces[0] == "0" && !pieces[1].empty()) {
    auto port = ParsePort(pieces[1]);
    if (!port) return {};
    return {IP::V6Unspecified(), *port};
  }
  if (pieces.size() > 2) {
    size_t last = s.rfind(':');
    auto port = ParsePort(s.substr(last + 1));
    auto ip = GetIP(s.substr(0, last));
    if (port && ip) return {ip, *port};
  }
  return {};
}

std::optional<IP> SockaddrIP(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
  }
  return std::nullopt;
}

// Any family but AF_INET is read as sockaddr_in6, so the caller must have ruled out other families
// first, as SockaddrString does through SockaddrIP. The port is stored in network byte order.
uint16_t SockaddrPort(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

Error AddrError(std::string_view err, std::string_view addr) {
  return Error(fmt::format("address {}: {}", addr, err), "*net.AddrError");
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated C string, which a string_view does not promise.
  std::string s(text);
  IP ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
    ip.len_ = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes_.data()) != 1) return std::nullopt;
  ip.len_ = 16;
  return FromBytes(ip.bytes());
}

// In the 4-byte form the other 12 bytes stay zero. Equality compares the whole array, so leftover
// data there would make equal addresses differ.
std::optional<IP> IP::FromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  if (bytes.size() == 4) {
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    ip.len_ = 4;
  } else if (bytes.size() == 16) {
    if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
      std::copy(bytes.begin() + 12, bytes.end(), ip.bytes_.begin());
      ip.len_ = 4;
    } else {
      std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
      ip.len_ = 16;
    }
  } else {
    return std::nullopt;
  }
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

IP IP::V6Unspecified() {
  IP ip;
  ip.len_ = 16;
  return ip;
}

std::array<uint8_t, 16> IP::To16() const {
  if (len_ == 16) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

std::string IP::String() const {
  if (len_ == 4) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (len_ != 16) return "<nil>";
  // The longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && bytes_[2 * j] == 0 && bytes_[2 * j + 1] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs: 2001:db8:0:0:1:0:0:1 has
    // runs of two at groups 2 and 5, and group 2 wins, giving "2001:db8::1:0:0:1".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added before the next group.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  }
  return out;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), bits_text = text.substr(slash + 1);
  auto ip = IP::Parse(addr);
  // At most three digits are let through, so the conversion below cannot overflow. The digit check
  // also rejects an empty length and a sign.
  if (!ip || !AllDigits(bits_text) || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  bool v4_text = addr.find(':') == std::string_view::npos;
  if (bits > (v4_text ? 32 : 128)) return std::nullopt;
  // A mapped IPv4 network written in IPv6 form covers the IPv4 addresses
  // under the last 32 bits of its mask.
  if (!v4_text && ip->is_v4()) bits = std::max(0, bits - 96);
  auto b = ip->bytes();
  std::array<uint8_t, 16> masked{};
  for (size_t i = 0; i < b.size(); ++i) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    masked[i] = b[i] & static_cast<uint8_t>(0xff00 >> keep);
  }
  // Masking cannot create a mapped prefix that was not there before, so FromBytes keeps the length
  // and bits still fits the address.
  return IPNet(*IP::FromBytes(std::span<const uint8_t>(masked.data(), b.size())), bits);
}

bool IPNet::Contains(const IP& ip) const {
  // An IPv4 network never holds an IPv6 address or the reverse, not even with a length of 0.
  // Mapped addresses are already IPv4 by now.
  if (ip.is_v4() != ip_.is_v4()) return false;
  auto a = ip.bytes(), n = ip_.bytes();
  for (size_t i = 0; i < a.size(); ++i) {
    int keep = std::clamp(bits_ - static_cast<int>(i) * 8, 0, 8);
    auto mask = static_cast<uint8_t>(0xff00 >> keep);
    // Only the candidate is masked, because ParseCIDR has already cleared the host bits of the
    // network address.
    if ((a[i] & mask) != n[i]) return false;
  }
  return true;
}

std::string IPNet::String() const { return fmt::format("{}/{}", ip_.String(), bits_); }

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v small enough that the next step cannot wrap, however long
    // the text is. Leading zeros do no harm: "0080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  // A lone "[" must stop here, since the bracket removal below takes two characters off the size.
  if (text.size() <= 1) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return IP::Parse(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

IPAndPort GetIPandPort(std::string_view text) { return GetIPandPortRule(text, false); }

IPStrAndPort GetIPandPortStr(std::string_view text) {
  auto r = GetIPandPort(text);
  if (!r.ip) return {};
  return {r.ip->String(), r.port};
}

std::string GetBindStr(std::string_view text) {
  auto r = GetIPandPortRule(text, true);
  if (!r.ip) return "";
  if (r.ip->is_v4()) return fmt::format("{}:{}", r.ip->String(), r.port);
  return fmt::format("[{}]:{}", r.ip->String(), r.port);
}

HostAndPort SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {};
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  // Brackets left after the outer ones are gone make the host invalid: "[a]b]:80" leaves "a]b".
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return {};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // A literal address returns here without asking the resolver.
  if (auto bind = GetBindStr(text); !bind.empty()) return {bind};
  auto hp = SplitHostAndPort(text);
  if (hp.host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp.host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto ip = SockaddrIP(ai->ai_addr);
    if (!ip) continue;
    std::string addr = GetIPStr(ip->String());
    if (addr.empty()) continue;
    std::string entry = addr.find(':') != std::string::npos ? fmt::format("[{}]:{}", addr, hp.port)
                                                            : fmt::format("{}:{}", addr, hp.port);
    // Keeps the resolver's order while dropping repeats, such as an IPv4 address that is also
    // listed in mapped form.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  freeaddrinfo(res);
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrError("missing port in address", s));
  std::string_view host;
  // Where the searches for stray brackets start: 0 for a plain host, and past the accepted "[" and
  // "]" for a bracketed one.
  size_t j = 0, k = 0;
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return Fail(AddrError("missing ']' in address", s));
    if (end + 1 == s.size()) return Fail(AddrError("missing port in address", s));
    // The closing bracket must stand right before the last colon. In "[::1]:80:1" a colon follows
    // the bracket but is not the last one, hence too many colons.
    if (end + 1 != i) {
      if (s[end + 1] == ':') return Fail(AddrError("too many colons in address", s));
      return Fail(AddrError("missing port in address", s));
    }
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError("too many colons in address", s));
    }
  }
  if (s.find('[', j) != std::string_view::npos) {
    return Fail(AddrError("unexpected '[' in address", s));
  }
  if (s.find(']', k) != std::string_view::npos) {
    return Fail(AddrError("unexpected ']' in address", s));
  }
  return std::pair{std::string(host), std::string(s.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The family check comes first, through SockaddrIP, because SockaddrPort relies on it.
std::string SockaddrString(const sockaddr* sa) {
  auto ip = SockaddrIP(sa);
  if (!ip) return "";
  return JoinHostPort(ip->String(), std::to_string(SockaddrPort(sa)));
}

std::string LocalAddrString(int fd) {
  // sockaddr_storage is large enough for either IP family, so the family need not be known before
  // the call. A failed call gives "".
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss));
}

std::string RemoteAddrString(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace hx::net

// IP addresses, networks and the address-and-port helpers of the binding rules.
//
// All functions here are pure and thread-safe, except GetOrResolveBindStr,
// which asks the system resolver.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace hx::net {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address. IPv4-mapped IPv6 addresses
// are always held in their 4-byte form, so equal addresses compare equal.
class IP {
 public:
  // The standard textual forms: dotted decimal without leading zeros, or
  // IPv6 with optional "::" and a trailing dotted quad. Zones ("%eth0") and
  // brackets are not accepted.
  static std::optional<IP> Parse(std::string_view text);
  // 4 or 16 bytes; anything else gives none.
  static std::optional<IP> FromBytes(std::span<const uint8_t> bytes);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The IPv6 unspecified address "::".
  static IP V6Unspecified();

  bool is_v4() const { return len_ == 4; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> To16() const;
  // Dotted decimal for IPv4; for IPv6 lower-case hex groups with the longest
  // run of two or more zero groups (the first on ties) written "::".
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_;
  }

 private:
  IP() = default;
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// An IP network in CIDR form ("10.0.0.0/8", "fd00::/8").
class IPNet {
 public:
  // "address/bits"; bits up to 32 for a dotted-quad address, 128 otherwise.
  // An IPv4-mapped IPv6 network is held as the IPv4 network it covers.
  static std::optional<IPNet> ParseCIDR(std::string_view text);

  bool Contains(const IP& ip) const;
  const IP& ip() const { return ip_; }
  int bits() const { return bits_; }
  std::string String() const;

 private:
  IPNet(IP ip, int bits) : ip_(ip), bits_(bits) {}
  IP ip_;
  int bits_;
};

// A decimal port of at most 16 bits ("0" to "65535", leading zeros allowed).
std::optional<uint16_t> ParsePort(std::string_view text);

// The address of a text, or none: texts of one character or less give none;
// "[...]" loses its brackets (a "[" without the closing "]" gives none).
std::optional<IP> GetIP(std::string_view text);
// GetIP as canonical text, or "".
std::string GetIPStr(std::string_view text);

struct IPAndPort {
  std::optional<IP> ip;
  uint16_t port = 0;
};
struct IPStrAndPort {
  std::string ip;
  uint16_t port = 0;
  friend bool operator==(const IPStrAndPort&, const IPStrAndPort&) = default;
};

// A literal "address:port" ("1.2.3.4:80", "[::1]:80", "::1:80"), or none and 0.
IPAndPort GetIPandPort(std::string_view text);
IPStrAndPort GetIPandPortStr(std::string_view text);
// The canonical binding text ("1.2.3.4:80", "[::1]:80"), where the address
// "0" stands for "::"; "" when the text is not a literal address and port.
std::string GetBindStr(std::string_view text);

struct HostAndPort {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};
// "host:port" split at its last ":", one pair of brackets removed from the
// host; an empty host and 0 on failure (blank, ",", "@" or "!" in the text, a
// ":" missing, first or last, an empty host, brackets left in the host, or a
// port that is not a 16-bit decimal number).
HostAndPort SplitHostAndPort(std::string_view text);

// [GetBindStr(text)] when that is not empty; otherwise, for "host:port", one
// binding text per address the system resolver gives for the host, in its
// order; otherwise (or when resolving fails) an empty list.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

// The general "host:port" split of dial addresses: the last ":" separates
// the port (which may be empty); a host holding ":" must be in brackets,
// which are removed. Errors are "address <text>: missing port in address"
// and the like, of kind "*net.AddrError".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", the host in brackets when it holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// "1.2.3.4:80" or "[::1]:80" for a socket address; "" for other families.
std::string SockaddrString(const sockaddr* sa);
// The local and remote addresses of a connected socket, as SockaddrString.
std::string LocalAddrString(int fd);
std::string RemoteAddrString(int fd);

}  // namespace hx::net

/*
 * Draws random hex identifiers from the kernel and derives repeatable ones from MD5 digests.
 * Random bytes are read through a swappable function pointer, atomic so that it can be exchanged
 * while other threads draw.
 */
#include "core/ident.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/error.h"

namespace hx {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

namespace {

std::atomic<internal::GetRandomFn> g_getrandom{&::getrandom};

}  // namespace

internal::GetRandomFn internal::SetGetRandomForTest(GetRandomFn fn) {
  return g_getrandom.exchange(fn);
}

std::string Rand(size_t size) {
  std::vector<uint8_t> buf(size, 0);
  size_t got = 0;
  // getrandom may give fewer bytes than asked, so each turn requests only the rest: after 10 of
  // 16, the next call asks for 6 at offset 10.
  while (got < size) {
    ssize_t n = g_getrandom.load()(buf.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zeros or a short string would make identifiers that collide: without
    // the random source the agent cannot go on.
    if (n < 0) FatalError("the system random source failed: getrandom: " + ErrnoText(errno));
    if (n == 0) FatalError("the system random source failed: getrandom gave no bytes");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (uint8_t b : buf) {
    // High nibble first, so 0x3a becomes "3a".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

uint64_t IDFromString(std::string_view text) {
  auto d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

}  // namespace hx

/*
 * Turns observations into bytes, either text lines that pile up in the caller's buffer or one
 * binary packet that replaces its contents. The packet's body is written first and its header
 * filled in last, when size and count are known. A caller with more observations than fit calls
 * again with those left over.
 */
#include "aggregator/encode.h"

#include <charconv>
#include <cstring>

#include "core/error.h"
#include "gofmt/gofmt.h"

namespace hx::aggregator {
namespace {

// Works from the last byte back and drops higher bits: 283 in 2 bytes gives 01 1b.
void PutBE(char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

void encodeObservation(const Observation& o, std::string& buf) {
  double value = o.Value;
  switch (o.Type) {
    case kCount:
    case kTotal:
    case kGauge:
      break;
    case kDuration:
      value /= 1000;
      break;
    default:
      // Nothing has been appended yet, so `buf` is left unchanged.
      throw Panic(std::string("unimplemented type ") + o.Type);
  }
  if (o.Host != 0) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, o.Host).ptr;
    buf.append(digits, end);
    buf += ' ';
  }
  buf.append(o.Name);
  buf += ' ';
  gofmt::AppendFloatF(buf, value);
  if (o.Type == kDuration) buf.append("us");
  buf += ' ';
  buf += o.Type;
}

size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::string& buf,
                                size_t capacity) {
  buf.clear();
  if (obs.empty() || capacity < kPacketHeader) return 0;
  buf.resize(kPacketHeader);
  size_t n = 0;
  for (const Observation& o : obs) {
    // An overlong name ends the packet early; the next call, starting at it, gives 0.
    if (o.Name.size() > kMaxBinaryName ||
        buf.size() + kObservationHeader + o.Name.size() > capacity) {
      break;
    }
    char head[kObservationHeader];
    uint64_t bits;
    std::memcpy(&bits, &o.Value, sizeof bits);
    PutBE(head, bits, 8);
    head[8] = o.Type;
    head[9] = static_cast<char>(o.Name.size());
    buf.append(head, sizeof head);
    buf.append(o.Name);
    ++n;
  }
  if (n == 0) {
    buf.clear();
    return 0;
  }
  char* h = buf.data();
  PutBE(h, buf.size(), 2);
  PutBE(h + 2, n, 2);
  // Later observations' hosts and timestamps are not sent, so the span should share one of each.
  PutBE(h + 4, obs[0].Host, 8);
  PutBE(h + 12, obs[0].Timestamp.value, 4);
  return n;
}

}  // namespace hx::aggregator

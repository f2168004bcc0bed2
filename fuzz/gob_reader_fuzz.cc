// The record-stream reader on arbitrary bytes: it must end every stream with
// a record, a clean end or an error, never read or write out of bounds, and
// never produce more (or drop more records as too long) than the input could
// hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gob/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  hx::gob::MemorySource source(input);
  hx::gob::Decoder decoder(source);
  size_t records = 0;
  for (;;) {
    hx::api::QuerySample s;
    auto r = decoder.Decode(s);
    if (!r) {
      // Once failed, the reader keeps failing the same way.
      hx::api::QuerySample again;
      if (decoder.Decode(again).has_value()) std::abort();
      break;
    }
    // Every record takes at least one byte of the stream, and nothing in it
    // is longer than the stream.
    if (++records > size) std::abort();
    size_t texts = s.Text.size() + s.Database.size() + s.User.size() + s.Origin.size() +
                   s.ApplicationName.size() + s.SampleError.size() + s.ConnectionId.size() +
                   s.TextEmptyReason.size();
    if (texts > size) std::abort();
    if (s.FailedRules && s.FailedRules->size() > size) std::abort();
    if (s.Internal.size() > size) std::abort();
  }
  // A record is dropped as too long only once its bytes were read past.
  if (decoder.skipped() > size / hx::gob::kMaxMessage) std::abort();
  return 0;
}

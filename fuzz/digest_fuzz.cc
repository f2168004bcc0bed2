// The query digest on arbitrary bytes. The first five bytes choose the call:
// flags (3 bytes), the length limit (1 byte: 0 to 254, or 255 for the
// default), and the settings (tag delimiters, column-strip expressions); the
// rest is the query. The digest must never read or write out of bounds,
// stay within the size bounds digest.h gives, and give the same result twice.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "digest/digest.h"

namespace {

using hx::digest::Digester;
using hx::digest::DigestResult;
using hx::digest::SqlDigestFlags;

Digester Make(bool expressions, uint32_t max_length) {
  Digester d;
  d.SetMaxLength(max_length);
  if (expressions) {
    if (!d.SetColumnStripRegexp("(?i)from", {}).has_value()) std::abort();
    const std::string insert[] = {"insert"};
    if (!d.SetColumnStripRegexp("values", insert).has_value()) std::abort();
  }
  return d;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t flags =
      (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16) & 0x7fffe;
  const uint32_t limit = data[3] == 255 ? hx::digest::kDefaultMaxLength : data[3];
  const uint8_t mode = data[4];
  const std::string_view query(reinterpret_cast<const char*>(data) + 5, size - 5);

  static Digester plain[2] = {Make(false, 0), Make(true, 0)};
  Digester& d = plain[mode & 1];
  d.SetMaxLength(limit);
  const std::string delimiters[] = {mode & 2 ? ":," : "= "};

  const SqlDigestFlags f(flags);
  const DigestResult a = d.Digest(query, f, delimiters);
  const DigestResult b = d.Digest(query, f, delimiters);
  Check(a.digest == b.digest && a.verb == b.verb && a.tags == b.tags && a.comments == b.comments &&
        a.truncated == b.truncated);

  // What the scan may read: the query, or L + 63 bytes of it when cut.
  const bool cut = limit < query.size() && !f.Has(hx::digest::kIgnoreLengthLimit);
  if (cut && limit == 0) {
    Check(a.digest.empty() && a.comments.empty() && a.tags.empty() && !a.truncated);
    return 0;
  }
  const size_t readable =
      cut ? std::min(query.size(), limit + hx::digest::kTokenSlack) : query.size();
  Check(a.digest.size() <= readable);
  Check(a.verb.size() <= a.digest.size());
  if (a.comments.empty()) return 0;
  Check(f.Has(hx::digest::kCollectComments));
  Check(a.comments.size() <= readable + 5);
  Check(a.comments.starts_with("/* ") && a.comments.ends_with("*/"));
  for (const auto& t : a.tags)
    Check(!t.Name.empty() && !t.Value.empty() && t.Name.size() + t.Value.size() <= readable);
  return 0;
}

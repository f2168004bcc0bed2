// The binding list ("binding" option) without name resolution. A list that
// parses is in canonical form once written: written again it parses to the
// same entries and namespace; every entry is an address and a port, there is
// at least one, never more than the text has pieces, and the namespace does
// not hold the wrapping's opening "@(".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conn/bindings.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = hx::conn::ParseBindings(text, false);
  if (!b) return 0;
  Check(!b->bind.empty());
  size_t pieces = 1;
  for (char c : text) pieces += c == ',';
  Check(b->bind.size() <= pieces);
  Check(b->ns.find("@(") == std::string::npos);
  for (const std::string& e : b->bind) {
    const size_t colon = e.rfind(':');
    Check(colon != std::string::npos && colon + 1 < e.size());
    for (char c : e.substr(colon + 1)) Check(c >= '0' && c <= '9');
    Check(e.find(',') == std::string::npos);
  }
  const std::string written = b->String();
  auto again = hx::conn::ParseBindings(written, false);
  Check(again.has_value());
  Check(again->bind == b->bind && again->ns == b->ns && again->String() == written);
  return 0;
}

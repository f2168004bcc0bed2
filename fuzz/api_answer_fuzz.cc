// The service API's answer decoders. The first byte picks the decoder: the
// map of texts (configuration, credentials), the map of integers (the
// cluster's number), the gateway's SaveSamples answer, its raw JSON text, and
// the check of raw JSON. Each gives a value or an error, the same twice,
// holds no more than the answer, and agrees with the others on what is one
// JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/records.h"
#include "api/secgw_records.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void Same(const R& a, const R& b) {
  Check(a.has_value() == b.has_value());
  if (!a) {
    Check(!a.error().message().empty() && a.error().message() == b.error().message());
  }
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool one_value = hx::api::CheckRawJson(json).has_value();
  switch (data[0] % 4) {
    case 0: {
      auto a = hx::api::ParseStringMap(json);
      Same(a, hx::api::ParseStringMap(json));
      if (!a) break;
      Check(one_value);
      Check(*a == *hx::api::ParseStringMap(json));
      size_t total = 0;
      for (const auto& [k, v] : *a) total += k.size() + v.size();
      Check(total <= json.size());
      // The reader only lets valid UTF-8 through, so writing the map back
      // and reading it again gives the same map.
      auto again = hx::api::ParseStringMap(hx::api::ToJson(*a));
      Check(again.has_value() && *again == *a);
      break;
    }
    case 1: {
      auto a = hx::api::ParseIntMap(json);
      Same(a, hx::api::ParseIntMap(json));
      if (!a) break;
      Check(one_value);
      Check(*a == *hx::api::ParseIntMap(json));
      Check(a->size() <= json.size());
      break;
    }
    case 2: {
      auto a = hx::secgw::ParseSaveSamplesResponse(json);
      Same(a, hx::secgw::ParseSaveSamplesResponse(json));
      if (!a) break;
      Check(one_value);
      size_t total = 0;
      for (const auto& id : a->SampleID) total += id.size();
      Check(total <= json.size() && a->SampleID.size() <= json.size());
      break;
    }
    case 3: {
      auto a = hx::secgw::ParseRawJsonString(json);
      Same(a, hx::secgw::ParseRawJsonString(json));
      if (Blank(json)) {
        Check(a.has_value() && a->json == "null");
        break;
      }
      Check(a.has_value() == one_value);
      if (!a) break;
      // The value itself, without the blanks around it, and still one value.
      Check(a->json.size() <= json.size());
      Check(json.find(a->json) != std::string_view::npos);
      Check(hx::api::CheckRawJson(a->json).has_value());
      auto written = hx::secgw::ToJson(*a);
      Check(written.has_value() && *written == a->json);
      break;
    }
  }
  return 0;
}

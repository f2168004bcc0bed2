// The records of the security gateway's SaveSamples call, and their JSON.
// Texts are escaped as in the API records (api::JsonString).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hx::secgw {

// Text that holds one JSON value. Written unchanged, or as null when empty;
// writing fails when the text is not one JSON value.
struct RawJsonString {
  std::string json;
};

// One sample's sensitive parts, as handed to the gateway.
struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string HxSgID;  // key "hxsgId", omitted when empty
};

// The gateway's answer: one reference per sample sent, in request order.
struct SaveSamplesResponse {
  std::vector<std::string> SampleID;  // key "hashes"
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};

Result<std::string> ToJson(const RawJsonString& r);
Result<std::string> ToJson(const QuerySample& s);
Result<std::string> ToJson(const std::vector<QuerySample>& samples);

// The raw JSON of the one value in `json` (without the blanks around it), or
// "null" when `json` holds nothing but blanks.
Result<RawJsonString> ParseRawJsonString(std::string_view json);

// Keys match regardless of ASCII case, later duplicates win, unknown keys are
// skipped and missing ones leave the defaults; null leaves a number as it is,
// empties "hashes" and reads as "" inside it. Integers only for the numbers.
Result<SaveSamplesResponse> ParseSaveSamplesResponse(std::string_view json);

}  // namespace hx::secgw

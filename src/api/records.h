// The records that travel in the service API calls, and their JSON.
//
// Writing rules shared by every record:
// - keys in the order the fields are declared; "omitted when empty" fields
//   leave their key out at "", 0, false or an empty list/map/raw value;
// - unsigned 64-bit fields marked "as text" are written as a quoted decimal;
// - byte lists are base64 (standard alphabet, padded);
// - maps are written with sorted keys (std::map);
// - floats as the service's encoder writes float64: shortest round-trip
//   digits, plain decimal in [1e-6, 1e21), exponent form outside ("1e+21",
//   "1e-7"); NaN and infinities are an error ("json: unsupported value: NaN");
// - texts are escaped as the service's encoder does (see JsonString).
//
// Raw JSON fields (Assert::Objects, QuerySample::Plan) hold one JSON value as
// text, empty meaning absent. They are embedded unchanged after a check that
// the text is exactly one JSON value; a field that fails the check fails the
// whole write. That is why the writers of records with raw JSON or float
// fields return a Result, and the others a plain string.
//
// Times ("Ts") are uint32_t seconds since 1970 in UTC, the value of hx::Ts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hx::api {

// One event of the service's event stream.
struct Event {
  uint32_t Start = 0;  // Ts
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // as text
  std::string Message;
  std::string Meta;
  std::string Action;     // omitted when empty
  uint32_t Alert = 0;     // omitted when empty
  bool Internal = false;  // omitted when empty
  bool Resolved = false;  // omitted when empty
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;  // Ts
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;  // empty is written as []
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                         // key "extra"
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;  // Ts
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;  // a number, not a byte list
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // omitted when empty
  std::string Objects;     // raw JSON, omitted when empty
};

struct RuleResult {
  std::string Id;
  std::string Message;  // omitted when empty
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

// One sampled query.
struct QuerySample {
  uint64_t Query = 0;    // as text
  std::string Database;  // key "db"
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  // base64; empty is the absent text and is written as null, as the sample
  // stages never keep an empty text apart from a removed one.
  std::vector<uint8_t> Text;
  bool Truncated = false;
  std::string SampleError;      // key "sampleerror", omitted when empty
  uint32_t SampleWarnings = 0;  // key "samplewarnings", omitted when empty
  // Raw JSON, omitted when empty. A plan that is a text is stored as its JSON
  // string (JsonString(text)).
  std::string Plan;
  std::optional<std::vector<RuleResult>> FailedRules;  // null when absent
  std::optional<api::ExplainError> ExplainError;       // omitted when absent
  std::string ConnectionId;                            // omitted when empty
  // Carried between the agent's own stages; never written.
  std::map<std::string, std::vector<uint8_t>> Internal;
  std::string TextEmptyReason;  // omitted when empty
};

// One reported option.
struct ConfigElem {
  std::string Value;
  std::string Source;      // omitted when empty
  bool Sensitive = false;  // omitted when empty
};

// The body of ReportConfig: {"Elems":{name:ConfigElem,...}}. The map is
// always a fresh one, so an empty map is written as {}.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

// `s` as a JSON string, quotes included, escaped as the service's encoder
// does: \" \\ \n \r \t, other control characters and < > & U+2028 U+2029 as
// \u00XX / \u2028 (lower-case hex, so \b is \u0008), bytes that are not valid
// UTF-8 as \ufffd; everything else as it is.
std::string JsonString(std::string_view s);

// Bytes as standard base64 text, padded.
std::string Base64(std::string_view bytes);

// Succeeds when `raw` is exactly one JSON value (blanks around it allowed).
Result<> CheckRawJson(std::string_view raw);

// Writers. Lists are written as [] when empty, maps as {}.
Result<std::string> ToJson(const Event& e);
std::string ToJson(const AgentTaskStatus& t);
std::string ToJson(const AgentStatus& s);
std::string ToJson(const AgentFeature& f);
std::string ToJson(const std::vector<AgentFeature>& features);
Result<std::string> ToJson(const Assert& a);
Result<std::string> ToJson(const std::vector<Assert>& asserts);
std::string ToJson(const RuleResult& r);
std::string ToJson(const ExplainError& e);
Result<std::string> ToJson(const QuerySample& s);
Result<std::string> ToJson(const std::vector<QuerySample>& samples);
std::string ToJson(const ConfigElem& e);
std::string ToJson(const ConfigData& d);
std::string ToJson(const std::map<std::string, std::string>& m);

// Readers, decoding as the service's own clients do: a top-level null gives
// an empty map, a null value gives the zero value, later duplicate keys win,
// and any other type mismatch is an error ("json: cannot unmarshal number
// into Go value of type string").
Result<std::map<std::string, std::string>> ParseStringMap(std::string_view json);
// Integer values only (a signed 64-bit int): 12.5, 1e3, "7" and values beyond 64 bits are errors.
Result<std::map<std::string, int64_t>> ParseIntMap(std::string_view json);

}  // namespace hx::api

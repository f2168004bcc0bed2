/*
 * Turns query samples into the gateway's JSON and its answer back into a record. Writing goes
 * through one shared Write per sample, so a single sample and an array of them have the same form.
 * Raw JSON text is checked on the way in and on the way out, and the first failure ends the whole
 * operation without a partial result.
 */
#include "api/secgw_records.h"

#include <simdjson.h>

#include "api/json_kind.h"
#include "api/json_writer.h"
#include "api/records.h"
#include "core/strings.h"

namespace hx::secgw {
namespace {

using api::JsonWriter;

Result<> Write(JsonWriter& w, const QuerySample& s) {
  w.StartObject();
  w.Key("text");
  w.String(s.Text);
  w.Key("plan");
  if (s.Plan.json.empty()) {
    w.Null();
  } else {
    // The plan is inserted as it stands, not quoted like the text, so a malformed one would break
    // the whole document around it.
    if (auto ok = api::CheckRawJson(s.Plan.json); !ok) {
      return Fail("json: raw value of \"plan\": " + ok.error().message());
    }
    w.Raw(s.Plan.json);
  }
  w.Key("planErrMsg");
  w.String(s.PlanErrMsg);
  if (!s.HxSgID.empty()) {
    w.Key("hxsgId");
    w.String(s.HxSgID);
  }
  w.EndObject();
  return {};
}

Error FieldTypeError(simdjson::dom::element v, std::string_view field, std::string_view type) {
  return Error(std::string("json: cannot unmarshal ") + api::JsonKindName(v) +
               " into Go struct field SaveSamplesResponse." + std::string(field) + " of type " +
               std::string(type));
}

constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

Result<std::string> ToJson(const RawJsonString& r) {
  if (r.json.empty()) return "null";
  if (auto ok = api::CheckRawJson(r.json); !ok) return Fail(ok.error());
  return r.json;
}

Result<std::string> ToJson(const QuerySample& s) {
  JsonWriter w;
  if (auto ok = Write(w, s); !ok) return Fail(ok.error());
  return w.Text();
}

Result<std::string> ToJson(const std::vector<QuerySample>& samples) {
  JsonWriter w;
  w.StartArray();
  for (const auto& s : samples) {
    // One bad plan fails the whole batch; the text written so far is dropped with the writer.
    if (auto ok = Write(w, s); !ok) return Fail(ok.error());
  }
  w.EndArray();
  return w.Text();
}

Result<RawJsonString> ParseRawJsonString(std::string_view json) {
  const size_t first = json.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return RawJsonString{"null"};
  // For "  [1] \n" the first non-blank is at 2 and the last at 4, so 3 characters remain: "[1]".
  json = json.substr(first, json.find_last_not_of(kBlanks) - first + 1);
  if (auto ok = api::CheckRawJson(json); !ok) return Fail(ok.error());
  return RawJsonString{std::string(json)};
}

Result<SaveSamplesResponse> ParseSaveSamplesResponse(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(doc)) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  SaveSamplesResponse out;
  if (doc.is_null()) return out;
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) {
    return Fail(std::string("json: cannot unmarshal ") + api::JsonKindName(doc) +
                " into Go value of type secgw.SaveSamplesResponse");
  }
  for (auto field : obj) {
    const simdjson::dom::element v = field.value;
    if (EqualFold(field.key, "hashes")) {
      // Clearing first makes a repeated key replace the list: "hashes":["a"] followed by
      // "Hashes":["b"] gives just "b".
      out.SampleID.clear();
      if (v.is_null()) continue;
      simdjson::dom::array list;
      if (v.get(list) != simdjson::SUCCESS) return Fail(FieldTypeError(v, "hashes", "[]string"));
      for (simdjson::dom::element item : list) {
        std::string_view s;
        if (!item.is_null() && item.get(s) != simdjson::SUCCESS) {
          return Fail(FieldTypeError(item, "hashes", "string"));
        }
        // A null item leaves the view empty and still adds an entry, which keeps later references
        // at their positions. The string is copied because the view points into the parser's
        // memory, which is gone after the return.
        out.SampleID.emplace_back(s);
      }
      continue;
    }
    int64_t* target = EqualFold(field.key, "known")      ? &out.Known
                      : EqualFold(field.key, "queued")   ? &out.Queued
                      : EqualFold(field.key, "overload") ? &out.Overload
                                                         : nullptr;
    // Unknown keys are skipped before their type is looked at, so they may hold any JSON value.
    if (target == nullptr || v.is_null()) continue;
    if (v.get(*target) != simdjson::SUCCESS) {
      return Fail(FieldTypeError(v, std::string(field.key), "int"));
    }
  }
  return out;
}

}  // namespace hx::secgw

/*
 * Turns the service API records into JSON text and reads flat JSON objects back into maps. Each
 * ToJson overload goes through Plain or Checked, which run the matching Write over a fresh Out and
 * take the text from it. Out remembers a float or raw value that cannot be written, so no Write
 * function has to stop or return an error. Checked reports that failure through Finish; Plain
 * takes the text without looking at it, so it suits only records without floats or raw JSON.
 * Reading goes through ParseMap, which is given a small function to decode one value.
 */
#include "api/records.h"

#include "api/json_kind.h"
#include "api/json_writer.h"

#include <openssl/evp.h>
#include <simdjson.h>

#include <cmath>
#include <optional>

#include "core/strings.h"
#include "gofmt/gofmt.h"

namespace hx::api {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF
// are invalid).
size_t Utf8Len(std::string_view s, size_t i) {
  // Past the end this gives 0, which no continuation range accepts, so a sequence cut short by the
  // end of the text fails without a length check.
  auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  // ASCII bytes get 0 here too, so the caller has to deal with them before it calls.
  const unsigned c = at(0);
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under U+0800, which is overlong. After
    // ED a second byte above 9F would be a surrogate, from U+D800 on.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
    // the last one allowed.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// Appends to `out` without clearing it. Each turn of the loop handles one ASCII byte, one whole
// UTF-8 sequence or one bad byte, and each branch moves i past exactly what it consumed.
void AppendServiceJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex4 = [&](unsigned c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  // Room for the text and its two quotes; escapes can still make the string grow, up to six
  // characters for one byte.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': hex4(c); break;
        default:
          if (c < 0x20) {
            hex4(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
    } else if (const size_t n = Utf8Len(s, i); n == 0) {
      // Skipping one byte only makes the next one be judged afresh. ED A0 80 gives three
      // replacements, and a good character after a bad byte is kept.
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The n == 3 test comes first, so both bytes
      // after s[i] are known to exist.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

namespace {

// The api:: prefix is needed: inside this unnamed namespace a bare Base64 would find only this
// overload, which hides the one from the header.
std::string Base64(const std::vector<uint8_t>& bytes) {
  return api::Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A streaming object writer with the record rules. The first failure (a raw
// value that is not JSON, a float that JSON cannot hold) is kept and returned
// by Finish.
class Out {
 public:
  void StartObject() { w_.StartObject(); }
  void EndObject() { w_.EndObject(); }
  void StartArray() { w_.StartArray(); }
  void EndArray() { w_.EndArray(); }

  // Keys of the records are plain ASCII names, written as they are.
  Out& Key(const char* k) {
    w_.Key(k);
    return *this;
  }
  void MapKey(std::string_view k) { w_.MapKey(k); }

  void Str(std::string_view s) { w_.String(s); }
  void Null() { w_.Null(); }
  void Bool(bool b) { w_.Bool(b); }
  void I64(int64_t v) { w_.Int64(v); }
  void U64(uint64_t v) { w_.Uint64(v); }
  // Quoted digits keep the exact value for readers that hold JSON numbers as doubles, which are
  // exact only up to 2^53.
  void U64Text(uint64_t v) { w_.String(std::to_string(v)); }
  void Bytes(const std::vector<uint8_t>& b) {
    if (b.empty()) {
      w_.Null();
    } else {
      w_.String(Base64(b));
    }
  }

  void F64(double v) {
    if (!std::isfinite(v)) {
      SetError("json: unsupported value: " + gofmt::FloatV(v));
      // A placeholder, so that the key already written still gets a value and the remaining Write
      // calls can go on. Finish returns the error instead of this text.
      w_.Raw("0");
      return;
    }
    const double abs = std::fabs(v);
    std::string t;
    // Zero is below 1e-6 but must take the decimal form, hence the first test. -0.0 compares equal
    // to 0 and follows it, giving "-0".
    if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
      t = gofmt::FloatV(v);  // exponent form: "1e+21", "1.5e-07"
      // A one-digit negative exponent loses its leading zero: "1e-7".
      const size_t n = t.size();
      // In "1e-07" n is 5, so 'e', '-' and '0' are found at 1, 2 and 3, and index 3 is erased.
      // "1.5e-10" has a '1' in that place and stays whole.
      if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
    } else {
      t = gofmt::FloatF(v);
    }
    w_.Raw(t);
  }

  // One JSON value, embedded unchanged after it passed CheckRawJson.
  void Raw(const char* key, std::string_view raw) {
    // `key` serves only the error message; the caller must already have written it with Key.
    if (auto ok = CheckRawJson(raw); !ok) {
      SetError(std::string("json: raw value of \"") + key + "\": " + ok.error().message());
      w_.Null();
      return;
    }
    w_.Raw(raw);
  }

  std::string Text() const { return w_.Text(); }
  Result<std::string> Finish() const {
    if (error_) return Fail(*error_);
    return Text();
  }

 private:
  void SetError(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  JsonWriter w_;
  std::optional<std::string> error_;
};

// Write overloads for item types may stand below this template: argument-dependent lookup finds
// them when it is instantiated.
template <class T>
void Write(Out& o, const std::vector<T>& items) {
  o.StartArray();
  for (const auto& item : items) Write(o, item);
  o.EndArray();
}

void Write(Out& o, const std::map<std::string, std::string>& m) {
  o.StartObject();
  for (const auto& [k, v] : m) {
    o.MapKey(k);
    o.Str(v);
  }
  o.EndObject();
}

// Host goes out as a bare number and Digest as quoted text, though both have 64 bits. Duration and
// Score can fail, so an Event has to go through Checked.
void Write(Out& o, const Event& e) {
  o.StartObject();
  o.Key("start").U64(e.Start);
  o.Key("uuid").Str(e.UUID);
  o.Key("host").U64(e.Host);
  o.Key("type").Str(e.Type);
  if (!e.Category.empty()) o.Key("category").Str(e.Category);
  o.Key("group").Str(e.Group);
  o.Key("metric").Str(e.Metric);
  o.Key("duration").F64(e.Duration);
  o.Key("level").Str(e.Level);
  o.Key("score").F64(e.Score);
  o.Key("digest").U64Text(e.Digest);
  o.Key("message").Str(e.Message);
  o.Key("meta").Str(e.Meta);
  if (!e.Action.empty()) o.Key("action").Str(e.Action);
  if (e.Alert != 0) o.Key("alert").U64(e.Alert);
  if (e.Internal) o.Key("internal").Bool(true);
  if (e.Resolved) o.Key("resolved").Bool(true);
  o.EndObject();
}

void Write(Out& o, const AgentTaskStatus& t) {
  o.StartObject();
  o.Key("name").Str(t.Name);
  o.Key("status").Str(t.Status);
  o.Key("event").Str(t.Event);
  o.Key("ts").U64(t.Ts);
  o.EndObject();
}

void Write(Out& o, const AgentStatus& s) {
  o.StartObject();
  o.Key("pid").I64(s.Pid);
  o.Key("version").Str(s.Version);
  o.Key("started").U64(s.Started);
  o.Key("sha").Str(s.Sha);
  o.Key("ts").U64(s.Ts);
  o.Key("tasks");
  // Written even when there are no tasks, which gives [], unlike the attributes of a feature,
  // whose key is then left out.
  Write(o, s.Tasks);
  o.EndObject();
}

void Write(Out& o, const AgentFeature& f) {
  o.StartObject();
  o.Key("name").Str(f.Name);
  o.Key("description").Str(f.Description);
  o.Key("state").Str(f.State);
  o.Key("severity").Str(f.Severity);
  o.Key("extra").Str(f.StateExtra);
  if (!f.Attributes.empty()) {
    o.Key("attributes");
    Write(o, f.Attributes);
  }
  o.Key("ts").U64(f.Ts);
  o.EndObject();
}

void Write(Out& o, const Assert& a) {
  o.StartObject();
  o.Key("id").U64(a.ID);
  o.Key("host").U64(a.Host);
  o.Key("assertType").U64(a.AssertType);
  o.Key("checkTs").U64(a.CheckTs);
  o.Key("lastSeen").U64(a.LastSeen);
  o.Key("passed").Bool(a.Passed);
  // The uint64_t parameter widens the uint8_t, so 255 is written as the number 255 and not as a
  // character.
  o.Key("suppressed").U64(a.Suppressed);
  o.Key("userSuppressed").U64(a.UserSuppressed);
  o.Key("condition").Str(a.Condition);
  o.Key("message").Str(a.Message);
  o.Key("severity").Str(a.Severity);
  if (a.ObjectsID != 0) o.Key("objectsID").U64(a.ObjectsID);
  // Empty text is not a JSON value and would fail the check in Raw, so the emptiness test must
  // come first.
  if (!a.Objects.empty()) o.Key("objects").Raw("objects", a.Objects);
  o.EndObject();
}

void Write(Out& o, const RuleResult& r) {
  o.StartObject();
  o.Key("id").Str(r.Id);
  if (!r.Message.empty()) o.Key("message").Str(r.Message);
  o.EndObject();
}

void Write(Out& o, const ExplainError& e) {
  o.StartObject();
  o.Key("code").I64(e.Code);
  o.Key("codeStr").Str(e.CodeStr);
  o.Key("message").Str(e.Message);
  o.EndObject();
}

void Write(Out& o, const QuerySample& s) {
  o.StartObject();
  o.Key("query").U64Text(s.Query);
  o.Key("db").Str(s.Database);
  o.Key("user").Str(s.User);
  o.Key("origin").Str(s.Origin);
  o.Key("applicationName").Str(s.ApplicationName);
  o.Key("host").U64(s.Host);
  o.Key("ts").U64(s.Ts);
  o.Key("latency").F64(s.Latency);
  o.Key("text").Bytes(s.Text);
  o.Key("truncated").Bool(s.Truncated);
  if (!s.SampleError.empty()) o.Key("sampleerror").Str(s.SampleError);
  if (s.SampleWarnings != 0) o.Key("samplewarnings").U64(s.SampleWarnings);
  if (!s.Plan.empty()) o.Key("plan").Raw("plan", s.Plan);
  // This key is present in every sample: null when no list is set, [] when the list is set but
  // empty.
  o.Key("FailedRules");
  if (s.FailedRules) {
    Write(o, *s.FailedRules);
  } else {
    o.Null();
  }
  if (s.ExplainError) {
    o.Key("explainError");
    Write(o, *s.ExplainError);
  }
  if (!s.ConnectionId.empty()) o.Key("connectionId").Str(s.ConnectionId);
  if (!s.TextEmptyReason.empty()) o.Key("textEmptyReason").Str(s.TextEmptyReason);
  o.EndObject();
}

void Write(Out& o, const ConfigElem& e) {
  o.StartObject();
  o.Key("value").Str(e.Value);
  if (!e.Source.empty()) o.Key("source").Str(e.Source);
  if (e.Sensitive) o.Key("sensitive").Bool(true);
  o.EndObject();
}

void Write(Out& o, const ConfigData& d) {
  o.StartObject();
  o.Key("Elems");
  o.StartObject();
  for (const auto& [name, elem] : d.Elems) {
    o.MapKey(name);
    Write(o, elem);
  }
  o.EndObject();
  o.EndObject();
}

// A type that gains a float or raw JSON field has to move to Checked, or a failure would come out
// as a placeholder 0 or null.
template <class T>
std::string Plain(const T& v) {
  Out o;
  Write(o, v);
  return o.Text();
}

template <class T>
Result<std::string> Checked(const T& v) {
  Out o;
  Write(o, v);
  return o.Finish();
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out;
  AppendServiceJsonString(out, s);
  return out;
}

Result<> CheckRawJson(std::string_view raw) {
  // One parser per thread: its buffers are reused from sample to sample.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element value;
  // padded_string copies the text and adds the padding simdjson reads into, so `raw` may be any
  // view. Only the outcome matters; the parsed value is not used.
  if (auto err = parser.parse(simdjson::padded_string(raw)).get(value)) {
    return Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  return {};
}

Result<std::string> ToJson(const Event& e) { return Checked(e); }
std::string ToJson(const AgentTaskStatus& t) { return Plain(t); }
std::string ToJson(const AgentStatus& s) { return Plain(s); }
std::string ToJson(const AgentFeature& f) { return Plain(f); }
std::string ToJson(const std::vector<AgentFeature>& features) { return Plain(features); }
Result<std::string> ToJson(const Assert& a) { return Checked(a); }
Result<std::string> ToJson(const std::vector<Assert>& asserts) { return Checked(asserts); }
std::string ToJson(const RuleResult& r) { return Plain(r); }
std::string ToJson(const ExplainError& e) { return Plain(e); }
Result<std::string> ToJson(const QuerySample& s) { return Checked(s); }
Result<std::string> ToJson(const std::vector<QuerySample>& samples) { return Checked(samples); }
std::string ToJson(const ConfigElem& e) { return Plain(e); }
std::string ToJson(const ConfigData& d) { return Plain(d); }
std::string ToJson(const std::map<std::string, std::string>& m) { return Plain(m); }

namespace {

Error TypeError(simdjson::dom::element v, std::string_view type) {
  return Error(std::string("json: cannot unmarshal ") + JsonKindName(v) + " into Go value of type " +
               std::string(type));
}

// Decodes a JSON object whose values `one` turns into V; null as a whole
// gives an empty map, a null value V{}.
template <class V, class F>
Result<std::map<std::string, V>> ParseMap(std::string_view json, std::string_view type, F one) {
  // The parsed document lives in the parser, not in the temporary input, so the parser must last
  // until the loop has copied keys and values out.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(simdjson::padded_string(json)).get(doc)) {
    return Fail(std::string("json: ") + simdjson::error_message(err));
  }
  std::map<std::string, V> out;
  // Must come before the object test, which would report null as a type mismatch.
  if (doc.is_null()) return out;
  simdjson::dom::object obj;
  if (doc.get(obj) != simdjson::SUCCESS) return Fail(TypeError(doc, type));
  for (auto field : obj) {
    V v{};
    // A null never reaches `one`, which would reject it; the entry keeps V{}, such as "" or 0.
    if (!field.value.is_null()) {
      auto r = one(field.value);
      if (!r) return Fail(std::move(r.error()));
      v = std::move(*r);
    }
    // Replaces an earlier entry, so {"a":"1","a":"2"} gives "2"; a plain insert would keep "1".
    out.insert_or_assign(std::string(field.key), std::move(v));
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> ParseStringMap(std::string_view json) {
  return ParseMap<std::string>(json, "map[string]string",
                               [](simdjson::dom::element v) -> Result<std::string> {
                                 std::string_view s;
                                 if (v.get(s) != simdjson::SUCCESS)
                                   return Fail(TypeError(v, "string"));
                                 // A copy, because the view points into the parser's memory, which
                                 // ends with ParseMap.
                                 return std::string(s);
                               });
}

Result<std::map<std::string, int64_t>> ParseIntMap(std::string_view json) {
  return ParseMap<int64_t>(json, "map[string]int", [](simdjson::dom::element v) -> Result<int64_t> {
    int64_t n = 0;
    // simdjson reads 1e3 as a double and 9223372036854775808 as unsigned, so neither converts to
    // int64_t here.
    if (v.get(n) != simdjson::SUCCESS) return Fail(TypeError(v, "int"));
    return n;
  });
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the zero byte
  // EVP_EncodeBlock adds. Eight bytes need 4 * 3 + 1 = 13.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the closing zero byte, so this cuts it off: 13 becomes 12.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace hx::api

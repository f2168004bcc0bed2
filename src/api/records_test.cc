/*
 * Pins down the JSON of the api and secgw records and the behaviour of the readers that decode
 * service answers. The tables pair an input with the exact text expected, so key order, blanks and
 * left-out keys all count. Writers that can fail go through Value, which turns a failure into
 * marked text that the comparison then prints. Where simdjson supplies the reason for a failure,
 * only the start of the message is compared, so its wording may change without breaking a test.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/secgw_records.h"

namespace hx {
namespace {

// Copies by the length of the view, so zero bytes inside a std::string argument are kept.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The value of a Result<std::string>, or the error text marked as such so a
// mismatch shows it.
template <class R>
std::string Value(const R& r) {
  // An error never equals an expected JSON text, so a failed write shows up as an ordinary
  // mismatch, with its reason.
  return r ? *r : "error: " + r.error().message();
}

// Covers each branch of the escaper. The first case shows that '/' and 0x7F go out unescaped; its
// expected text is split in three because a raw literal would not turn \x7f into a byte. The bad
// UTF-8 cases count replacements: F4 90 80 80 gives four, one for each byte, since after the
// rejected F4 the other three are judged alone.
TEST(JsonString, EscapesLikeTheServiceEncoder) {
  const struct {
    // A std::string because one input holds a zero byte, which a C string would end at. The
    // expected text can be a C string, as that byte is escaped there.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain /text/ \x7f", R"("plain /text/ )"
                            "\x7f"
                            R"(")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"é中😀", R"("é中😀")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Bytes that are not UTF-8 become U+FFFD one by one: a lone byte, a
      // cut-short sequence, an overlong form, a surrogate, beyond U+10FFFF.
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      // An escaped backslash followed by a letter is not an escape.
      {"\\b\\u0041", R"("\\b\\u0041")"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::JsonString(c.in), c.want) << c.in;
}

TEST(EventJson, Fields) {
  // Category, Action, Alert, Internal and Resolved stay unset and their keys must be missing,
  // while the unset Metric, Duration, Score, Digest and Meta must still be written.
  api::Event startup{.Start = 1700000000,
                     .UUID = "0123456789abcdef0123456789abcdef",
                     .Host = 42,
                     .Type = "Agent Startup",
                     .Group = "system",
                     .Level = "info",
                     .Message = "agent starting version 1.7.902"};
  // Sets every field, so all the optional keys appear in their places. Host and Digest both hold
  // 2^64 - 1, which would change if either passed through a signed integer or a double; one is
  // expected bare, the other quoted.
  api::Event full{.Start = 1,
                  .UUID = "u",
                  .Host = 18446744073709551615ull,
                  .Type = "t",
                  .Category = "c",
                  .Group = "g",
                  .Metric = "m",
                  .Duration = 1.5,
                  .Level = "warn",
                  .Score = 1e21,
                  .Digest = 18446744073709551615ull,
                  .Message = "say \"hi\" <now>",
                  .Meta = "x",
                  .Action = "a",
                  .Alert = 3,
                  .Internal = true,
                  .Resolved = true};
  const struct {
    api::Event e;
    const char* want;
  } cases[] = {
      {startup,
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
       R"("type":"Agent Startup","group":"system","metric":"","duration":0,"level":"info",)"
       R"("score":0,"digest":"0","message":"agent starting version 1.7.902","meta":""})"},
      {full, R"({"start":1,"uuid":"u","host":18446744073709551615,"type":"t","category":"c",)"
             R"("group":"g","metric":"m","duration":1.5,"level":"warn","score":1e+21,)"
             R"("digest":"18446744073709551615","message":"say \"hi\" \u003cnow\u003e","meta":"x",)"
             R"("action":"a","alert":3,"internal":true,"resolved":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(api::ToJson(c.e)), c.want);
}

// The values sit on both sides of the two limits where the form changes. 999999999999999900000 is
// the double just below 1e21 and stays decimal, while 1e21 takes an exponent; 1e-6 stays decimal
// and 1e-7 does not. 5e-324 has a three-digit exponent, which the removal of a leading zero must
// leave alone.
TEST(EventJson, FloatsAsTheServiceEncoderWritesThem) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    // The other fields keep their defaults, so the number under test is the only thing that varies
    // in the text.
    const std::string got = Value(api::ToJson(api::Event{.Duration = c.v}));
    const std::string key = R"("duration":)";
    const size_t at = got.find(key);
    ASSERT_NE(at, std::string::npos) << got;
    // The value runs from the end of the key to the next comma, which is there because "level"
    // follows "duration" in every event.
    EXPECT_EQ(got.substr(at + key.size(), got.find(',', at) - at - key.size()), c.want) << c.v;
  }
}

TEST(EventJson, NonFiniteFloatsAreErrors) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // Score is used here, while the test above goes through Duration, so both floats of an event
    // are covered.
    auto r = api::ToJson(api::Event{.Score = c.v});
    // Stops here on an unexpected success, because the next line asks for an error that would not
    // exist.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.want);
    // The bad number is in the second sample. One failing item must fail the whole list, and the
    // message is the same as for a single record, with no index or field name.
    auto s = api::ToJson(std::vector<api::QuerySample>{{}, {.Latency = c.v}});
    ASSERT_FALSE(s) << *s;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// The first case leaves Tasks empty and expects [], and its unset Sha is written as "". The second
// has a negative pid, two tasks that must keep their order, and a newline that must come out as
// \n.
TEST(AgentStatusJson, TasksListIsNeverNull) {
  const struct {
    api::AgentStatus s;
    const char* want;
  } cases[] = {
      {{.Pid = 1234, .Version = "1.7.902", .Started = 100, .Ts = 160},
       R"({"pid":1234,"version":"1.7.902","started":100,"sha":"","ts":160,"tasks":[]})"},
      {{.Pid = -1,
        .Version = "v",
        .Started = 1,
        .Sha = "abc",
        .Ts = 2,
        .Tasks = {{"getStatus", "OK", "", 5}, {"connectToDB", "Error", "no\nroute", 6}}},
       R"({"pid":-1,"version":"v","started":1,"sha":"abc","ts":2,"tasks":[)"
       R"({"name":"getStatus","status":"OK","event":"","ts":5},)"
       R"({"name":"connectToDB","status":"Error","event":"no\nroute","ts":6}]})"},
  };
  // No Value here: this writer returns a plain string, as the record has no field that can fail.
  for (const auto& c : cases) EXPECT_EQ(api::ToJson(c.s), c.want);
}

TEST(AgentFeatureJson, AttributesOmittedWhenEmptyAndSorted) {
  const api::AgentFeature bare{
      .Name = "DB Connection", .Description = "d", .State = "Ok", .Severity = "info", .Ts = 9};
  api::AgentFeature attrs = bare;
  attrs.StateExtra = "why";
  // Given out of order on purpose: the output must list "a<", "default" and "z". The first entry
  // also shows that both the key and the value are escaped.
  attrs.Attributes = {{"z", "1"}, {"default", "true"}, {"a<", "x&y"}};
  EXPECT_EQ(api::ToJson(bare),
            R"({"name":"DB Connection","description":"d","state":"Ok","severity":"info",)"
            R"("extra":"","ts":9})");
  // Unlike map keys, list items keep the order they were given. The second item has no attributes,
  // so its key is missing inside a list as well.
  EXPECT_EQ(api::ToJson(std::vector<api::AgentFeature>{attrs, bare}),
            R"([{"name":"DB Connection","description":"d","state":"Ok","severity":"info",)"
            R"("extra":"why","attributes":{"a\u003c":"x\u0026y","default":"true","z":"1"},)"
            R"("ts":9},{"name":"DB Connection","description":"d","state":"Ok",)"
            R"("severity":"info","extra":"","ts":9}])");
  EXPECT_EQ(api::ToJson(std::vector<api::AgentFeature>{}), "[]");
}

TEST(AssertJson, ObjectsEmbeddedRaw) {
  const api::Assert base{.Host = 77,
                         .CheckTs = 1700000000,
                         .Passed = true,
                         .Condition = "agent.db.connection",
                         .Message = "Connected to the database successfully.",
                         .Severity = "warn"};
  // Left without its closing brace, so the cases below can end the object themselves or join
  // several into a list.
  const std::string head =
      R"({"id":0,"host":77,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":true,)"
      R"("suppressed":0,"userSuppressed":0,"condition":"agent.db.connection",)"
      R"("message":"Connected to the database successfully.","severity":"warn")";
  api::Assert with = base;
  // The largest uint8_t; it must appear as the number 255.
  with.Suppressed = 255;
  with.ObjectsID = 5;
  // The blanks at both ends, the blanks inside and the bare < and > must all come through
  // untouched, since raw JSON is embedded and not written anew.
  with.Objects = R"( {"a": [1, 2], "b": "<x>"} )";

  EXPECT_EQ(Value(api::ToJson(base)), head + "}");
  // Spelled out in full instead of using `head`, because "suppressed" differs in the middle of it.
  EXPECT_EQ(Value(api::ToJson(with)),
            R"({"id":0,"host":77,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":true,)"
            R"("suppressed":255,"userSuppressed":0,"condition":"agent.db.connection",)"
            R"("message":"Connected to the database successfully.","severity":"warn",)"
            R"("objectsID":5,"objects": {"a": [1, 2], "b": "<x>"} })");
  EXPECT_EQ(Value(api::ToJson(std::vector<api::Assert>{base, base})),
            "[" + head + "}," + head + "}]");
  EXPECT_EQ(Value(api::ToJson(std::vector<api::Assert>{})), "[]");
}

// Blanks around a value are fine, but blanks alone, a second value, a trailing comma and single
// quotes are not. The last case shows a difference from ordinary texts: a byte that is not UTF-8
// is rejected here, where JsonString would replace it.
TEST(RawJson, OnlyOneJsonValueIsAccepted) {
  const struct {
    const char* raw;
    bool ok;
  } cases[] = {
      {"{}", true},     {R"({"a":[1,{"b":null}]})", true},
      {"[1, 2]", true}, {"\"text\"", true},
      {" 12.5 ", true}, {"null", true},
      {"true", true},   {"{", false},
      {"1 2", false},   {"{} {}", false},
      {"text", false},  {"{'a':1}", false},
      {"   ", false},   {R"({"a":1,})", false},
      {"[1]]", false},  {"\"\xff\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::CheckRawJson(c.raw).has_value(), c.ok) << c.raw;
    // Runs the same text through a record, to show that the writer accepts and rejects exactly
    // what CheckRawJson does. Empty text is not in the table because the two differ on it: a
    // record just leaves the key out.
    api::Assert a{.Objects = c.raw};
    auto r = api::ToJson(a);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    if (!c.ok) {
      // The prefix names the key that failed; what follows it is the reason given by simdjson.
      EXPECT_TRUE(r.error().message().starts_with(R"(json: raw value of "objects": invalid JSON)"))
          << r.error().message();
    }
  }
}

TEST(QuerySampleJson, Fields) {
  // Internal is filled so that the exact comparison would fail if any of it reached the output.
  api::QuerySample minimal{.Query = 123,
                           .Database = "idx",
                           .User = "u",
                           .Origin = "10.0.0.1:5000",
                           .ApplicationName = "app",
                           .Host = 9,
                           .Ts = 1700000000,
                           .Latency = 0.25,
                           .Text = Bytes("SELECT 1"),
                           .Internal = {{"secret", Bytes("never sent")}}};
  // Ends after the comma, just before "text", the first key whose value differs between `minimal`
  // and `stripped`.
  const std::string head =
      R"({"query":"123","db":"idx","user":"u","origin":"10.0.0.1:5000","applicationName":"app",)"
      R"("host":9,"ts":1700000000,"latency":0.25,)";

  api::QuerySample full = minimal;
  full.Query = 18446744073709551615ull;
  full.Truncated = true;
  full.SampleError = "err";
  full.SampleWarnings = 2;
  full.Plan = R"({"rows": [1, 2]})";
  // The first rule has an empty message, so only its id may be written; the second shows both
  // keys.
  full.FailedRules = std::vector<api::RuleResult>{{"r1", ""}, {"r2", "too slow"}};
  full.ExplainError = api::ExplainError{-1, "E_X", "no plan"};
  full.ConnectionId = "c-1";
  full.TextEmptyReason = "why";

  api::QuerySample stripped = minimal;
  stripped.Text.clear();
  stripped.TextEmptyReason = "text-disabled";
  // Sets the optional to an empty list, which must give [], while the untouched one in `minimal`
  // gives null.
  stripped.FailedRules.emplace();
  // A plan that is plain text has to be made a JSON string first, or the raw check would refuse
  // it.
  stripped.Plan = api::JsonString("a \"text\" plan");

  const struct {
    // A reference is enough, since the three samples above outlive the table.
    const api::QuerySample& s;
    std::string want;
  } cases[] = {
      {minimal, head + R"("text":"U0VMRUNUIDE=","truncated":false,"FailedRules":null})"},
      {full,
       R"({"query":"18446744073709551615","db":"idx","user":"u","origin":"10.0.0.1:5000",)"
       R"("applicationName":"app","host":9,"ts":1700000000,"latency":0.25,)"
       R"("text":"U0VMRUNUIDE=","truncated":true,"sampleerror":"err","samplewarnings":2,)"
       R"("plan":{"rows": [1, 2]},"FailedRules":[{"id":"r1"},{"id":"r2","message":"too slow"}],)"
       R"("explainError":{"code":-1,"codeStr":"E_X","message":"no plan"},"connectionId":"c-1",)"
       R"("textEmptyReason":"why"})"},
      {stripped, head + R"("text":null,"truncated":false,"plan":"a \"text\" plan",)"
                        R"("FailedRules":[],"textEmptyReason":"text-disabled"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(api::ToJson(c.s)), c.want);
  // Reuses the expected text of the first case, so the list adds only brackets and a comma.
  EXPECT_EQ(Value(api::ToJson(std::vector<api::QuerySample>{minimal, minimal})),
            "[" + cases[0].want + "," + cases[0].want + "]");
}

// Inputs of one, two and three bytes end in two, one and no '=' signs. FB FF splits into 62, 63
// and 60, which gives "+/8=" and so shows the standard alphabet and not the URL one. Zero bytes
// must count as data.
TEST(QuerySampleJson, TextIsStandardPaddedBase64) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"\xfb\xff", "+/8="},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"SELECT \"x\" FROM <t>", "U0VMRUNUICJ4IiBGUk9NIDx0Pg=="},
  };
  for (const auto& c : cases) {
    const std::string got = Value(api::ToJson(api::QuerySample{.Text = Bytes(c.text)}));
    // The closing quote and comma belong to the searched text, so extra characters after the
    // expected base64 would not match.
    EXPECT_NE(got.find(std::string(R"("text":")") + c.want + "\","), std::string::npos) << got;
  }
}

// The first plan is valid and the second is not, so the failure must come from a later item and
// still leave no partial list behind.
TEST(QuerySampleJson, InvalidPlanFailsTheWholeList) {
  auto r = api::ToJson(std::vector<api::QuerySample>{{.Plan = "{}"}, {.Plan = "select 1"}});
  ASSERT_FALSE(r) << *r;
  EXPECT_TRUE(r.error().message().starts_with(R"(json: raw value of "plan": )"))
      << r.error().message();
}

// The options are given out of order and must come out sorted by name. "log-level" has neither a
// source nor the sensitive mark, so only its value is written, and a config without options still
// has its "Elems" key.
TEST(ConfigJson, ElemsSortedWithOmittedFields) {
  const struct {
    api::ConfigData d;
    const char* want;
  } cases[] = {
      {{}, R"({"Elems":{}})"},
      {{.Elems = {{"log-level", {"debug", "", false}},
                  {"secret-key", {"secret", "file", true}},
                  {"api-url", {"https://x/", "env", false}}}},
       R"({"Elems":{"api-url":{"value":"https://x/","source":"env"},)"
       R"("log-level":{"value":"debug"},)"
       R"("secret-key":{"value":"secret","source":"file","sensitive":true}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::ToJson(c.d), c.want);
}

// "user" is given first but "pass" must be written first; the value also holds a quote and a
// backslash, which need escaping.
TEST(StringMapJson, SortedAndEscaped) {
  EXPECT_EQ(api::ToJson(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(api::ToJson(std::map<std::string, std::string>{{"user", "u"}, {"pass", "p\"w\\"}}),
            R"({"pass":"p\"w\\","user":"u"})");
}

// These samples differ from the api ones: the text is written as a string and not as base64, and
// an unset plan gives null instead of a missing key. "hxsgId" appears only in the case that sets
// it.
TEST(SecgwSampleJson, PlanNullOrEmbedded) {
  const struct {
    secgw::QuerySample s;
    const char* want;
  } cases[] = {
      {{.Text = "SELECT 1"}, R"({"text":"SELECT 1","plan":null,"planErrMsg":""})"},
      {{.Text = "SELECT <a>", .Plan = {R"({"rows": 1})"}, .PlanErrMsg = "e"},
       R"({"text":"SELECT \u003ca\u003e","plan":{"rows": 1},"planErrMsg":"e"})"},
      {{.Plan = {"\"p\""}, .HxSgID = "id"},
       R"({"text":"","plan":"p","planErrMsg":"","hxsgId":"id"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(secgw::ToJson(c.s)), c.want);
  // The first operand is made a std::string because a literal and a const char* cannot be joined
  // with +.
  EXPECT_EQ(Value(secgw::ToJson(std::vector<secgw::QuerySample>{cases[0].s, cases[1].s})),
            std::string("[") + cases[0].want + "," + cases[1].want + "]");
  EXPECT_EQ(Value(secgw::ToJson(std::vector<secgw::QuerySample>{})), "[]");

  // On its own, too, a raw value with no text is written as null, while broken text is an error
  // both alone and inside a list.
  EXPECT_EQ(Value(secgw::ToJson(secgw::RawJsonString{})), "null");
  EXPECT_EQ(Value(secgw::ToJson(secgw::RawJsonString{"[1, 2]"})), "[1, 2]");
  EXPECT_FALSE(secgw::ToJson(secgw::RawJsonString{"[1, 2"}));
  EXPECT_FALSE(secgw::ToJson(std::vector<secgw::QuerySample>{{.Plan = {"not json"}}}));
}

// Blanks around the value are dropped and those inside it are kept. Input that is empty or all
// blanks reads as null, where CheckRawJson refuses text made of blanks only.
TEST(SecgwRawJsonString, Read) {
  const struct {
    const char* in;
    const char* want;  // nullptr: an error
  } cases[] = {
      {R"(  {"a": [1, 2]} )", R"({"a": [1, 2]})"},
      {"\"x\"", "\"x\""},
      {"null", "null"},
      {"", "null"},
      {" \n\t", "null"},
      {"{", nullptr},
      {"1 2", nullptr},
  };
  for (const auto& c : cases) {
    auto r = secgw::ParseRawJsonString(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.in;
    } else {
      EXPECT_EQ(r ? r->json : "error: " + r.error().message(), c.want) << c.in;
    }
  }
}

// Null is accepted at both levels: for the whole document it gives an empty map, for one value an
// empty text. The type named in an error tells the levels apart: "map[string]string" when the
// document is no object, "string" when a value is wrong. One bad value fails the call even if
// those before it were good.
TEST(ParseStringMap, AcceptsTextsOnly) {
  using M = std::map<std::string, std::string>;
  const struct {
    const char* in;
    M want;
    // Just "json: " marks a syntax error, where the rest of the message comes from simdjson; type
    // errors are given in full.
    const char* err;  // nullptr: success
  } cases[] = {
      {R"({"user":"u","pass":"p"})", {{"pass", "p"}, {"user", "u"}}, nullptr},
      {"{}", {}, nullptr},
      {"null", {}, nullptr},
      {R"({"a":null})", {{"a", ""}}, nullptr},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}, nullptr},
      {R"({"a":"\u003c\n\"é"})", {{"a", "<\n\"é"}}, nullptr},
      {R"({"a":1})", {}, "json: cannot unmarshal number into Go value of type string"},
      {R"({"a":"x","b":true})", {}, "json: cannot unmarshal bool into Go value of type string"},
      {R"({"a":{}})", {}, "json: cannot unmarshal object into Go value of type string"},
      {R"({"a":["x"]})", {}, "json: cannot unmarshal array into Go value of type string"},
      {"[]", {}, "json: cannot unmarshal array into Go value of type map[string]string"},
      {R"("x")", {}, "json: cannot unmarshal string into Go value of type map[string]string"},
      {"", {}, "json: "},
      {R"({"a":)", {}, "json: "},
      {"{} {}", {}, "json: "},
  };
  for (const auto& c : cases) {
    auto r = api::ParseStringMap(c.in);
    if (c.err == nullptr) {
      // Ends the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.in << ": " << r.error().message();
    }
  }
}

// Both ends of the int64_t range must pass, and one above the top must fail. 1e3 fails although
// its value is whole, because the number is written with an exponent; "7" fails because texts are
// not converted. The smallest value is expected through numeric_limits, as C++ has no plain
// literal for it: the digits without the minus sign do not fit in int64_t.
TEST(ParseIntMap, AcceptsIntegersOnly) {
  using M = std::map<std::string, int64_t>;
  const struct {
    const char* in;
    M want;
    const char* err;  // nullptr: success
  } cases[] = {
      {R"({"cluster":7})", {{"cluster", 7}}, nullptr},
      {R"({"cluster":0,"other":-3})", {{"cluster", 0}, {"other", -3}}, nullptr},
      {R"({"c":9223372036854775807,"d":-9223372036854775808})",
       {{"c", 9223372036854775807}, {"d", std::numeric_limits<int64_t>::min()}},
       nullptr},
      {R"({"c":null})", {{"c", 0}}, nullptr},
      {"null", {}, nullptr},
      {"{}", {}, nullptr},
      {R"({"c":9223372036854775808})",
       {},
       "json: cannot unmarshal number into Go value of type int"},
      {R"({"c":12.5})", {}, "json: cannot unmarshal number into Go value of type int"},
      {R"({"c":1e3})", {}, "json: cannot unmarshal number into Go value of type int"},
      {R"({"c":"7"})", {}, "json: cannot unmarshal string into Go value of type int"},
      {R"({"c":false})", {}, "json: cannot unmarshal bool into Go value of type int"},
      {"[1]", {}, "json: cannot unmarshal array into Go value of type map[string]int"},
      {"{", {}, "json: "},
  };
  for (const auto& c : cases) {
    auto r = api::ParseIntMap(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // A prefix test serves both kinds of error: full type messages and the bare "json: " of a
      // syntax error.
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.in << ": " << r.error().message();
    }
  }
}

// Keys match whatever their letter case, unknown keys are skipped whatever they hold, and null
// leaves a field at its zero value. Inside the list a null becomes an empty text, and a repeated
// "hashes" replaces the earlier list and does not add to it. The errors name the field, with type
// "[]string" when the list itself is wrong and "string" when one of its items is.
TEST(ParseSaveSamplesResponse, Table) {
  const struct {
    const char* in;
    // Filled by position: the list read from "hashes", then known, queued and overload.
    secgw::SaveSamplesResponse want;
    const char* err;  // nullptr: success
  } cases[] = {
      {R"({"hashes":["h1","h2"],"known":1,"queued":2,"overload":3})",
       {{"h1", "h2"}, 1, 2, 3},
       nullptr},
      {"{}", {}, nullptr},
      {"null", {}, nullptr},
      {R"({"hashes":null,"known":null,"extra":{"x":[1.5]},"note":"n"})", {}, nullptr},
      {R"({"Hashes":["a"],"KNOWN":5})", {{"a"}, 5, 0, 0}, nullptr},
      {R"({"hashes":["a",null,""]})", {{"a", "", ""}, 0, 0, 0}, nullptr},
      {R"({"hashes":["a"],"hashes":["b","c"]})", {{"b", "c"}, 0, 0, 0}, nullptr},
      {R"({"hashes":"a"})",
       {},
       "json: cannot unmarshal string into Go struct field SaveSamplesResponse.hashes of type "
       "[]string"},
      {R"({"hashes":[1]})",
       {},
       "json: cannot unmarshal number into Go struct field SaveSamplesResponse.hashes of type "
       "string"},
      {R"({"known":1.5})",
       {},
       "json: cannot unmarshal number into Go struct field SaveSamplesResponse.known of type int"},
      {R"({"queued":"2"})",
       {},
       "json: cannot unmarshal string into Go struct field SaveSamplesResponse.queued of type int"},
      {"[]", {}, "json: cannot unmarshal array into Go value of type secgw.SaveSamplesResponse"},
      {R"({"hashes":[)", {}, "json: "},
  };
  for (const auto& c : cases) {
    auto r = secgw::ParseSaveSamplesResponse(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      // The list under the key "hashes" ends up in SampleID. Comparing field by field makes a
      // failure show which one differs.
      EXPECT_EQ(r->SampleID, c.want.SampleID) << c.in;
      EXPECT_EQ(r->Known, c.want.Known) << c.in;
      EXPECT_EQ(r->Queued, c.want.Queued) << c.in;
      EXPECT_EQ(r->Overload, c.want.Overload) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.in << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace hx

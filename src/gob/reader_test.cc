/*
 * Runs the gob Decoder over two kinds of streams. Fixture files come with JSON of the records
 * expected from them, and ExpectRecord compares the two field by field. Hand-made streams are
 * built by chaining Writer calls, framing the bytes with Msg and joining definitions and values in
 * the order under test. The bytes reach the Decoder through a ByteSource that hands out large
 * chunks, small pieces or a closing error, so refills and failures are exercised too. Types and
 * plans live as long as their Decoder, so each stream gets a new one.
 */
#include "gob/reader.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "peer_process.h"

namespace hx::gob {
namespace {

using hx::testing::ReadFile;
using hx::testing::SourceDir;

// ---- Streams written by Go's encoder, against what Go's decoder made of them.

std::vector<uint8_t> FromBase64(std::string_view s) {
  // A character's index here is its six-bit value. The input must keep to this alphabet, since a
  // character that find() misses would turn into all one bits.
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    // Padding carries no data; the bits still pending at this point are dropped.
    if (c == '=') break;
    // Nothing clears the bits already written out: they move up and fall off the top of the 32
    // bits, and the cast below keeps only the low eight. For "aGk=", 'a' and 'G' give 26 * 64 + 6
    // = 1670 with 12 bits held, and 1670 >> 4 is 104, 'h'; 'k' then completes 'i' and leaves two
    // bits over.
    acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// A text of the expected records: a JSON string, or {"base64": ...} for bytes
// that are not UTF-8.
std::string Text(simdjson::dom::element e) {
  // JSON strings must be valid UTF-8, so the object form is the one way a fixture can expect other
  // bytes.
  if (e.is_string()) return std::string(std::string_view(e));
  auto bytes = FromBase64(std::string_view(e["base64"]));
  return std::string(bytes.begin(), bytes.end());
}

// Returns void because the ASSERT macros need it: a failed ASSERT leaves this function, but the
// calling test goes on to its next record.
void ExpectRecord(simdjson::dom::element want, const api::QuerySample& got, size_t index) {
  SCOPED_TRACE("record " + std::to_string(index));
  EXPECT_EQ(got.Query, uint64_t(want["Query"]));
  EXPECT_EQ(got.Host, uint64_t(want["Host"]));
  EXPECT_EQ(got.Ts, uint64_t(want["Ts"]));
  EXPECT_EQ(got.SampleWarnings, uint64_t(want["SampleWarnings"]));
  EXPECT_EQ(got.Database, Text(want["Database"]));
  EXPECT_EQ(got.User, Text(want["User"]));
  EXPECT_EQ(got.Origin, Text(want["Origin"]));
  EXPECT_EQ(got.ApplicationName, Text(want["ApplicationName"]));
  EXPECT_EQ(got.SampleError, Text(want["SampleError"]));
  EXPECT_EQ(got.ConnectionId, Text(want["ConnectionId"]));
  EXPECT_EQ(got.TextEmptyReason, Text(want["TextEmptyReason"]));
  EXPECT_EQ(got.Truncated, bool(want["Truncated"]));
  EXPECT_EQ(got.Text, FromBase64(std::string_view(want["Text"])));
  simdjson::dom::element latency = want["Latency"];
  if (latency.is_string()) {
    const std::string_view s(latency);
    // JSON has no literal for the non-finite values, so the fixture spells them as strings; a
    // string other than the three named here stands for negative zero.
    const double want_latency = s == "NaN" ? NAN : s == "+Inf" ? INFINITY : s == "-Inf" ? -INFINITY : -0.0;
    // Compared by bits because -0.0 == 0.0 would hide a lost sign. NaN is the exception, as its
    // payload bits may differ and it never equals itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(got.Latency) == std::bit_cast<uint64_t>(want_latency) ||
                  (std::isnan(want_latency) && std::isnan(got.Latency)),
              true)
        << s << " " << got.Latency;
  } else {
    EXPECT_EQ(got.Latency, double(latency));
  }
  simdjson::dom::element plan = want["Plan"];
  if (plan.is_null()) {
    EXPECT_EQ(got.Plan, "");
  } else {
    // A non-null plan is expected to be a string. The sample holds a plan as JSON text, so the
    // expected value is quoted and escaped before the comparison.
    ASSERT_EQ(std::string_view(plan["type"]), "string");
    EXPECT_EQ(got.Plan, api::JsonString(Text(plan["value"])));
  }
  simdjson::dom::element rules = want["FailedRules"];
  if (rules.is_null()) {
    // A null list must leave the optional unset, which differs from a list that is present but
    // empty.
    EXPECT_FALSE(got.FailedRules.has_value());
  } else {
    ASSERT_TRUE(got.FailedRules.has_value());
    // Must stop here on a mismatch, because the loop below indexes the decoded list by the
    // position in the expected one.
    ASSERT_EQ(got.FailedRules->size(), simdjson::dom::array(rules).size());
    size_t i = 0;
    for (simdjson::dom::element r : simdjson::dom::array(rules)) {
      EXPECT_EQ((*got.FailedRules)[i].Id, Text(r["Id"]));
      EXPECT_EQ((*got.FailedRules)[i].Message, Text(r["Message"]));
      ++i;
    }
  }
  simdjson::dom::element explain = want["ExplainError"];
  if (explain.is_null()) {
    EXPECT_FALSE(got.ExplainError.has_value());
  } else {
    ASSERT_TRUE(got.ExplainError.has_value());
    EXPECT_EQ(got.ExplainError->Code, int64_t(explain["Code"]));
    EXPECT_EQ(got.ExplainError->CodeStr, Text(explain["CodeStr"]));
    EXPECT_EQ(got.ExplainError->Message, Text(explain["Message"]));
  }
  // A null map and an empty one both end up as an empty expectation, so unlike the rules above the
  // two are not told apart.
  std::map<std::string, std::vector<uint8_t>> internal;
  if (!want["Internal"].is_null()) {
    for (auto [k, v] : simdjson::dom::object(want["Internal"])) internal[std::string(k)] = FromBase64(std::string_view(v));
  }
  EXPECT_EQ(got.Internal, internal);
}

// Hands the stream out a few bytes at a time, as a socket may.
class DribbleSource final : public ByteSource {
 public:
  // Keeps a view, so the stream must outlive the source. A step of zero would look like the end of
  // the stream.
  DribbleSource(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(uint8_t* p, size_t n) override {
    // Once the data is used up the minimum is 0, which is how a ByteSource reports its end.
    n = std::min({n, step_, data_.size()});
    std::memcpy(p, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

TEST(GobReader, EveryFixtureDecodesAsGoDecodedIt) {
  for (const char* name : {"minimal", "full", "many", "plan-nil", "plan-string", "missing-fields"}) {
    SCOPED_TRACE(name);
    const std::string dir = SourceDir() + "/tests/data/gob/";
    const std::string stream = ReadFile(dir + name + ".gob");
    ASSERT_FALSE(stream.empty());
    // The parser owns the parsed document and `want` merely points into it, so the parser has to
    // live through both passes below.
    simdjson::dom::parser parser;
    simdjson::dom::element want = parser.load(dir + name + ".json");
    ASSERT_EQ(std::string_view(want["expect"]), "ok");
    // Whole reads, and reads of 7 bytes that split every message.
    for (size_t step : {size_t{1} << 20, size_t{7}}) {
      DribbleSource source(stream, step);
      Decoder decoder(source);
      size_t i = 0;
      // One decoder reads all the records, so the later ones rely on the definitions and plans
      // kept from the earlier ones.
      for (simdjson::dom::element r : simdjson::dom::array(want["records"])) {
        api::QuerySample got;
        auto ok = decoder.Decode(got);
        ASSERT_TRUE(ok.has_value()) << "record " << i << ": " << ok.error().message();
        ExpectRecord(r, got, i++);
      }
      // One more call must meet the clean end, which also shows that the stream holds no record
      // beyond those listed.
      api::QuerySample extra;
      auto end = decoder.Decode(extra);
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(IsEndOfStream(end.error())) << end.error().message();
    }
  }
}

// ---- Hand-made streams, for what Go's encoder never writes.

// Writes the encoding's items.
struct Writer {
  // The bytes so far, without a frame. The methods append and return the writer itself, so calls
  // chain in stream order.
  std::string b;
  // An unsigned integer: one byte below 128, otherwise a marker byte holding the negated byte
  // count, then the value's bytes with the highest first.
  Writer& U(uint64_t v) {
    if (v < 128) {
      b += static_cast<char>(v);
      return *this;
    }
    // The fewest bytes that hold v. For 300 there are 55 leading zero bits, so n = 8 - 6 = 2 and
    // the output is FE 01 2C. Zero never gets here.
    int n = 8 - std::countl_zero(v) / 8;
    b += static_cast<char>(256 - n);
    for (int i = n - 1; i >= 0; --i) b += static_cast<char>(v >> (8 * i));
    return *this;
  }
  // The sign goes into the lowest bit and a negative value is complemented first, so small
  // magnitudes stay short: 3 becomes 6 and -3 becomes (2 << 1) | 1 = 5. Complementing also avoids
  // the overflow that negating the minimum would cause.
  Writer& I(int64_t v) { return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1); }
  Writer& S(std::string_view s) {
    U(s.size());
    b += s;
    return *this;
  }
  // Adds bytes as they are, without a length: items encoded elsewhere, or deliberately malformed
  // ones.
  Writer& Raw(std::string_view s) {
    b += s;
    return *this;
  }
};

// A framed message.
std::string Msg(const Writer& w) { return Writer().U(w.b.size()).b + w.b; }

// The definition of record type `id` named `name` with `fields` (name, type id).
std::string StructDef(int64_t id, std::string_view name, std::vector<std::pair<std::string, int64_t>> fields) {
  Writer w;
  // A negative id announces a definition. Fields are numbered by their distance from the previous
  // one, counting from -1, so a delta of 3 selects field 2.
  w.I(-id).U(3);                // field 2: StructT
  w.U(1).U(1).S(name).U(1).I(id).U(0);  // CommonType {Name, Id}
  w.U(1).U(fields.size());      // Field list
  // Each entry is a record of its own, with a name, a type id and a closing zero.
  for (auto& [n, t] : fields) w.U(1).S(n).U(1).I(t).U(0);
  // The first zero closes StructT, the second the wire type around it.
  w.U(0).U(0);
  return Msg(w);
}
std::string SliceDef(int64_t id, int64_t elem) {
  Writer w;
  // Delta 2 selects field 1, SliceT. The common part carries the id again, then comes the element
  // type, and the last two zeros close SliceT and the wire type.
  w.I(-id).U(2).U(1).U(1).S("[]x").U(1).I(id).U(0).U(1).I(elem).U(0).U(0);
  return Msg(w);
}
std::string MapDef(int64_t id, int64_t key, int64_t elem) {
  Writer w;
  // Laid out like a slice definition, but delta 4 selects field 3, MapT, and the key type precedes
  // the element type.
  w.I(-id).U(4).U(1).U(1).S("map").U(1).I(id).U(0).U(1).I(key).U(1).I(elem).U(0).U(0);
  return Msg(w);
}

// Gives the first record or the error met before it; whatever follows that record in the stream is
// left undecoded.
Result<api::QuerySample> DecodeOne(const std::string& stream) {
  MemorySource src(stream);
  Decoder d(src);
  api::QuerySample s;
  auto r = d.Decode(s);
  if (!r) return Fail(r.error());
  return s;
}

// Ids that gob predefines, usable without a definition. The tests number their own types from 65
// up.
constexpr int64_t kUintT = 3, kStringT = 6, kBytesT = 5, kInterfaceT = 8;

TEST(GobReader, RecordsMatchedByNameWithOthersSkipped) {
  // Query and Text, then an extra nested record, an extra map and an extra
  // list of lists; then Ts. Type 66 is used by 65 before it is defined.
  std::string s = StructDef(65, "QuerySample",
                            {{"Query", kUintT}, {"Text", kBytesT}, {"Extra", 66}, {"Tags", 67}, {"Grid", 68}, {"Ts", kUintT}});
  s += StructDef(66, "Extra", {{"A", kStringT}, {"B", 67}});
  s += MapDef(67, kStringT, kUintT);
  s += SliceDef(68, 69);
  s += SliceDef(69, kUintT);
  Writer v;
  // A value message starts with its positive type id; each field then follows its delta, here
  // Query and Text.
  v.I(65).U(1).U(42).U(1).S("q");
  v.U(1).U(1).S("skip me").U(1).U(1).S("k").U(7).U(0);  // Extra {A, B: {k: 7}}
  v.U(1).U(2).S("a").U(1).S("b").U(2);                  // Tags
  // The last zero is the count of the empty inner list, not an end marker: lists and maps carry
  // counts, and only records are closed by a zero.
  v.U(1).U(2).U(1).U(5).U(0);                           // Grid [[5], []]
  // Ts comes after the unknown fields on purpose: it reads correctly only if each of them was
  // skipped to its exact end.
  v.U(1).U(1718000000).U(0);
  s += Msg(v);
  auto got = DecodeOne(s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Query, 42u);
  EXPECT_EQ(got->Text, std::vector<uint8_t>{'q'});
  EXPECT_EQ(got->Ts, 1718000000u);
  EXPECT_EQ(got->Database, "");
  EXPECT_FALSE(got->FailedRules.has_value());
}

TEST(GobReader, PlanValues) {
  const std::string def = StructDef(65, "QuerySample", {{"Query", kUintT}, {"Plan", kInterfaceT}});
  // An interface value is a type name, a type id, a byte count, a zero because the type is not a
  // record, and the value. The count covers that zero and the value: for the text ab" it is 1 + 1
  // + 3 = 5. Floats travel with their bytes reversed, so 17, whose bits are 0x4031000000000000, is
  // sent as 0x3140.
  struct Case {
    const char* name;
    std::string value;  // after the type name: id, count, singleton, value
    const char* want;   // the Plan as JSON; "" null; nullptr an error
  } cases[] = {
      {"string", Writer().I(6).U(5).U(0).S("ab\"").b, R"("ab\"")"},
      {"int64", Writer().I(2).U(2).U(0).I(-3).b, "-3"},
      {"bool", Writer().I(1).U(2).U(0).U(1).b, "true"},
      {"float64", Writer().I(4).U(4).U(0).U(0x3140).b, "17"},
      {"[]uint8", Writer().I(5).U(4).U(0).S("hi").b, R"("aGk=")"},
      {"int8", Writer().I(2).U(4).U(0).I(300).b, nullptr},  // out of range
      {"string", Writer().I(2).U(2).U(0).I(1).b, nullptr},  // the name says text, the id says int
      {"main.Secret", Writer().I(6).U(2).U(0).S("").b, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer v;
    v.I(65).U(1).U(9).U(1).S(c.name).Raw(c.value).U(0);
    auto got = DecodeOne(def + Msg(v));
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Plan, c.want);
  }
  // Texts are escaped exactly as the API's own writer escapes them.
  std::string ascii;
  for (int c = 0; c < 128; ++c) ascii += static_cast<char>(c);
  // The second text mixes a valid two-byte character, bytes that are not UTF-8 and characters
  // special to HTML, each of which an escaper may treat differently.
  for (const std::string& text : {ascii, std::string("caf\xc3\xa9 \xff\xfe <b>")}) {
    Writer v;
    v.I(65).U(1).U(9).U(1).S("string").I(6).U(text.size() + 3).U(0).S(text).U(0);
    auto got = DecodeOne(def + Msg(v));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Plan, api::JsonString(text));
  }
  // A plan whose type is defined mid-record: the message ends after the
  // definition and the record goes on in the next one.
  std::string split = def;
  Writer head;
  // Stops right after the interface's type name, the point where a definition may come before the
  // type id.
  head.I(65).U(1).U(9).U(1).S("[]string");
  Writer slice;  // the definition, inside the same message
  slice.I(-66).U(2).U(1).U(1).S("[]string").U(1).I(66).U(0).U(1).I(kStringT).U(0).U(0);
  split += Msg(Writer(head).Raw(slice.b));
  Writer tail;
  // Goes on with the type id. The count 6 covers the zero, the list's count and two texts of two
  // bytes each; the closing zero belongs to the outer record and is not counted.
  tail.I(66).U(6).U(0).U(2).S("x").S("y").U(0);
  split += Msg(tail);
  auto got = DecodeOne(split);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Plan, R"(["x","y"])");
  // Query was read from the first message, so it has to survive the move to the second.
  EXPECT_EQ(got->Query, 9u);
}

TEST(GobReader, CorruptAndHostileStreamsEndWithAnError) {
  const std::string def = StructDef(65, "QuerySample", {{"Query", kUintT}, {"Ts", kUintT}, {"Database", kStringT}});
  // Puts the type id before the given fields and frames the result, so the cases spell out just
  // the fields.
  auto value = [](Writer w) { return Msg(Writer().I(65).Raw(w.b)); };
  std::string deep_def;
  // A chain of 80 list types, 66 to 145, each holding the next and the last holding unsigned
  // integers. That is well over kMaxDepth, which is 64.
  for (int i = 0; i < 80; ++i) deep_def += SliceDef(66 + i, i == 79 ? kUintT : 67 + i);
  std::string deep_value = Writer().I(65).U(2).b;  // field 1: the deep list
  // A count of one at each level leads straight down the chain; the two zeros added afterwards are
  // the innermost number and the end of the record.
  for (int i = 0; i < 80; ++i) deep_value += Writer().U(1).b;
  deep_value += Writer().U(0).U(0).b;
  // Some streams are cut by position. A value with Query 1 is 05 FF 82 01 01 00, so its first
  // three bytes are the length and the type id, and the body is missing. Dropping the first byte
  // of a short definition removes its length, so that it can be framed again with a byte too many.
  // A field whose type is never defined fails the record even when the value does not contain that
  // field.
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"undefined type id first", value(Writer().U(1).U(1).U(0)), "type id 65 is not defined"},
      {"value out of 32 bits", def + value(Writer().U(2).U(uint64_t{1} << 32).U(0)), "out of range for QuerySample.Ts"},
      {"truncated message", def + value(Writer().U(1).U(1).U(0)).substr(0, 3), "unexpected EOF"},
      {"text longer than the message", def + value(Writer().U(3).U(100).Raw("ab")), "beyond the"},
      {"field delta past the last field", def + value(Writer().U(4).U(1).U(0)), "field number out of range"},
      {"uint marker 0x80-0xF7", def + value(Writer().U(1).Raw("\x85").U(0)), "invalid unsigned integer marker"},
      {"redefined type", def + def, "duplicate type id 65"},
      {"predefined id redefined", StructDef(6, "x", {{"A", kUintT}}), "duplicate type id 6"},
      {"no field in common", StructDef(65, "QuerySample", {{"Other", kUintT}}) + value(Writer().U(1).U(1).U(0)),
       "no fields matched"},
      {"wrong type for a field", StructDef(65, "QuerySample", {{"Ts", kStringT}}) + value(Writer().U(1).S("x").U(0)),
       "wrong type (string) for received field QuerySample.Ts"},
      {"field type never defined", StructDef(65, "QuerySample", {{"Query", kUintT}, {"X", 70}}) + value(Writer().U(0)),
       "type id 70 is not defined"},
      {"nesting over 64", StructDef(65, "QuerySample", {{"Query", kUintT}, {"Deep", 66}}) + deep_def + Msg(Writer().Raw(deep_value)),
       "nested too deep"},
      {"cyclic list type", StructDef(65, "QuerySample", {{"Query", kUintT}, {"Loop", 66}}) + SliceDef(66, 66) +
                               Msg(Writer().I(65).U(2).Raw(std::string(70, '\x01')).Raw(std::string(72, '\0'))),
       "nested too deep"},
      {"empty message", Writer().U(0).b, "empty message"},
      {"definition with extra data", Msg(Writer().Raw(StructDef(65, "QuerySample", {{"Query", kUintT}}).substr(1)).U(1)),
       "extra data after a type definition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOne(c.stream);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    // Damage must never look like a clean end, or a caller would take a broken stream for a
    // finished one.
    EXPECT_FALSE(IsEndOfStream(got.error()));
  }
  // A decoder that failed keeps failing; an empty stream is a clean end.
  EXPECT_TRUE(IsEndOfStream(DecodeOne("").error()));
}

// A record as Go's encoder frames one of StructDef(65, {Query, Text}).
std::string Record(uint64_t query, size_t text_size) {
  return Msg(Writer().I(65).U(1).U(query).U(1).S(std::string(text_size, 't')).U(0));
}

// Reads every record of `stream` through `step`-byte reads; the queries read
// and the error that ended the stream ("" for a clean end).
struct Outcome {
  // Holds what was read before the end as well, so a case can show that the records ahead of a
  // failure still arrived.
  std::vector<uint64_t> queries;
  std::string error;
  uint64_t skipped = 0;
  uint64_t first_skipped = 0;
};
Outcome ReadAll(const std::string& stream, size_t step) {
  DribbleSource source(stream, step);
  Decoder d(source);
  Outcome o;
  // Stops at the first error of either kind, since a decoder cannot be used after one.
  for (;;) {
    api::QuerySample s;
    auto r = d.Decode(s);
    if (!r) {
      if (!IsEndOfStream(r.error())) o.error = r.error().message();
      break;
    }
    o.queries.push_back(s.Query);
  }
  o.skipped = d.skipped();
  o.first_skipped = d.first_skipped_length();
  return o;
}

TEST(GobReader, RecordsTooLongToKeepAreReadPastAndTheStreamGoesOn) {
  const std::string def = StructDef(65, "QuerySample", {{"Query", kUintT}, {"Text", kBytesT}});
  // Two MiB of text, twice the limit. The length prefix takes four bytes, so the message length is
  // the size less 4.
  const std::string big = Record(2, 2 << 20);
  // The longest message kept: 10 bytes besides the text.
  const std::string at_limit = Record(7, kMaxMessage - 10);
  ASSERT_EQ(at_limit.size(), kMaxMessage + 4);
  // A plan whose list type is defined mid-record: the rest of the record,
  // with a long text, is the next message.
  const std::string plan_def =
      StructDef(65, "QuerySample", {{"Query", kUintT}, {"Plan", kInterfaceT}, {"Text", kBytesT}});
  Writer split_head;
  split_head.I(65).U(1).U(8).U(1).S("[]string");
  // The definition shares a message with the start of the record, so it is kept although the
  // record itself is dropped later.
  split_head.I(-66).U(2).U(1).U(1).S("[]string").U(1).I(66).U(0).U(1).I(kStringT).U(0).U(0);
  // Only this second message is over the limit, yet the whole record has to go, including the
  // Query already read from the first.
  const std::string split_tail =
      Msg(Writer().I(66).U(4).U(0).U(1).S("x").U(1).S(std::string(3 << 20, 't')).U(0));
  // Uses type 66 without defining it again, so it decodes only if the definition inside the
  // dropped record was remembered.
  const std::string after_split =
      Msg(Writer().I(65).U(1).U(9).U(1).S("[]string").I(66).U(4).U(0).U(1).S("y").U(0));
  // The size comes from a field name of two MiB. Unlike a record, an overlong definition ends the
  // stream, so the record after it is not read.
  const std::string long_def = StructDef(66, "Padding", {{std::string(2 << 20, 'f'), kUintT}});
  // A record counts as skipped once it has been read past in full, so the one cut short leaves the
  // count at 0. Being too long does not hide a type error: values of an undefined or mismatched
  // type still fail. In the type id cut short, FE promises two bytes and one follows.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<uint64_t> queries;
    std::string error;  // the whole text; "" for a clean end
    uint64_t skipped;
    uint64_t first_skipped;  // the first skipped message's length
  } cases[] = {
      {"between ordinary records",
       def + Record(1, 10) + big + Record(3, 10) + Record(4, kMaxMessage) + Record(5, 0),
       {1, 3, 5},
       "",
       2,
       big.size() - 4},
      {"first and last", def + big + Record(3, 10) + big, {3}, "", 2, big.size() - 4},
      {"at the limit, kept", def + at_limit + Record(8, 1), {7, 8}, "", 0, 0},
      {"the rest of a record after a definition",
       plan_def + Msg(split_head) + split_tail + after_split,
       {9},
       "",
       1,
       split_tail.size() - 4},
      {"cut short while read past",
       def + Record(1, 10) + big.substr(0, 300000),
       {1},
       "unexpected EOF",
       0,
       0},
      {"cut short in its type id",
       def + Writer().U(2 << 20).b + "\xfe\x01",
       {},
       "unexpected EOF",
       0,
       0},
      {"a definition too long",
       def + Record(1, 10) + long_def + Record(3, 10),
       {1},
       "gob: type definition of " + std::to_string(long_def.size() - 4) +
           " bytes is over the limit of 1048576",
       0,
       0},
      {"a value of an undefined type",
       def + Msg(Writer().I(70).Raw(std::string(2 << 20, '\0'))),
       {},
       "gob: type id 70 is not defined",
       0,
       0},
      {"a value of the wrong type",
       StructDef(65, "QuerySample", {{"Query", kStringT}}) + big,
       {},
       "gob: wrong type (string) for received field QuerySample.Query",
       0,
       0},
      {"a length no sender frames",
       def + Writer().U(uint64_t{1} << 40).b + Record(1, 10),
       {},
       "gob: invalid message length 1099511627776",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The small step splits the long messages over many reads; the large one exceeds every stream
    // here, so each read gets as much as the decoder asked for.
    for (size_t step : {size_t{4093}, size_t{1} << 24}) {
      const Outcome o = ReadAll(c.stream, step);
      EXPECT_EQ(o.queries, c.queries);
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.skipped, c.skipped);
      // Zero means that nothing was skipped, and the length is then not compared.
      if (c.first_skipped != 0) {
        EXPECT_EQ(o.first_skipped, c.first_skipped);
      }
    }
  }
}

// A source that hands out `data`, then fails with `error` (or ends, when
// there is none).
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::string data, std::optional<Error> error)
      : data_(std::move(data)), error_(std::move(error)) {}
  Result<size_t> Read(uint8_t* p, size_t n) override {
    // The error appears only after all the data has been handed out, and again on each later read.
    if (data_.empty()) return error_ ? Result<size_t>(Fail(*error_)) : size_t{0};
    n = std::min(n, data_.size());
    std::memcpy(p, data_.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
  std::optional<Error> error_;
};

// A short read or the connection's own failure ends decoding with the
// connection's error as it is; only what the reader finds wrong in the bytes
// is its own.
TEST(GobReader, TheConnectionsOwnErrorsEndDecodingAsTheyAre) {
  const std::string def = StructDef(65, "QuerySample", {{"Query", kUintT}, {"Text", kBytesT}});
  const std::string record = Record(1, 10);
  const Error timed_out("Pipe IO timed out waiting for '\\\\.\\pipe\\x'", "*link.PipeError", 110);
  // Definitions with no record after them count as an unfinished stream, so that end is
  // unexpected, while the same end after a complete record is clean.
  struct Case {
    const char* name;
    std::string data;
    std::optional<Error> error;  // the source's, after the data
    size_t records;
    std::string want;  // "EOF": the clean end
  } cases[] = {
      {"the end between records", def + record, std::nullopt, 1, "EOF"},
      {"the end within a length", def + record + "\xfe\x01", std::nullopt, 1, "unexpected EOF"},
      {"the end within a message", def + record + record.substr(0, 5), std::nullopt, 1,
       "unexpected EOF"},
      {"the end after definitions", def, std::nullopt, 0, "unexpected EOF"},
      {"a time-out within a message", def + record + record.substr(0, 5), timed_out, 1,
       timed_out.message()},
      {"a time-out between records", def + record, timed_out, 1, timed_out.message()},
      {"bytes that are wrong", def + Msg(Writer().I(65).U(1).Raw("\x85").U(0)), std::nullopt, 0,
       "gob: invalid unsigned integer marker 0x85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingSource source(c.data, c.error);
    Decoder d(source);
    api::QuerySample s;
    // The intact records must decode first, so the next call is the one that meets the failure.
    for (size_t i = 0; i < c.records; ++i) ASSERT_TRUE(d.Decode(s).has_value());
    auto end = d.Decode(s);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message(), c.want);
    EXPECT_EQ(IsEndOfStream(end.error()), c.want == "EOF");
    if (c.error && c.want == c.error->message()) {
      // Compares the error objects and not just their texts, so a rewrapped error with the same
      // message would not do.
      EXPECT_EQ(end.error(), *c.error);
    }
  }
}

// Type ids are the sender's: any two stay apart, however large.
TEST(GobReader, TypeIdsFarApartKeepTheirOwnPlans) {
  // Differs from 65 only in bit 62, so a key cut to 32 bits, or shifted up to make room for
  // another number, would confuse the two.
  const int64_t far = (int64_t{1} << 62) + 65;
  // Both types are defined before either value. The text-typed Query does no harm until a value of
  // its type arrives, which is why the first record decodes.
  const std::string stream = StructDef(65, "QuerySample", {{"Query", kUintT}}) +
                             StructDef(far, "QuerySample", {{"Query", kStringT}}) +
                             Msg(Writer().I(65).U(1).U(5).U(0)) + Msg(Writer().I(far).U(1).S("x").U(0));
  MemorySource src(stream);
  Decoder d(src);
  api::QuerySample s;
  auto first = d.Decode(s);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(s.Query, 5u);
  // This error shows that the plan came from the second definition. Under the plan of type 65 the
  // text's length byte, 1, would have been taken for the Query.
  auto second = d.Decode(s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "gob: wrong type (string) for received field QuerySample.Query");
}

}  // namespace
}  // namespace hx::gob

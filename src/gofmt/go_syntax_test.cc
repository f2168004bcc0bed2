/*
 * Checks the Go-syntax writers against two independent sets of expected texts: the ones in Cases()
 * and the ones Go's fmt printed, loaded by GoVectors(). A case holds a function that builds its
 * output when called, so both tests run the same table. One and Slice wrap a single value or a
 * list of records into such a function, while the struct cases build theirs inline. The case name
 * is the key that joins the table to the Go vectors, so it has to match the JSON exactly.
 */
#include "gofmt/go_syntax.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace hx::gofmt {
namespace {

// go-syntax.json: what Go's fmt prints for the same values
// (testdata/go_syntax/gen.sh), by case name.
std::map<std::string, std::string> GoVectors() {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.load(HX_GOFMT_TESTDATA "/go-syntax.json");
  std::map<std::string, std::string> out;
  for (simdjson::dom::element c : doc["cases"].get_array()) {
    // The parsed document lives in the parser's memory, which goes away on return, so names and
    // texts are copied into strings.
    out[std::string(std::string_view(c["name"]))] = std::string(std::string_view(c["text"]));
  }
  return out;
}

// These need no enumerators: with a fixed underlying type, State{6} is valid, and the value prints
// as a bare number through that type, here 0x6.
enum class State : uint8_t {};
enum class Severity : uint8_t {};

// The shape of the agent's published feature record.
struct Feature {
  std::string Name, Description, State, Severity, StateExtra;
  GoStringMap Attributes;  // empty: nil
  uint32_t Ts = 0;
};

void AppendFeature(std::string& out, const Feature& f) {
  // Field keeps a reference to its value, so the pointer needs a variable that lives through the
  // call below. Passing a pointer selects the overload that can print a nil map; a reference to an
  // empty map would print map[string]string{}.
  const GoStringMap* attrs = f.Attributes.empty() ? nullptr : &f.Attributes;
  AppendGoSyntaxStruct(out, "api.AgentFeature", Field("Name", f.Name),
                       Field("Description", f.Description), Field("State", f.State),
                       Field("Severity", f.Severity), Field("StateExtra", f.StateExtra),
                       Field("Attributes", attrs), Field("Ts", f.Ts));
}

const Feature kDb{"DB Connection", "DB Connection", "Initializing", "info", "", {}, 1704209400};
const Feature kQs{"Query Samples",  "Query samples",
                  "Disabled",       "info",
                  "no \"samples\"", {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
                  1704209415};

template <class T>
std::function<std::string()> One(T v) {
  // Copies the value, so the function can run after the argument is gone. The type passed in picks
  // the overload under test: uint8_t{0} prints as 0x0, the int -3 as -3. A string_view or pointer
  // is copied without what it refers to, which must therefore live on.
  return [v] {
    std::string out;
    AppendGoSyntax(out, v);
    return out;
  };
}

std::function<std::string()> Slice(std::vector<Feature> items) {
  return [items] {
    std::string out;
    // AppendFeature writes the type name of the element itself, so api.AgentFeature appears once
    // for the slice and again for each record.
    AppendGoSyntaxSlice(out, "api.AgentFeature", items, AppendFeature);
    return out;
  };
}

struct Case {
  const char* name;  // as in go-syntax.json
  std::function<std::string()> build;
  const char* want;  // written by hand from fmt's rules
};

const GoStringMap kSorted{{"sdv", "off"}, {"default", "enabled"}, {"dyn", "forbidden"}};
// Keys compare as unsigned bytes: the empty key, then A (0x41), z (0x7A) and the two-byte
// character starting with 0xC3. Signed comparison would put that last key before A.
const GoStringMap kBytewise{{"\xc3\xa9", "1"}, {"z", "2"}, {"A", "3"}, {"", "q\""}};
const GoStringMap kEmptyMap;

const std::vector<Case>& Cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and both tests see the same table.
  static const std::vector<Case> cases = {
      {"string empty", One(std::string_view("")), R"("")"},
      {"string plain", One(std::string_view("DB Connection")), R"("DB Connection")"},
      {"string escapes", One(std::string("tab\there \"q\" back\\slash\nnl ") + '\0' + "\x7f"),
       R"("tab\there \"q\" back\\slash\nnl \x00\x7f")"},
      {"string unicode kept", One(std::string_view("caf\xc3\xa9 \xc3\xbc \xe2\x82\xac")),
       "\"caf\xc3\xa9 \xc3\xbc \xe2\x82\xac\""},
      {"string invalid utf8",
       One(std::string_view("a\xff"
                            "b")),
       R"("a\xffb")"},
      {"string line separator", One(std::string_view("x\xe2\x80\xa8y")), R"("x\u2028y")"},
      {"uint8 zero", One(uint8_t{0}), "0x0"},
      {"uint8 max", One(uint8_t{255}), "0xff"},
      {"uint32 ts", One(uint32_t{0x6594133c}), "0x6594133c"},
      {"uint64 max", One(std::numeric_limits<uint64_t>::max()), "0xffffffffffffffff"},
      {"named uint8 with String", One(State{6}), "0x6"},
      {"int negative", One(-3), "-3"},
      {"int64 min", One(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"bool true", One(true), "true"},
      {"bool false", One(false), "false"},
      {"map nil", One(static_cast<const GoStringMap*>(nullptr)), "map[string]string(nil)"},
      {"map empty", One(kEmptyMap), "map[string]string{}"},
      {"map sorted", One(kSorted),
       R"(map[string]string{"default":"enabled", "dyn":"forbidden", "sdv":"off"})"},
      {"map bytewise order", One(kBytewise),
       "map[string]string{\"\":\"q\\\"\", \"A\":\"3\", \"z\":\"2\", \"\xc3\xa9\":\"1\"}"},
      {"struct empty",
       [] {
         std::string out;
         // With no fields the parameter pack is empty, and just the type name and the braces are
         // left.
         AppendGoSyntaxStruct(out, "features.Empty");
         return out;
       },
       "features.Empty{}"},
      {"struct named uint8 fields",
       [] {
         std::string out;
         // Mixes the value kinds in one struct: the two enumerations print in hex, the string
         // quoted, the int in decimal and the bool as a word.
         const State s{9};
         const Severity sev{3};
         const std::string extra = "x";
         const int count = -1;
         const bool enabled = true;
         AppendGoSyntaxStruct(out, "features.State", Field("State", s), Field("Severity", sev),
                              Field("Extra", extra), Field("Count", count),
                              Field("Enabled", enabled));
         return out;
       },
       R"(features.State{State:0x9, Severity:0x3, Extra:"x", Count:-1, Enabled:true})"},
      {"struct agent feature nil attributes",
       [] {
         std::string out;
         AppendFeature(out, kDb);
         return out;
       },
       R"(api.AgentFeature{Name:"DB Connection", Description:"DB Connection", State:"Initializing", Severity:"info", StateExtra:"", Attributes:map[string]string(nil), Ts:0x65942bf8})"},
      {"struct agent feature attributes",
       [] {
         std::string out;
         AppendFeature(out, kQs);
         return out;
       },
       R"(api.AgentFeature{Name:"Query Samples", Description:"Query samples", State:"Disabled", Severity:"info", StateExtra:"no \"samples\"", Attributes:map[string]string{"default":"disabled", "dyn":"forbidden", "sdv":"off"}, Ts:0x65942c07})"},
      {"slice nil",
       [] {
         std::string out;
         // An empty vector prints as []api.AgentFeature{}, so the nil slice is reached through its
         // own function.
         AppendGoSyntaxNilSlice(out, "api.AgentFeature");
         return out;
       },
       "[]api.AgentFeature(nil)"},
      {"slice empty", Slice({}), "[]api.AgentFeature{}"},
      {"slice one", Slice({kDb}),
       R"([]api.AgentFeature{api.AgentFeature{Name:"DB Connection", Description:"DB Connection", State:"Initializing", Severity:"info", StateExtra:"", Attributes:map[string]string(nil), Ts:0x65942bf8}})"},
      {"slice two", Slice({kDb, kQs}),
       R"([]api.AgentFeature{api.AgentFeature{Name:"DB Connection", Description:"DB Connection", State:"Initializing", Severity:"info", StateExtra:"", Attributes:map[string]string(nil), Ts:0x65942bf8}, api.AgentFeature{Name:"Query Samples", Description:"Query samples", State:"Disabled", Severity:"info", StateExtra:"no \"samples\"", Attributes:map[string]string{"default":"disabled", "dyn":"forbidden", "sdv":"off"}, Ts:0x65942c07}})"},
  };
  return cases;
}

TEST(GoSyntaxTest, MatchesTheFormsWrittenByHand) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(), c.want);
  }
}

// The same values as Go's fmt printed them: every vector has a case here and
// every case a vector, so neither side can drift unnoticed.
TEST(GoSyntaxTest, MatchesGoVectors) {
  // A local copy that shrinks as cases claim their vectors; what is left at the end has no case.
  std::map<std::string, std::string> vectors = GoVectors();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto it = vectors.find(c.name);
    // Has to stop the test, because the iterator is dereferenced next. As matched vectors are
    // erased, a case name used twice also ends up here.
    ASSERT_NE(it, vectors.end()) << "no Go vector for this case";
    EXPECT_EQ(c.build(), it->second);
    vectors.erase(it);
  }
  for (const auto& [name, text] : vectors) ADD_FAILURE() << "no case for Go vector " << name;
}

}  // namespace
}  // namespace hx::gofmt

/*
 * Checks the node-statistics reader from two sides. Real replies go through Read and, separately,
 * through ExpectedPoints, which walks kCatalogText over simdjson's DOM; both must agree on names,
 * values and types, and ReadInPlace must then give what Read gave. Small samples and literal
 * bodies pin single rules: wrong types, nulls, repeated keys, fallback keys, damaged text, size
 * and depth. A change to the set of metrics has to be made here too, in kCatalogText or in the
 * pool and breaker lists of ExpectedPoints, or the comparison fails.
 */
#include "es/node_stats.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace hx::es {
namespace {

// Reads in binary mode so that the bytes reach the reader unchanged. A file that can't be opened
// gives an empty string rather than an error; as a reply that is malformed JSON, so a missing
// sample shows up as a failed read.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path is joined to HX_SOURCE_DIR by literal concatenation, so the build must define that
// macro as a quoted string.
const std::filesystem::path kOwnSamples = HX_SOURCE_DIR "/tests/data/es";
// This directory lies beside the source tree, not in it, and may be absent; the test that uses it
// then skips itself.
const std::filesystem::path kRealReplies = HX_SOURCE_DIR "/../shared/fixtures/es-node-stats";

// ---------------------------------------------------------------------------
// A second reading of a reply, independent of the reader under test: the
// catalogue written as JSON pointers below the node entry, each looked up with
// simdjson's DOM pointer walk.
//
// Line form: "[!]group/path | t:key t:key[=fallback] ...". A point exists when
// the group's object is there and not null; "!" means the group is read
// whenever its parent is there.
constexpr const char* kCatalogText = R"(
indices/docs | g:count g:deleted
indices/store | g:size_in_bytes
indices/indexing | d:index_total d:index_time_in_millis g:index_current g:index_failed d:delete_total d:delete_time_in_millis g:delete_current d:noop_update_total
indices/get | d:total d:time_in_millis d:exists_total=exists d:exists_time_in_millis=exists_in_millis d:missing_total=missing d:missing_time_in_millis=missing_in_millis d:current
indices/search | g:open_contexts d:query_total d:query_time_in_millis g:query_current d:fetch_total d:fetch_time_in_millis g:fetch_current d:scroll_total d:scroll_time_in_millis g:scroll_current
indices/merges | g:current g:current_docs g:current_size_in_bytes d:total d:total_time_in_millis d:total_docs d:total_size_in_bytes d:total_stopped_time_in_millis d:total_throttled_time_in_millis d:total_auto_throttle_in_bytes
indices/refresh | d:total d:total_time_in_millis
indices/flush | d:total d:total_time_in_millis
indices/warmer | g:current d:total d:total_time_in_millis
indices/query_cache | g:memory_size_in_bytes d:total_count d:hit_count d:miss_count g:cache_size g:cache_count d:evictions
indices/fielddata | g:memory_size_in_bytes d:evictions
indices/completion | g:size_in_bytes
indices/segments | g:count g:memory_in_bytes g:terms_memory_in_bytes g:stored_fields_memory_in_bytes g:term_vectors_memory_in_bytes g:norms_memory_in_bytes g:doc_values_memory_in_bytes g:index_writer_memory_in_bytes g:version_map_memory_in_bytes g:fixed_bit_set_memory_in_bytes
indices/translog | d:operations g:size_in_bytes
indices/request_cache | g:memory_size_in_bytes d:evictions d:hit_count d:miss_count
!indices/recovery | g:current_as_source g:current_as_target
os/cpu | g:percent
os/cpu/load_average | g:1m g:5m g:15m
os/mem | g:total_in_bytes g:free_in_bytes g:used_in_bytes g:free_percent g:used_percent
os/swap | g:total_in_bytes g:free_in_bytes g:used_in_bytes
process | g:open_file_descriptors g:max_file_descriptors
!process/cpu | g:percent d:total_in_millis
!process/mem | g:total_virtual_in_bytes
jvm/mem | g:heap_used_in_bytes g:heap_used_percent g:heap_committed_in_bytes g:heap_max_in_bytes g:non_heap_used_in_bytes g:non_heap_committed_in_bytes
jvm/threads | g:count
jvm/gc/collectors/old | d:collection_count d:collection_time_in_millis
jvm/gc/collectors/young | d:collection_count d:collection_time_in_millis
jvm/buffer_pools/direct | g:count g:total_capacity_in_bytes
jvm/buffer_pools/mapped | g:count g:total_capacity_in_bytes
jvm/classes | g:current_loaded_count d:total_loaded_count d:total_unloaded_count
fs/total | g:total_in_bytes g:free_in_bytes g:available_in_bytes
fs/io_stats/total | d:operations d:read_operations d:write_operations d:read_kilobytes d:write_kilobytes
transport | d:server_open d:rx_count d:rx_size_in_bytes d:tx_count d:tx_size_in_bytes
http | g:current_open d:total_opened
script | d:compilations d:cache_evictions
discovery/cluster_state_queue | g:total g:pending g:committed
ingest/total | d:count d:time_in_millis g:current d:failed
)";

// The type is the letter written before the colon in the catalogue, 'g' or 'd', and is compared
// directly with the Type of the reader's point.
struct ExpectedPoint {
  double value;
  char type;
};

// False for a missing path, for a path that runs through something other than a container, and for
// null, since null is no object. The error is tested first because value() may be asked only of a
// successful lookup. Paths come without the leading slash that a JSON pointer needs.
bool ObjectAt(simdjson::dom::element node, const std::string& path) {
  auto r = node.at_pointer("/" + path);
  return r.error() == simdjson::SUCCESS && r.value().is_object();
}

// Tells a missing key from a null one: both return 0, but `found` is false only for the missing
// key. ExpectedPoints depends on this, since a null under the preferred key must not send it to
// the fallback key.
double NumberAt(simdjson::dom::element node, const std::string& path, bool* found) {
  auto r = node.at_pointer("/" + path);
  *found = r.error() == simdjson::SUCCESS;
  if (!*found) return 0;
  simdjson::dom::element v = r.value();
  // The integer forms are tried before the double because simdjson also hands out an integer as a
  // double; unsigned is needed for values above the int64 range.
  if (v.is_int64()) return double(int64_t(v));
  if (v.is_uint64()) return double(uint64_t(v));
  if (v.is_double()) return double(v);
  return 0;  // null
}

// Builds the full set of points a node entry should give. Pools and breakers are added as
// generated lines in the same form as the catalogue, so one loop parses them all; with all of them
// present the 14 pools give 84 points and the 5 breakers 15.
std::map<std::string, ExpectedPoint> ExpectedPoints(simdjson::dom::element node) {
  std::vector<std::string> lines;
  std::istringstream text(kCatalogText);
  for (std::string line; std::getline(text, line);) {
    // The raw string opens with a line break, so its first line is empty and would otherwise be
    // parsed as a group without a name.
    if (!line.empty()) lines.push_back(line);
  }
  // The leading space matters: the line is split at blanks, and without it the bar would stick to
  // the pool's name.
  const std::string pool_fields = " | g:threads g:queue g:active g:rejected g:largest d:completed";
  for (const char* pool :
       {"bulk", "fetch_shard_started", "fetch_shard_store", "flush", "force_merge", "generic",
        "get", "index", "listener", "management", "refresh", "search", "snapshot", "warmer"}) {
    lines.push_back(std::string("thread_pool/") + pool + pool_fields);
  }
  for (const char* b : {"accounting", "fielddata", "in_flight_requests", "parent", "request"}) {
    lines.push_back(std::string("breakers/") + b +
                    " | g:estimated_size_in_bytes g:overhead g:tripped");
  }

  std::map<std::string, ExpectedPoint> out;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string group, bar;
    in >> group >> bar;
    bool always = group[0] == '!';
    if (always) group.erase(0, 1);
    // For a marked group the condition is the parent: "!process/cpu" is read whenever "process" is
    // an object, and gives zeros when "cpu" itself is missing. An unmarked group such as "os/cpu"
    // must be there itself.
    std::string condition = always ? group.substr(0, group.rfind('/')) : group;
    if (!ObjectAt(node, condition)) continue;
    std::string name_base = "es.status.node." + group + ".";
    // Turns the path into a metric name, "jvm/gc/collectors/old" into
    // "es.status.node.jvm.gc.collectors.old.". `group` keeps its slashes, as the lookups below
    // still need it as a pointer.
    for (char& c : name_base) c = c == '/' ? '.' : c;
    // The reply says "breakers" where the metric names say "breaker". The test works only after
    // the slashes have become dots, and only the name changes: "breakers/parent" is still the path
    // looked up.
    if (name_base.starts_with("es.status.node.breakers.")) {
      name_base.replace(0, std::string("es.status.node.breakers.").size(),
                        "es.status.node.breaker.");
    }
    for (std::string item; in >> item;) {
      char type = item[0];
      // For "d:exists_total=exists" the type is 'd' and the rest, from the third character on, is
      // "exists_total=exists". It splits at the equals sign into the key "exists_total" and the
      // fallback "exists".
      std::string key = item.substr(2), fallback;
      if (auto eq = key.find('='); eq != std::string::npos) {
        // The fallback has to be copied out before the key is cut at the equals sign, which
        // discards it.
        fallback = key.substr(eq + 1);
        key.resize(eq);
      }
      bool found = false;
      double v = NumberAt(node, group + "/" + key, &found);
      if (!found && !fallback.empty()) v = NumberAt(node, group + "/" + fallback, &found);
      // A key found nowhere is still recorded, with the value 0: once the group is read, each of
      // its fields gives a point. The name is built from the preferred key even when the value
      // came from the fallback.
      out[name_base + key] = {v, type};
    }
  }
  return out;
}

TEST(NodeStatsReader, RealRepliesGiveTheCataloguePointsValueByValue) {
  if (!std::filesystem::is_directory(kRealReplies)) {
    GTEST_SKIP() << "no real node-statistics replies at " << kRealReplies;
  }
  int files = 0;
  // One reader serves all the files, so anything it carried over from one reply would show up in
  // the points of the next.
  NodeStatsReader reader;
  for (const auto& entry : std::filesystem::directory_iterator(kRealReplies)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = ReadFile(entry.path());

    auto got = reader.Read(bytes, 77, Ts{1700000000});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->sample.Host, 77u);
    EXPECT_EQ(got->sample.Timestamp, Ts{1700000000});

    // The DOM elements below point into this parser's memory, so it has to live until
    // ExpectedPoints has copied out names and values.
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(bytes);
    std::string_view cluster = doc["cluster_name"];
    EXPECT_EQ(got->cluster_name, cluster);
    // The same choice the reader has to make: the first node that isn't null, in document order.
    simdjson::dom::element node;
    for (auto kv : doc["nodes"].get_object()) {
      if (!kv.value.is_null()) {
        node = kv.value;
        break;
      }
    }
    auto want = ExpectedPoints(node);
    // Guards the comparison itself: a wrong path in the catalogue or a nearly empty reply would
    // shrink the expected set, and two small sets could agree without showing much.
    EXPECT_GT(want.size(), 100u);
    // Together with the lookups below this makes the sets equal: each expected name is found, and
    // an equal count leaves no room for an extra or repeated point.
    EXPECT_EQ(got->sample.GetNumMetrics(), want.size());
    for (const auto& [name, p] : want) {
      auto s = got->sample.Get(name);
      ASSERT_TRUE(s.has_value()) << name;
      EXPECT_EQ(s->Value, p.value) << name;
      EXPECT_EQ(s->Type, p.type) << name;
    }

    // Read in place, with and without spare room past the end: the same
    // points in the same order, and the text left as it was.
    for (bool spare : {false, true}) {
      SCOPED_TRACE(spare ? "spare room" : "no spare room");
      // A fresh copy for each pass, since ReadInPlace works on the caller's buffer and `bytes`
      // must stay the untouched reference.
      std::string text = bytes;
      if (spare) {
        text.reserve(text.size() + kReplyPadding);
      } else {
        // shrink_to_fit is only a request, so this pass asks for no spare room but can't guarantee
        // there is none.
        text.shrink_to_fit();
      }
      auto again = reader.ReadInPlace(text, 77, Ts{1700000000});
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(text, bytes);
      // Must stop the test on a mismatch: the loop below uses one index for both lists. Comparing
      // by index, not by name, is what checks the order.
      ASSERT_EQ(again->sample.points().size(), got->sample.points().size());
      for (size_t i = 0; i < got->sample.points().size(); ++i) {
        const auto& [name, p] = got->sample.points()[i];
        EXPECT_EQ(again->sample.points()[i].first.view(), name.view());
        EXPECT_EQ(again->sample.points()[i].second.Value, p.Value) << name.view();
      }
    }
  }
  // A directory that exists but holds no JSON file fails here instead of passing with nothing
  // compared.
  EXPECT_GT(files, 0);
}

// ---------------------------------------------------------------------------
// Our own samples, one rule each.

Result<NodeStats> ReadSample(const char* file) {
  // The reader and the text of the file are both gone when the caller looks at the result, so the
  // tests rely on NodeStats referring to neither.
  NodeStatsReader reader;
  return reader.Read(ReadFile(kOwnSamples / file), 1, Ts{5});
}

// A wrong type at a catalogued path fails the whole reply instead of dropping one point. The
// message is compared in full, with the path down to the field and the type wanted there.
TEST(NodeStatsReader, WrongTypesAtCataloguePathsFailTheReply) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"string_number.json",
       "json: cannot unmarshal string into field nodes.n1.indices.docs.count of type int64"},
      {"array_number.json",
       "json: cannot unmarshal array into field nodes.n1.transport.server_open of type int64"},
      {"object_number.json",
       "json: cannot unmarshal object into field nodes.n1.thread_pool.search.threads of type "
       "int64"},
      {"object_section_wrong_type.json",
       "json: cannot unmarshal number into field nodes.n1.indices.docs of type object"},
      {"fraction_in_integer.json",
       "json: cannot unmarshal number into field nodes.n1.breakers.parent.estimated_size_in_bytes "
       "of type int64"},
      {"nodes_wrong_type.json", "json: cannot unmarshal array into field nodes of type map"},
      {"cluster_name_wrong_type.json",
       "json: cannot unmarshal number into field cluster_name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = ReadSample(c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // The distinction decides what StatusTask::OnAnswer does: an error that isn't empty stats also
    // drops the node's connections, while empty stats only logs and marks the tick as failed.
    EXPECT_FALSE(IsEmptyStats(r.error()));
  }
}

TEST(NodeStatsReader, RepliesWithoutANodeAreEmptyStats) {
  for (const char* file : {"empty_nodes.json", "null_node_only.json", "no_nodes.json"}) {
    SCOPED_TRACE(file);
    auto r = ReadSample(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsEmptyStats(r.error()));
    EXPECT_EQ(r.error().message(), "empty stats");
  }
  // A body that is JSON null decodes to no reply at all: no nodes either.
  NodeStatsReader reader;
  // The second body has blanks around the null, which JSON allows, so the reader can't simply
  // compare the text with "null".
  for (std::string_view body : {"null", " null\r\n"}) {
    SCOPED_TRACE(body);
    auto r = reader.Read(body, 1, Ts{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsEmptyStats(r.error()));
    EXPECT_EQ(r.error().message(), "empty stats");
  }
}

// Copies the points into a map for lookup by name. Indexing it with an absent name inserts a zero
// value with a NUL type, so comparing the whole pair with (0.0, 'g') still tells a real zero from
// a missing point.
std::map<std::string, std::pair<double, char>> Points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, p] : s.points()) out[name] = {p.Value, p.Type};
  return out;
}

TEST(NodeStatsReader, NullNumbersReadZeroAndNullObjectsAreSkipped) {
  auto r = ReadSample("null_values.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  // indices: docs (2) + recovery (2); store, os, breakers and the old
  // collector are null and skipped; the pool "bulk" is null.
  EXPECT_EQ(pts["es.status.node.indices.docs.count"], std::make_pair(0.0, 'g'));
  EXPECT_EQ(pts["es.status.node.indices.docs.deleted"], std::make_pair(7.0, 'g'));
  EXPECT_EQ(pts["es.status.node.jvm.gc.collectors.young.collection_count"],
            std::make_pair(3.0, 'd'));
  EXPECT_EQ(pts["es.status.node.jvm.gc.collectors.young.collection_time_in_millis"],
            std::make_pair(0.0, 'd'));
  EXPECT_EQ(pts["es.status.node.thread_pool.get.threads"], std::make_pair(0.0, 'g'));
  EXPECT_EQ(pts["es.status.node.thread_pool.get.queue"], std::make_pair(2.0, 'g'));
  // Beyond the four of indices, the young collector gives 2 and the pool "get" 6, 12 in all. Six
  // for the pool means that its fields are all reported, whether or not the sample gives them a
  // number.
  EXPECT_EQ(pts.size(), 4u + 2u + 6u);
  // Asked of the sample and not of `pts`, where indexing would create the entry it looks for.
  EXPECT_FALSE(r->sample.Has("es.status.node.indices.store.size_in_bytes"));
  EXPECT_FALSE(r->sample.Has("es.status.node.thread_pool.bulk.threads"));
}

// Load averages and breaker overheads take fractions as well as whole numbers. The opposite case,
// a fraction in an integer field, is an error and is covered by fraction_in_integer.json.
TEST(NodeStatsReader, FractionsWrittenAsIntegersAreAccepted) {
  auto r = ReadSample("integer_fraction.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  EXPECT_EQ(pts["es.status.node.os.cpu.load_average.1m"].first, 2.0);
  EXPECT_EQ(pts["es.status.node.os.cpu.load_average.5m"].first, 0.5);
  EXPECT_EQ(pts["es.status.node.os.cpu.load_average.15m"].first, 1.0);
  EXPECT_EQ(pts["es.status.node.breaker.fielddata.overhead"], std::make_pair(1.0, 'g'));
  EXPECT_EQ(pts["es.status.node.breaker.request.overhead"], std::make_pair(1.03, 'g'));
  EXPECT_EQ(pts["es.status.node.breaker.request.tripped"], std::make_pair(4.0, 'g'));
}

TEST(NodeStatsReader, RepeatedKeysTakeTheLaterValue) {
  auto r = ReadSample("repeated_key.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The rule holds for the top-level name as well as for the numbers and objects inside a node.
  EXPECT_EQ(r->cluster_name, "second");
  auto pts = Points(r->sample);
  EXPECT_EQ(pts["es.status.node.http.current_open"].first, 2.0);
  EXPECT_EQ(pts["es.status.node.http.total_opened"].first, 10.0);
  // The whole later "script" object counts, not a merge of both.
  EXPECT_EQ(pts["es.status.node.script.compilations"].first, 5.0);
  EXPECT_EQ(pts["es.status.node.script.cache_evictions"].first, 6.0);
}

TEST(NodeStatsReader, TakesTheFirstNonNullNodeInDocumentOrder) {
  auto r = ReadSample("first_non_null_node.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  // Two points are just those of http, so nothing from another node has been mixed in.
  EXPECT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts["es.status.node.http.current_open"], std::make_pair(11.0, 'g'));
  EXPECT_EQ(pts["es.status.node.http.total_opened"], std::make_pair(12.0, 'd'));
}

TEST(NodeStatsReader, FieldsOutsideTheCatalogueAreIgnoredWhateverTheirType) {
  auto r = ReadSample("ignored_fields.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  EXPECT_EQ(pts["es.status.node.os.cpu.percent"].first, 1.0);
  EXPECT_EQ(pts["es.status.node.os.mem.total_in_bytes"].first, 100.0);
  EXPECT_EQ(pts["es.status.node.process.open_file_descriptors"].first, 5.0);
  EXPECT_EQ(pts["es.status.node.jvm.buffer_pools.direct.total_capacity_in_bytes"].first, 3.0);
  // The old top-level "os.load_average" list is outside the catalogue.
  EXPECT_FALSE(r->sample.Has("es.status.node.os.cpu.load_average.1m"));
  // os: cpu 1 + mem 5; process: 2 + 2 + 1; jvm: direct 2. No pool or breaker.
  EXPECT_EQ(pts.size(), 6u + 5u + 2u);
}

TEST(NodeStatsReader, PartialSectionsYieldExactlyTheirGroups) {
  auto r = ReadSample("partial_sections.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The full expected set, compared as a whole map, so an unexpected point fails as surely as a
  // missing one. The zeros belong to groups that are read without a number for that field;
  // recovery, process.cpu and process.mem are marked "!" in kCatalogText, so for them the parent
  // object is enough.
  std::map<std::string, std::pair<double, char>> want = {
      {"es.status.node.indices.docs.count", {3, 'g'}},
      {"es.status.node.indices.docs.deleted", {1, 'g'}},
      {"es.status.node.indices.recovery.current_as_source", {0, 'g'}},
      {"es.status.node.indices.recovery.current_as_target", {0, 'g'}},
      {"es.status.node.os.cpu.percent", {9, 'g'}},
      {"es.status.node.os.cpu.load_average.1m", {0.25, 'g'}},
      {"es.status.node.os.cpu.load_average.5m", {0, 'g'}},
      {"es.status.node.os.cpu.load_average.15m", {0, 'g'}},
      {"es.status.node.process.open_file_descriptors", {40, 'g'}},
      {"es.status.node.process.max_file_descriptors", {0, 'g'}},
      {"es.status.node.process.cpu.percent", {0, 'g'}},
      {"es.status.node.process.cpu.total_in_millis", {0, 'd'}},
      {"es.status.node.process.mem.total_virtual_in_bytes", {0, 'g'}},
      {"es.status.node.jvm.gc.collectors.old.collection_count", {1, 'd'}},
      {"es.status.node.jvm.gc.collectors.old.collection_time_in_millis", {2, 'd'}},
      {"es.status.node.thread_pool.get.threads", {0, 'g'}},
      {"es.status.node.thread_pool.get.queue", {0, 'g'}},
      {"es.status.node.thread_pool.get.active", {0, 'g'}},
      {"es.status.node.thread_pool.get.rejected", {0, 'g'}},
      {"es.status.node.thread_pool.get.largest", {0, 'g'}},
      {"es.status.node.thread_pool.get.completed", {8, 'd'}},
  };
  EXPECT_EQ(Points(r->sample), want);
}

// Two keys can carry the same count. The key that matches the metric name wins, the short one is
// read in its absence, and the point bears the longer name either way: "exists" still becomes
// exists_total.
TEST(NodeStatsReader, GetCountsPreferTheMetricNameKeyThenTheShortKey) {
  auto r = ReadSample("get_keys.json");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  EXPECT_EQ(pts["es.status.node.indices.get.exists_total"].first, 4.0);
  EXPECT_EQ(pts["es.status.node.indices.get.exists_time_in_millis"].first, 5.0);
  EXPECT_EQ(pts["es.status.node.indices.get.missing_total"].first, 6.0);
  EXPECT_EQ(pts["es.status.node.indices.get.missing_time_in_millis"].first, 7.0);
  EXPECT_EQ(pts["es.status.node.indices.get.current"].first, 0.0);
}

TEST(NodeStatsReader, MalformedOrOversizedRepliesFail) {
  NodeStatsReader reader;
  // Besides broken or unclosed text, the list holds valid JSON of the wrong shape: an array as the
  // reply and a number as the node. The last number is 2^64 - 1, above the int64 maximum of 2^63 -
  // 1; it has to fail, not wrap round to -1.
  for (std::string_view bad :
       {"", "{", "[]", "nul", "{\"nodes\":{\"a\":{\"http\":{\"x\":1}}", "{\"nodes\":{\"a\":7}}",
        "{\"nodes\":{\"a\":{\"http\":{\"current_open\":18446744073709551615}}}}"}) {
    SCOPED_TRACE(bad);
    auto r = reader.Read(bad, 1, Ts{1});
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(IsEmptyStats(r.error()));
  }
  // Every cut of a good reply, and nesting deeper than the parser allows.
  const std::string good = ReadFile(kOwnSamples / "partial_sections.json");
  // The longest cut is two bytes short of the file. Losing just the last byte could mean losing
  // only a final line break, and the reply would still be whole.
  for (size_t len = 0; len + 1 < good.size(); ++len) {
    auto cut = reader.Read(std::string_view(good).substr(0, len), 1, Ts{1});
    ASSERT_FALSE(cut.has_value()) << len;
    // A truncated reply must not pass for a node that has nothing to report, even when the cut
    // falls before the nodes.
    EXPECT_FALSE(IsEmptyStats(cut.error())) << len;
  }
  // The brackets balance, so the text isn't cut short; 5000 levels are well past simdjson's
  // default limit of 1024.
  std::string deep =
      "{\"nodes\":{\"a\":{\"http\":" + std::string(5000, '[') + std::string(5000, ']') + "}}}";
  EXPECT_FALSE(reader.Read(deep, 1, Ts{1}).has_value());

  // Well-formed apart from its size: the padding alone has the permitted length, and the text
  // around it takes the reply over the limit. StatusTask gives the same constant to its request as
  // the limit for the body.
  std::string big = "{\"nodes\":{\"a\":{\"http\":{\"current_open\":1}}},\"pad\":\"";
  big.append(kMaxNodeStatsReply, 'x');
  big += "\"}";
  auto r = reader.Read(big, 1, Ts{1});
  ASSERT_FALSE(r.has_value());
  // 16777216 is 16 * 1024 * 1024, spelled out here, so changing kMaxNodeStatsReply means changing
  // this text too.
  EXPECT_EQ(r.error().message(), "node stats reply larger than 16777216 bytes");
  // The reader stays usable after failures.
  auto ok = reader.Read("{\"nodes\":{\"a\":{\"http\":{\"current_open\":1}}}}", 1, Ts{1});
  ASSERT_TRUE(ok.has_value());
  // The body names only current_open; total_opened counts as the second point, with the value 0.
  EXPECT_EQ(ok->sample.GetNumMetrics(), 2u);
}

// Makes invalid bytes printable in traces and comparisons. The loop variable has to be unsigned:
// 0xef gives the digits 14 and 15, "ef", while as a signed char it would be negative and index
// before the table.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Text that is not valid UTF-8, raw or through a lone surrogate escape,
// reads as Go's decoder reads it: each byte that cannot start or continue a
// valid sequence, and each lone surrogate, becomes U+FFFD (ef bf bd). The
// expected bytes are what Go 1.19's encoding/json made of the same replies.
TEST(NodeStatsReader, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    std::string_view raw;  // the cluster name as written in the reply
    const char* want_hex;
  } cases[] = {
      {"\xff", "efbfbd"},
      {"a\xc3", "61efbfbd"},
      {"\xe2\x82", "efbfbdefbfbd"},  // a cut sequence: one per byte
      {"\xe2\x82x", "efbfbdefbfbd78"},
      {"\xf0\x9f\x98", "efbfbdefbfbdefbfbd"},
      {"\xf0\x9f\x98\xc3\xa9", "efbfbdefbfbdefbfbdc3a9"},
      {"\xc0\x80", "efbfbdefbfbd"},  // overlong
      {"\xe0\x80\x80", "efbfbdefbfbdefbfbd"},
      {"\xed\xa0\x80", "efbfbdefbfbdefbfbd"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", "efbfbdefbfbdefbfbdefbfbd"},  // above U+10FFFF
      {"\x80\xbf", "efbfbdefbfbd"},
      {"\xf8\x88\x80\x80\x80", "efbfbdefbfbdefbfbdefbfbdefbfbd"},
      {"\xc3\xa9\xff\xe2\x82\xac", "c3a9efbfbde282ac"},
      {R"(\uD800)", "efbfbd"},
      {R"(\udc00)", "efbfbd"},
      {R"(\uD800\u0041)", "efbfbd41"},
      {R"(\uD800\uD800\uDC00)", "efbfbdf0908080"},
      {R"(\uDC00\uD800)", "efbfbdefbfbd"},
      {R"(\uD800\n)", "efbfbd0a"},
      {R"(\uDBFF\uDFFF\uD83D)", "f48fbfbfefbfbd"},
      {"\xff\\ud83d\\ude00", "efbfbdf09f9880"},  // a good pair beside a bad byte
      {"\xff\\\\uD800", "efbfbd5c7544383030"},   // an escaped backslash: no escape
      {"\xff\\\"\\uD800", "efbfbd22efbfbd"},
  };
  NodeStatsReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.raw));
    std::string reply = "{\"cluster_name\":\"" + std::string(c.raw) +
                        "\",\"nodes\":{\"n\":{\"http\":{\"current_open\":3}}}}";
    auto r = reader.Read(reply, 1, Ts{1});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Hex(r->cluster_name), c.want_hex);
    // The number stands after the damaged name, so this shows that repairing the name doesn't
    // disturb what follows it.
    EXPECT_EQ(Points(r->sample)["es.status.node.http.current_open"], std::make_pair(3.0, 'g'));
  }
}

TEST(NodeStatsReader, InvalidTextInKeysOrIgnoredStringsKeepsTheTick) {
  NodeStatsReader reader;
  // A node name, a pool key and ignored values with bad text. The damaged
  // pool key names no pool of the list ("bulk" reads nothing).
  const std::string reply =
      "{\"nodes\":{\"n\xff\\uDC00\":{\"name\":\"\\uD800\xc0\","
      "\"http\":{\"current_open\":1,\"total_opened\":2},"
      "\"thread_pool\":{\"bulk\xe2\x82\":{\"threads\":9},\"get\":{\"threads\":4}}}}}";
  auto r = reader.Read(reply, 1, Ts{1});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto pts = Points(r->sample);
  // Two points from http and six from the pool "get"; the damaged pool key adds none.
  EXPECT_EQ(pts.size(), 2u + 6u);
  EXPECT_EQ(pts["es.status.node.http.total_opened"], std::make_pair(2.0, 'd'));
  EXPECT_EQ(pts["es.status.node.thread_pool.get.threads"], std::make_pair(4.0, 'g'));
  EXPECT_FALSE(r->sample.Has("es.status.node.thread_pool.bulk.threads"));

  // The repaired reply is checked as strictly as any other.
  struct Bad {
    std::string reply;
    const char* message;
  } bad[] = {
      {"{\"nodes\":{\"n\xff\":{\"http\":{\"current_open\":\"x\"}}}}",
       "json: cannot unmarshal string into field nodes.n\xef\xbf\xbd.http.current_open of type "
       "int64"},
      {"{\"nodes\":{\"n\":{}}}\xff", "invalid JSON: The input is not valid UTF-8"},
      {"{\"nodes\":{\"n\xff\\x\":{}}}", "invalid JSON: Problem while parsing a string"},
      {"{\"nodes\":{\"n\\uD80\":{}}}", "invalid JSON: Problem while parsing a string"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(Hex(b.reply));
    auto e = reader.Read(b.reply, 1, Ts{1});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), b.message);
  }
  // Nothing of the repair stays behind for the next reply.
  auto ok = reader.Read("{\"nodes\":{\"a\":{\"http\":{\"current_open\":5}}}}", 1, Ts{1});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Points(ok->sample)["es.status.node.http.current_open"].first, 5.0);
}

}  // namespace
}  // namespace hx::es

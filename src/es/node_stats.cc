#include "es/node_stats.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hx::es {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

using Field = CatalogueField;
using Group = CatalogueGroup;
using Section = CatalogueSection;

// One row of the tables below. The defaults suit an integer field with a single key, so only
// exceptions spell out an older key or allow fractions.
struct F {
  const char* key;
  char type;
  const char* fallback = "";
  bool fraction = false;
};

// One-letter names keep the tables readable. ReadGroup passes the character on unchanged as the
// type of each point.
constexpr char g = kGauge;
constexpr char d = kTotal;

class CatalogBuilder {
 public:
  void BeginSection(std::string key, std::string name) {
    sections_.push_back(Section{std::move(key), {}});
    prefix_ = "es.status.node." + std::move(name) + ".";
  }
  void Add(std::vector<std::string> path, std::initializer_list<F> fields, bool always = false) {
    std::string base = prefix_;
    for (const auto& p : path) base += p + ".";
    Group group{std::move(path), always, {}};
    for (const F& f : fields) {
      group.fields.push_back(Field{f.key, f.fallback, base + f.key, f.type, f.fraction});
    }
    sections_.back().groups.push_back(std::move(group));
  }
  std::vector<Section> Take() { return std::move(sections_); }

 private:
  std::vector<Section> sections_;
  std::string prefix_;
};

// Only these pools are read. One that a node does not have is skipped, and one that is not listed
// here goes unreported.
constexpr std::array<const char*, 14> kThreadPools = {"bulk",
                                                      "fetch_shard_started",
                                                      "fetch_shard_store",
                                                      "flush",
                                                      "force_merge",
                                                      "generic",
                                                      "get",
                                                      "index",
                                                      "listener",
                                                      "management",
                                                      "refresh",
                                                      "search",
                                                      "snapshot",
                                                      "warmer"};
constexpr std::array<const char*, 5> kBreakers = {"accounting", "fielddata", "in_flight_requests",
                                                  "parent", "request"};

// The order of the calls is the order of the points in a sample. A new field needs nothing but a
// row here, since the names, the reading and the reserved room all follow from the table.
std::vector<Section> BuildCatalog() {
  CatalogBuilder b;
  b.BeginSection("indices", "indices");
  b.Add({"docs"}, {{"count", g}, {"deleted", g}});
  b.Add({"store"}, {{"size_in_bytes", g}});
  b.Add({"indexing"}, {{"index_total", d},
                       {"index_time_in_millis", d},
                       {"index_current", g},
                       {"index_failed", g},
                       {"delete_total", d},
                       {"delete_time_in_millis", d},
                       {"delete_current", g},
                       {"noop_update_total", d}});
  // Nodes send the four exists/missing numbers under the metric's own name;
  // the older short keys are read only when those are absent.
  b.Add({"get"}, {{"total", d},
                  {"time_in_millis", d},
                  {"exists_total", d, "exists"},
                  {"exists_time_in_millis", d, "exists_in_millis"},
                  {"missing_total", d, "missing"},
                  {"missing_time_in_millis", d, "missing_in_millis"},
                  {"current", d}});
  b.Add({"search"}, {{"open_contexts", g},
                     {"query_total", d},
                     {"query_time_in_millis", d},
                     {"query_current", g},
                     {"fetch_total", d},
                     {"fetch_time_in_millis", d},
                     {"fetch_current", g},
                     {"scroll_total", d},
                     {"scroll_time_in_millis", d},
                     {"scroll_current", g}});
  b.Add({"merges"}, {{"current", g},
                     {"current_docs", g},
                     {"current_size_in_bytes", g},
                     {"total", d},
                     {"total_time_in_millis", d},
                     {"total_docs", d},
                     {"total_size_in_bytes", d},
                     {"total_stopped_time_in_millis", d},
                     {"total_throttled_time_in_millis", d},
                     {"total_auto_throttle_in_bytes", d}});
  b.Add({"refresh"}, {{"total", d}, {"total_time_in_millis", d}});
  b.Add({"flush"}, {{"total", d}, {"total_time_in_millis", d}});
  b.Add({"warmer"}, {{"current", g}, {"total", d}, {"total_time_in_millis", d}});
  b.Add({"query_cache"}, {{"memory_size_in_bytes", g},
                          {"total_count", d},
                          {"hit_count", d},
                          {"miss_count", d},
                          {"cache_size", g},
                          {"cache_count", g},
                          {"evictions", d}});
  b.Add({"fielddata"}, {{"memory_size_in_bytes", g}, {"evictions", d}});
  b.Add({"completion"}, {{"size_in_bytes", g}});
  b.Add({"segments"}, {{"count", g},
                       {"memory_in_bytes", g},
                       {"terms_memory_in_bytes", g},
                       {"stored_fields_memory_in_bytes", g},
                       {"term_vectors_memory_in_bytes", g},
                       {"norms_memory_in_bytes", g},
                       {"doc_values_memory_in_bytes", g},
                       {"index_writer_memory_in_bytes", g},
                       {"version_map_memory_in_bytes", g},
                       {"fixed_bit_set_memory_in_bytes", g}});
  b.Add({"translog"}, {{"operations", d}, {"size_in_bytes", g}});
  b.Add({"request_cache"},
        {{"memory_size_in_bytes", g}, {"evictions", d}, {"hit_count", d}, {"miss_count", d}});
  // The zeros apply only while "indices" itself is present; without the section this group is
  // skipped like the rest.
  b.Add({"recovery"}, {{"current_as_source", g}, {"current_as_target", g}}, /*always=*/true);

  b.BeginSection("os", "os");
  b.Add({"cpu"}, {{"percent", g}});
  // Load averages are values such as 0.52, which an integer field would reject and so fail the
  // whole reply.
  b.Add({"cpu", "load_average"}, {{"1m", g, "", true}, {"5m", g, "", true}, {"15m", g, "", true}});
  b.Add({"mem"}, {{"total_in_bytes", g},
                  {"free_in_bytes", g},
                  {"used_in_bytes", g},
                  {"free_percent", g},
                  {"used_percent", g}});
  b.Add({"swap"}, {{"total_in_bytes", g}, {"free_in_bytes", g}, {"used_in_bytes", g}});

  b.BeginSection("process", "process");
  // With an empty path the fields are taken from the section's own object.
  b.Add({}, {{"open_file_descriptors", g}, {"max_file_descriptors", g}});
  b.Add({"cpu"}, {{"percent", g}, {"total_in_millis", d}}, /*always=*/true);
  b.Add({"mem"}, {{"total_virtual_in_bytes", g}}, /*always=*/true);

  b.BeginSection("jvm", "jvm");
  b.Add({"mem"}, {{"heap_used_in_bytes", g},
                  {"heap_used_percent", g},
                  {"heap_committed_in_bytes", g},
                  {"heap_max_in_bytes", g},
                  {"non_heap_used_in_bytes", g},
                  {"non_heap_committed_in_bytes", g}});
  b.Add({"threads"}, {{"count", g}});
  // Each collector is a group of its own, so a node that lacks one still reports the other. The
  // names read like "es.status.node.jvm.gc.collectors.old.collection_count".
  for (const char* c : {"old", "young"}) {
    b.Add({"gc", "collectors", c}, {{"collection_count", d}, {"collection_time_in_millis", d}});
  }
  for (const char* p : {"direct", "mapped"}) {
    b.Add({"buffer_pools", p}, {{"count", g}, {"total_capacity_in_bytes", g}});
  }
  b.Add({"classes"},
        {{"current_loaded_count", g}, {"total_loaded_count", d}, {"total_unloaded_count", d}});

  b.BeginSection("fs", "fs");
  b.Add({"total"}, {{"total_in_bytes", g}, {"free_in_bytes", g}, {"available_in_bytes", g}});
  b.Add({"io_stats", "total"}, {{"operations", d},
                                {"read_operations", d},
                                {"write_operations", d},
                                {"read_kilobytes", d},
                                {"write_kilobytes", d}});

  b.BeginSection("transport", "transport");
  b.Add({}, {{"server_open", d},
             {"rx_count", d},
             {"rx_size_in_bytes", d},
             {"tx_count", d},
             {"tx_size_in_bytes", d}});

  b.BeginSection("http", "http");
  b.Add({}, {{"current_open", g}, {"total_opened", d}});

  b.BeginSection("script", "script");
  b.Add({}, {{"compilations", d}, {"cache_evictions", d}});

  b.BeginSection("discovery", "discovery");
  b.Add({"cluster_state_queue"}, {{"total", g}, {"pending", g}, {"committed", g}});

  b.BeginSection("ingest", "ingest");
  b.Add({"total"}, {{"count", d}, {"time_in_millis", d}, {"current", g}, {"failed", d}});

  b.BeginSection("thread_pool", "thread_pool");
  for (const char* pool : kThreadPools) {
    b.Add({pool}, {{"threads", g},
                   {"queue", g},
                   {"active", g},
                   {"rejected", g},
                   {"largest", g},
                   {"completed", d}});
  }

  // The reply says "breakers" but the metrics say "breaker", as in
  // "es.status.node.breaker.parent.tripped".
  b.BeginSection("breakers", "breaker");
  for (const char* breaker : kBreakers) {
    // The overhead is a factor such as 1.03, so it is the one field here that allows fractions.
    b.Add({breaker}, {{"estimated_size_in_bytes", g}, {"overhead", g, "", true}, {"tripped", g}});
  }
  return b.Take();
}

// The parser's three number types share one word, as JSON itself knows only numbers.
const char* TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// The path of a value inside the reply, for error texts; built only on failure.
std::string JoinPath(std::initializer_list<std::string_view> head,
                     const std::vector<std::string>& rest, size_t rest_len,
                     std::string_view last = {}) {
  // Empty parts are left out, so a missing last key adds no stray dot. With the head "nodes",
  // "n1", "os", the rest {"cpu", "load_average"} and a length of 1, the result is
  // "nodes.n1.os.cpu".
  std::string out;
  auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += '.';
    out += part;
  };
  for (auto part : head) add(part);
  for (size_t i = 0; i < rest_len && i < rest.size(); ++i) add(rest[i]);
  add(last);
  return out;
}

// A string where a number belongs reads like "json: cannot unmarshal string into field
// nodes.n1.os.cpu.percent of type int64".
Error TypeMismatch(element_type got, std::string_view want, const std::string& path) {
  return Error("json: cannot unmarshal " + std::string(TypeName(got)) + " into field " + path +
               " of type " + std::string(want));
}

// Reads one catalogue number into `out`: null reads 0; an integer field
// accepts only values that fit a signed 64-bit integer. False for a value of
// the wrong kind.
bool ReadNumber(element v, bool fraction, double& out) {
  switch (v.type()) {
    case element_type::INT64:
      // A double holds whole numbers exactly up to 2^53; larger ones are rounded to the nearest it
      // can hold.
      out = static_cast<double>(int64_t(v));
      return true;
    case element_type::UINT64: {
      uint64_t u = uint64_t(v);
      // For an integer field 9223372036854775807 is the largest value accepted and
      // 9223372036854775808 is an error. A fraction field takes both.
      if (!fraction && u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<double>(u);
      return true;
    }
    case element_type::DOUBLE:
      // The parser decides by the spelling, so 5.0 is a double and is refused for an integer field
      // although its value is whole.
      if (!fraction) return false;
      out = double(v);
      return true;
    case element_type::NULL_VALUE:
      out = 0;
      return true;
    default:
      return false;
  }
}

// The catalogue as the tree of objects it reads below the node entry, so
// that each object of the reply is walked once: every key an object is
// searched for (a step down, a field, a field's fallback) sits in that
// object's small hash table. Built once, with the catalogue.
class WalkPlan {
 public:
  enum class Kind : uint8_t { kChild, kPrimary, kFallback };
  struct Role {
    Kind kind;
    uint32_t index;  // kChild: a node; otherwise a field, counted over the catalogue
  };
  struct Key {
    std::string_view key;
    std::vector<Role> roles;
  };
  struct Node {
    std::vector<Key> keys;
    std::vector<uint32_t> children;  // nodes one step below
    std::vector<uint16_t> table;     // key index + 1, 0 for none
  };

  explicit WalkPlan(const std::vector<Section>& catalogue) {
    nodes_.emplace_back();  // the node entry
    for (const Section& section : catalogue) {
      const uint32_t at = Child(0, section.key);
      section_node_.push_back(at);
      for (const Group& group : section.groups) {
        std::vector<uint32_t> steps;
        uint32_t n = at;
        for (const std::string& step : group.path) steps.push_back(n = Child(n, step));
        group_steps_.push_back(std::move(steps));
        group_first_field_.push_back(fields_);
        for (const Field& f : group.fields) {
          AddRole(n, f.key, Role{Kind::kPrimary, fields_});
          if (!f.fallback.empty()) AddRole(n, f.fallback, Role{Kind::kFallback, fields_});
          ++fields_;
        }
      }
    }
    for (Node& node : nodes_) {
      size_t size = 8;
      while (size < 4 * node.keys.size()) size *= 2;
      node.table.assign(size, 0);
      for (size_t k = 0; k < node.keys.size(); ++k) {
        size_t i = Hash(node.keys[k].key) & (size - 1);
        while (node.table[i] != 0) i = (i + 1) & (size - 1);
        node.table[i] = static_cast<uint16_t>(k + 1);
      }
    }
  }

  size_t nodes() const { return nodes_.size(); }
  size_t fields() const { return fields_; }
  uint32_t section_node(size_t section) const { return section_node_[section]; }
  // The nodes of a group's path (catalogue order over all sections).
  const std::vector<uint32_t>& group_steps(size_t group) const { return group_steps_[group]; }
  uint32_t group_first_field(size_t group) const { return group_first_field_[group]; }
  const Node& node(uint32_t n) const { return nodes_[n]; }

  // The roles of `key` in node `n`, or null when the node does not look for it.
  const std::vector<Role>* Find(const Node& node, std::string_view key) const {
    const size_t mask = node.table.size() - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      const uint16_t k = node.table[i];
      if (k == 0) return nullptr;
      if (node.keys[k - 1].key == key) return &node.keys[k - 1].roles;
    }
  }

 private:
  // Cheap, and enough to tell apart the few keys of one object.
  static size_t Hash(std::string_view k) {
    if (k.empty()) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(k.data());
    return k.size() * 131 + b[0] * 31 + b[k.size() - 1] * 7 + b[k.size() / 2];
  }
  uint32_t Child(uint32_t parent, std::string_view key) {
    for (const Key& k : nodes_[parent].keys) {
      if (k.key != key) continue;
      for (const Role& r : k.roles) {
        if (r.kind == Kind::kChild) return r.index;
      }
    }
    const auto n = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    nodes_[parent].children.push_back(n);
    AddRole(parent, key, Role{Kind::kChild, n});
    return n;
  }
  void AddRole(uint32_t n, std::string_view key, Role role) {
    for (Key& k : nodes_[n].keys) {
      if (k.key == key) {
        k.roles.push_back(role);
        return;
      }
    }
    nodes_[n].keys.push_back(Key{key, {role}});
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> section_node_;
  std::vector<std::vector<uint32_t>> group_steps_;
  std::vector<uint32_t> group_first_field_;
  uint32_t fields_ = 0;
};

const WalkPlan& Plan() {
  static const auto* plan = new WalkPlan(NodeStatsCatalogue());
  return *plan;
}

// What one walk of the node entry found: for each node, the last value under
// its key in its parent's object; for each field, the last value under its
// key and under its fallback key. Only the last of repeated keys is walked
// further down.
struct Found {
  std::vector<std::optional<element>> node;
  std::vector<std::optional<element>> primary;
  std::vector<std::optional<element>> fallback;

  void Reset(const WalkPlan& plan) {
    node.assign(plan.nodes(), std::nullopt);
    primary.assign(plan.fields(), std::nullopt);
    fallback.assign(plan.fields(), std::nullopt);
  }
  void Collect(const WalkPlan& plan, object obj, uint32_t n) {
    const WalkPlan::Node& at = plan.node(n);
    for (auto kv : obj) {
      const auto* roles = plan.Find(at, kv.key);
      if (!roles) continue;
      for (const WalkPlan::Role& r : *roles) {
        switch (r.kind) {
          case WalkPlan::Kind::kChild:
            node[r.index] = kv.value;
            break;
          case WalkPlan::Kind::kPrimary:
            primary[r.index] = kv.value;
            break;
          case WalkPlan::Kind::kFallback:
            fallback[r.index] = kv.value;
            break;
        }
      }
    }
    for (uint32_t c : at.children) {
      object below;
      if (node[c] && node[c]->get(below) == simdjson::SUCCESS) Collect(plan, below, c);
    }
  }
};

// Reads one group's numbers from what the walk found; `present` is false
// for an always-read group whose object is missing (zeros).
Result<void> ReadGroup(const Found& found, uint32_t first, bool present, const Group& group,
                       std::string_view node_id, std::string_view section, Sample& sample) {
  for (size_t i = 0; i < group.fields.size(); ++i) {
    const Field& f = group.fields[i];
    double value = 0;
    if (present) {
      const std::optional<element>& primary = found.primary[first + i];
      const std::optional<element>& v = primary ? primary : found.fallback[first + i];
      if (v && !ReadNumber(*v, f.fraction, value)) {
        std::string_view key = primary ? std::string_view(f.key) : std::string_view(f.fallback);
        return Fail(TypeMismatch(
            v->type(), f.fraction ? "float64" : "int64",
            JoinPath({"nodes", node_id, section}, group.path, group.path.size(), key)));
      }
    }
    sample.Add(MetricName::Static(f.name), value, f.type);  // the catalogue is never freed
  }
  return {};
}

// Length of the valid UTF-8 sequence at the start of `p` (n > 0 bytes), or
// 0 when its first byte cannot start one: the acceptance rules of Go's
// utf8.DecodeRune (no overlongs, no surrogates, nothing above U+10FFFF).
size_t ValidUtf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return len;
}

// The code unit of the "\uXXXX" escape at `s[i]`, or -1 when there is none.
int EscapedCodeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Copies `in` to `out` with the text of its strings made valid as Go's JSON
// decoder makes it: every byte that cannot start or continue a valid UTF-8
// sequence becomes U+FFFD (a cut sequence gives one per byte), and so does a
// "\u" escape of a surrogate that is not the first half of a pair. Bytes
// outside strings are copied as they are, so a reply broken there stays
// broken; quotes and backslashes never change, so the structure is the
// same. True when anything was replaced.
bool RepairStringText(std::string_view in, std::string& out) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  out.clear();
  out.reserve(in.size() + in.size() / 8 + 16);
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  bool in_string = false, changed = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
    } else if (c == '\\') {
      const int unit = EscapedCodeUnit(in, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        // Not a surrogate: copied with the byte it escapes (if any).
        const size_t len = unit >= 0 ? 6 : std::min<size_t>(2, in.size() - i);
        out.append(in.substr(i, len));
        i += len;
      } else if (const int next = EscapedCodeUnit(in, i + 6);
                 unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
      } else {
        out += "\\uFFFD";
        changed = true;
        i += 6;
      }
    } else if (const size_t len = ValidUtf8Length(bytes + i, in.size() - i); len > 0) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      changed = true;
      ++i;
    }
  }
  return changed;
}

}  // namespace

// The static is set up once even when several threads get here first, and the reference stays
// valid until the process ends.
const std::vector<CatalogueSection>& NodeStatsCatalogue() {
  // Never freed: samples may view the names until the very end.
  static const auto* catalogue = new std::vector<CatalogueSection>(BuildCatalog());
  return *catalogue;
}

// The DOM parser validates the whole reply, so a broken body fails the tick
// even where its damage lies outside the catalogue, and its element handles
// let one pass over an object keep the last of repeated keys. The on-demand
// parser (bench/es_bench.cc walks the same catalogue with it) is faster,
// mostly on replies of many nodes, whose other entries it skips unchecked;
// the DOM path is fast enough, parse and sample alike, to keep the checks.
// Its buffers are reused from tick to tick.
struct NodeStatsReader::Impl {
  // Buffers that a reply grew beyond this are given back once it is read,
  // so that a large reply's memory leaves with it; ordinary replies, far
  // smaller, keep theirs.
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  simdjson::dom::parser parser;
  Found found;  // kept for its room

  // Gives back what a large reply grew, however a read ends.
  struct Trim {
    simdjson::dom::parser& parser;
    ~Trim() {
      if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
    }
  };
};

// Building the catalogue here moves its cost, and the abort on an oversized group, from the first
// read to the reader's construction.
NodeStatsReader::NodeStatsReader() : impl_(std::make_unique<Impl>()) { (void)NodeStatsCatalogue(); }
// Defined here because destroying the unique_ptr needs the full definition of Impl.
NodeStatsReader::~NodeStatsReader() = default;

static_assert(kReplyPadding >= simdjson::SIMDJSON_PADDING);

Result<NodeStats> NodeStatsReader::Read(std::string_view reply, uint64_t host, Ts timestamp) {
  return Parse(reply, /*padded=*/false, host, timestamp);
}

Result<NodeStats> NodeStatsReader::ReadInPlace(std::string& reply, uint64_t host, Ts timestamp) {
  if (reply.size() > kMaxNodeStatsReply) return Parse(reply, false, host, timestamp);
  if (reply.capacity() - reply.size() < kReplyPadding) reply.reserve(reply.size() + kReplyPadding);
  return Parse(reply, /*padded=*/true, host, timestamp);
}

Result<NodeStats> NodeStatsReader::Parse(std::string_view reply, bool padded, uint64_t host,
                                         Ts timestamp) {
  const Impl::Trim trim{impl_->parser};  // the result never views the parser's buffers
  if (reply.size() > kMaxNodeStatsReply) {
    return Fail("node stats reply larger than " + std::to_string(kMaxNodeStatsReply) + " bytes");
  }
  element doc;
  // Unpadded text is copied into the parser's padded buffer first.
  auto err = impl_->parser.parse(reply.data(), reply.size(), /*realloc_if_needed=*/!padded).get(doc);
  // Text that is not valid UTF-8 (raw, or a lone surrogate escape) fails the
  // strict parse; the reply is then read again with such text replaced, as
  // Go's JSON decoder reads it. Only failing replies pay for the copy,
  // which lives for this call only.
  std::string repaired;
  if ((err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR) &&
      RepairStringText(reply, repaired)) {
    if (repaired.size() > kMaxNodeStatsReply) {
      return Fail("node stats reply larger than " + std::to_string(kMaxNodeStatsReply) +
                  " bytes once its invalid text is replaced");
    }
    err =
        impl_->parser.parse(repaired.data(), repaired.size(), /*realloc_if_needed=*/true).get(doc);
  }
  if (err) return Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  // A null reply decodes to nothing, as a null field does: no nodes.
  if (doc.is_null()) return std::unexpected(Error("empty stats", kEmptyStatsKind));
  object top;
  if (doc.get(top) != simdjson::SUCCESS) {
    return Fail(TypeMismatch(doc.type(), "object", "(reply)"));
  }

  NodeStats out;
  std::optional<element> nodes_value;
  for (auto kv : top) {
    if (kv.key == "cluster_name") {
      std::string_view name;
      if (kv.value.is_null()) {
        out.cluster_name.clear();
      } else if (kv.value.get(name) == simdjson::SUCCESS) {
        out.cluster_name.assign(name);
      } else {
        return Fail(TypeMismatch(kv.value.type(), "string", "cluster_name"));
      }
    } else if (kv.key == "nodes") {
      nodes_value = kv.value;
    }
  }

  // The first non-null entry of "nodes" in document order.
  std::optional<object> node;
  std::string_view node_id;
  if (nodes_value && !nodes_value->is_null()) {
    object nodes;
    if (nodes_value->get(nodes) != simdjson::SUCCESS) {
      return Fail(TypeMismatch(nodes_value->type(), "map", "nodes"));
    }
    for (auto kv : nodes) {
      if (kv.value.is_null()) continue;
      object entry;
      if (kv.value.get(entry) != simdjson::SUCCESS) {
        return Fail(TypeMismatch(kv.value.type(), "object", "nodes." + std::string(kv.key)));
      }
      node = entry;
      node_id = kv.key;
      break;
    }
  }
  if (!node) return std::unexpected(Error("empty stats", kEmptyStatsKind));

  // Room for every point of the catalogue at once: no rehash while adding.
  static const size_t kPoints = [] {
    size_t n = 0;
    for (const Section& section : NodeStatsCatalogue()) {
      for (const Group& group : section.groups) n += group.fields.size();
    }
    return n;
  }();
  out.sample = Sample(host, timestamp);
  out.sample.Reserve(kPoints);
  const WalkPlan& plan = Plan();
  Found& found = impl_->found;
  found.Reset(plan);
  found.Collect(plan, *node, 0);
  const std::vector<Section>& catalogue = NodeStatsCatalogue();
  size_t g = 0;  // the group's number over the catalogue
  for (size_t s = 0; s < catalogue.size(); ++s) {
    const Section& section = catalogue[s];
    const std::optional<element>& sv = found.node[plan.section_node(s)];
    if (!sv || sv->is_null()) {
      g += section.groups.size();
      continue;
    }
    if (!sv->is_object()) {
      return Fail(
          TypeMismatch(sv->type(), "object", JoinPath({"nodes", node_id, section.key}, {}, 0)));
    }
    for (const Group& group : section.groups) {
      // Walk down the group's path; an absent or null step skips the group
      // (or reads zeros for an always-read group).
      const std::vector<uint32_t>& steps = plan.group_steps(g);
      bool present = true;
      for (size_t i = 0; i < steps.size(); ++i) {
        const std::optional<element>& step = found.node[steps[i]];
        if (!step || step->is_null()) {
          present = false;
          break;
        }
        if (!step->is_object()) {
          return Fail(TypeMismatch(step->type(), "object",
                                   JoinPath({"nodes", node_id, section.key}, group.path, i + 1)));
        }
      }
      const uint32_t first = plan.group_first_field(g++);
      if (!present && !group.always) continue;
      if (auto r = ReadGroup(found, first, present, group, node_id, section.key, out.sample); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return out;
}

}  // namespace hx::es

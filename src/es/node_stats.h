// The node-statistics catalogue: one "/_nodes/_local/stats" reply turned into
// one tick's Sample of "es.status.node." points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sample.h"
#include "core/ts.h"

namespace hx::es {

// Replies above this size fail the tick without being parsed.
inline constexpr size_t kMaxNodeStatsReply = size_t{16} << 20;

// Spare capacity past a reply's end that lets ReadInPlace parse it where it
// lies (the parser reads whole blocks, never past this).
inline constexpr size_t kReplyPadding = 64;

// Error kind of a reply that decoded but holds no node ("empty stats").
inline constexpr const char* kEmptyStatsKind = "es.emptyStats";
inline bool IsEmptyStats(const Error& e) { return e.kind() == kEmptyStatsKind; }

struct NodeStats {
  Sample sample;
  // The reply's "cluster_name"; empty when absent or null.
  std::string cluster_name;
};

// The catalogue the reader walks, exposed for other walks of the same reply
// (the benchmark compares parsers on it). Paths are object keys below the node
// entry.
struct CatalogueField {
  std::string key;
  std::string fallback;  // read when `key` is absent; empty for none
  std::string name;      // the full metric name
  char type = kGauge;
  bool fraction = false;  // may hold a fraction; otherwise a signed 64-bit integer
};
// Numbers of the object at `path` below the section's object. A group whose
// object is absent or null is skipped, unless `always`: then, when the
// section is there, its numbers read as 0.
struct CatalogueGroup {
  std::vector<std::string> path;
  bool always = false;
  std::vector<CatalogueField> fields;
};
struct CatalogueSection {
  std::string key;
  std::vector<CatalogueGroup> groups;
};
// Built once; lives, like its names, until the process ends.
const std::vector<CatalogueSection>& NodeStatsCatalogue();

// Reads node-statistics replies. Holds the parser's buffers between calls so a
// tick allocates little beyond the sample itself; those that a reply above
// 1 MiB grew are given back once it is read. Not thread-safe: one reader per
// task.
class NodeStatsReader {
 public:
  NodeStatsReader();
  ~NodeStatsReader();
  NodeStatsReader(const NodeStatsReader&) = delete;
  NodeStatsReader& operator=(const NodeStatsReader&) = delete;

  // Decodes `reply` and builds the sample of its first non-null node entry,
  // stamped `host` and `timestamp`. Fails on malformed JSON, on a wrong JSON
  // type at "cluster_name", "nodes" or any catalogue path, on a reply above
  // kMaxNodeStatsReply, and with an IsEmptyStats error when no node is there
  // (a reply of JSON null included).
  Result<NodeStats> Read(std::string_view reply, uint64_t host, Ts timestamp);
  // The same, parsing `reply` where it lies when its capacity leaves
  // kReplyPadding bytes past its end (otherwise its capacity is grown
  // first); its text is never changed.
  Result<NodeStats> ReadInPlace(std::string& reply, uint64_t host, Ts timestamp);

 private:
  Result<NodeStats> Parse(std::string_view reply, bool padded, uint64_t host, Ts timestamp);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hx::es

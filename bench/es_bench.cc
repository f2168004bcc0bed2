// Node-statistics replies to samples: time, throughput and allocations per
// tick, for real replies read from the shared fixtures when they are there.
// simdjson's two parsers side by side: the DOM parser as the reader uses it
// (and its parse alone, the floor of that path), and the on-demand parser
// walking the same catalogue to the same sample.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "es/node_stats.h"

namespace hx::es {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(HX_SOURCE_DIR) + "/../shared/fixtures/es-node-stats/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The on-demand parser over the reader's catalogue, giving the same sample on
// good replies. It reads the parts of the reply it needs, in one forward pass:
// the catalogue's objects as a tree of keys below the node entry, each number
// kept in a slot until the pass ends, so that a repeated key still counts
// once, the later. Unlike the reader it leaves skipped values unchecked, and a
// wrong type fails even where a later repeat of its key would replace it.
class OnDemandWalk {
 public:
  OnDemandWalk() {
    nodes_.push_back({});  // the node entry
    for (const CatalogueSection& section : NodeStatsCatalogue()) {
      int section_node = Child(0, section.key, /*add=*/true);
      for (const CatalogueGroup& group : section.groups) {
        int at = section_node;
        for (const std::string& key : group.path) at = Child(at, key, /*add=*/true);
        nodes_[at].groups.push_back(int(groups_.size()));
        groups_.push_back({&group, at, slots_.size()});
        slots_.resize(slots_.size() + group.fields.size());
      }
    }
    entered_.resize(nodes_.size());
  }

  // The sample of the reply's first non-null node, or the simdjson error.
  error_code Read(std::string_view reply, Sample& out) {
    buffer_.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
    buffer_.assign(reply);
    od::document doc;
    SIMDJSON_TRY(parser_.iterate(buffer_.data(), buffer_.size(), buffer_.capacity()).get(doc));
    od::object top;
    SIMDJSON_TRY(doc.get_object().get(top));
    Forget(0);
    std::string cluster_name;
    for (auto entry : top) {
      od::field field;
      SIMDJSON_TRY(std::move(entry).get(field));
      std::string_view key;
      SIMDJSON_TRY(field.unescaped_key().get(key));
      if (key == "cluster_name") {
        bool null = false;
        SIMDJSON_TRY(field.value().is_null().get(null));
        std::string_view name;
        if (!null) SIMDJSON_TRY(field.value().get_string().get(name));
        cluster_name.assign(name);
      } else if (key == "nodes") {
        Forget(0);
        SIMDJSON_TRY(WalkNodes(field.value()));
      }
    }
    if (!entered_[0]) return simdjson::EMPTY;
    for (const GroupAt& at : groups_) {
      const bool here = entered_[at.node];
      if (!here && !(at.group->always && entered_[nodes_[at.node].parent])) continue;
      for (size_t i = 0; i < at.group->fields.size(); ++i) {
        const CatalogueField& f = at.group->fields[i];
        const Slot& s = slots_[at.first_slot + i];
        double value = 0;
        if (s.primary) {
          value = s.primary_value;
        } else if (s.fallback) {
          value = s.fallback_value;
        }
        out.Add(MetricName::Static(f.name), value, f.type);
      }
    }
    benchmark::DoNotOptimize(cluster_name);
    return simdjson::SUCCESS;
  }

 private:
  struct Node {
    std::vector<std::pair<std::string, int>> children;
    std::vector<int> groups;  // read from this node's object
    int parent = -1;
  };
  struct GroupAt {
    const CatalogueGroup* group;
    int node;
    size_t first_slot;
  };
  struct Slot {
    double primary_value = 0, fallback_value = 0;
    bool primary = false, fallback = false;
  };

  int Child(int at, std::string_view key, bool add = false) {
    for (const auto& [k, n] : nodes_[at].children) {
      if (k == key) return n;
    }
    if (!add) return -1;
    int n = int(nodes_.size());
    nodes_[at].children.emplace_back(std::string(key), n);
    nodes_.push_back({{}, {}, at});
    return n;
  }

  bool Below(int n, int at) const {
    for (; n >= 0; n = nodes_[n].parent) {
      if (n == at) return true;
    }
    return false;
  }

  // Drops what was read into `at` and below: a later repeat replaces it whole.
  void Forget(int at) {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (!entered_[n] || !Below(int(n), at)) continue;
      entered_[n] = 0;
      for (int g : nodes_[n].groups) {
        auto first = slots_.begin() + groups_[g].first_slot;
        std::fill(first, first + groups_[g].group->fields.size(), Slot{});
      }
    }
  }

  error_code WalkNodes(od::value nodes) {
    bool null = false;
    SIMDJSON_TRY(nodes.is_null().get(null));
    if (null) return simdjson::SUCCESS;
    od::object obj;
    SIMDJSON_TRY(nodes.get_object().get(obj));
    for (auto entry : obj) {
      od::field field;
      SIMDJSON_TRY(std::move(entry).get(field));
      SIMDJSON_TRY(field.value().is_null().get(null));
      if (null) continue;
      od::object node;
      SIMDJSON_TRY(field.value().get_object().get(node));
      return Walk(node, 0);  // the rest of the entries is skipped
    }
    return simdjson::SUCCESS;
  }

  error_code Walk(od::object obj, int at) {
    if (entered_[at]) Forget(at);  // a repeated key
    entered_[at] = 1;
    for (auto entry : obj) {
      od::field field;
      SIMDJSON_TRY(std::move(entry).get(field));
      std::string_view key;
      SIMDJSON_TRY(field.unescaped_key().get(key));
      if (int child = Child(at, key); child >= 0) {
        bool null = false;
        SIMDJSON_TRY(field.value().is_null().get(null));
        if (null) {
          Forget(child);
          continue;
        }
        od::object inner;
        SIMDJSON_TRY(field.value().get_object().get(inner));
        SIMDJSON_TRY(Walk(inner, child));
        continue;
      }
      for (int g : nodes_[at].groups) {
        const std::vector<CatalogueField>& fields = groups_[g].group->fields;
        for (size_t i = 0; i < fields.size(); ++i) {
          Slot& s = slots_[groups_[g].first_slot + i];
          if (key == fields[i].key) {
            SIMDJSON_TRY(ReadNumber(field.value(), fields[i].fraction, s.primary_value));
            s.primary = true;
          } else if (!fields[i].fallback.empty() && key == fields[i].fallback) {
            SIMDJSON_TRY(ReadNumber(field.value(), fields[i].fraction, s.fallback_value));
            s.fallback = true;
          }
        }
      }
    }
    return simdjson::SUCCESS;
  }

  static error_code ReadNumber(od::value v, bool fraction, double& out) {
    od::json_type t;
    SIMDJSON_TRY(v.type().get(t));
    if (t == od::json_type::null) {
      out = 0;
      return simdjson::SUCCESS;
    }
    if (fraction) return v.get_double().get(out);
    int64_t i = 0;
    SIMDJSON_TRY(v.get_int64().get(i));
    out = double(i);
    return simdjson::SUCCESS;
  }

  std::vector<Node> nodes_;
  std::vector<GroupAt> groups_;
  std::vector<Slot> slots_;
  std::vector<char> entered_;
  od::parser parser_;
  std::string buffer_;  // the reply with the padding the parser reads past its end
};

size_t CataloguePoints() {
  size_t n = 0;
  for (const CatalogueSection& section : NodeStatsCatalogue()) {
    for (const CatalogueGroup& group : section.groups) n += group.fields.size();
  }
  return n;
}

// Whether two samples hold the same points.
bool SamePoints(const Sample& a, const Sample& b) {
  if (a.GetNumMetrics() != b.GetNumMetrics()) return false;
  for (const Observation& o : a.GetObservations()) {
    auto other = b.Get(o.Name);
    if (!other || other->Value != o.Value || other->Type != o.Type) return false;
  }
  return true;
}

// Runs `tick` (reply -> points, or -1 on failure) per iteration; reports
// throughput, allocations and points per tick, and the simdjson kernel.
template <class Tick>
void RunTicks(benchmark::State& state, const std::string& reply, const char* kernel, Tick tick) {
  if (reply.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  int64_t points = tick();  // warms the parser's buffers
  const int64_t before = bench::Allocations();
  for (auto _ : state) {
    points = tick();
    if (points < 0) {
      state.SkipWithError("the reply did not read");
      return;
    }
  }
  bench::SetAllocationsPerIteration(state, "allocs_per_tick", before);
  state.counters["points"] = double(points);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
  state.SetLabel(kernel);
}

const char* ActiveKernel() { return simdjson::get_active_implementation()->name().data(); }

// The reader: DOM parser, runtime-dispatched kernel.
void BM_Dom_ReplyToSample(benchmark::State& state, const std::string& name) {
  const std::string reply = Fixture(name);
  NodeStatsReader reader;
  RunTicks(state, reply, ActiveKernel(), [&]() -> int64_t {
    auto r = reader.Read(reply, 1, Ts{1700000000});
    if (!r) return -1;
    benchmark::DoNotOptimize(r);
    return int64_t(r->sample.GetNumMetrics());
  });
}

// The same, on a reply whose buffer leaves the parser its padding (as the
// transport's answers do): parsed where it lies, without a copy.
void BM_Dom_ReplyToSampleInPlace(benchmark::State& state, const std::string& name) {
  std::string reply = Fixture(name);
  reply.reserve(reply.size() + kReplyPadding);
  NodeStatsReader reader;
  RunTicks(state, reply, ActiveKernel(), [&]() -> int64_t {
    auto r = reader.ReadInPlace(reply, 1, Ts{1700000000});
    if (!r) return -1;
    benchmark::DoNotOptimize(r);
    return int64_t(r->sample.GetNumMetrics());
  });
}

// The DOM parse alone: what the reader's walk and sample add to it.
void BM_Dom_ParseOnly(benchmark::State& state, const std::string& name) {
  const std::string reply = Fixture(name);
  simdjson::dom::parser parser;
  RunTicks(state, reply, ActiveKernel(), [&]() -> int64_t {
    simdjson::dom::element doc;
    if (parser.parse(reply.data(), reply.size(), /*realloc_if_needed=*/true).get(doc)) return -1;
    benchmark::DoNotOptimize(doc);
    return 0;
  });
}

// The on-demand walk. Its first stage runs the runtime-dispatched kernel; the
// walk itself is compiled for the build's target ("builtin" below).
void BM_OnDemand_ReplyToSample(benchmark::State& state, const std::string& name) {
  const std::string reply = Fixture(name);
  if (reply.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  OnDemandWalk walk;
  const size_t points = CataloguePoints();
  // The walk must give the reader's sample, or the figures compare nothing.
  {
    NodeStatsReader reader;
    auto want = reader.Read(reply, 1, Ts{1700000000});
    Sample got(1, Ts{1700000000});
    if (!want || walk.Read(reply, got) != simdjson::SUCCESS || !SamePoints(want->sample, got)) {
      state.SkipWithError("the on-demand walk disagrees with the reader");
      return;
    }
  }
  static const std::string kernel = std::string(ActiveKernel()) + ", builtin " +
                                    std::string(simdjson::builtin_implementation()->name());
  RunTicks(state, reply, kernel.c_str(), [&]() -> int64_t {
    Sample s(1, Ts{1700000000});
    s.Reserve(points);
    if (walk.Read(reply, s) != simdjson::SUCCESS) return -1;
    benchmark::DoNotOptimize(s);
    return int64_t(s.GetNumMetrics());
  });
}

const std::string kV88 = "elasticsearch-8.8.x.json";
const std::string kV55 = "elasticsearch-5.5.0.json";  // 13 nodes

BENCHMARK_CAPTURE(BM_Dom_ReplyToSample, v8_8, kV88);
BENCHMARK_CAPTURE(BM_Dom_ReplyToSample, v5_5_13_nodes, kV55);
BENCHMARK_CAPTURE(BM_Dom_ReplyToSampleInPlace, v8_8, kV88);
BENCHMARK_CAPTURE(BM_Dom_ParseOnly, v8_8, kV88);
BENCHMARK_CAPTURE(BM_Dom_ParseOnly, v5_5_13_nodes, kV55);
BENCHMARK_CAPTURE(BM_OnDemand_ReplyToSample, v8_8, kV88);
BENCHMARK_CAPTURE(BM_OnDemand_ReplyToSample, v5_5_13_nodes, kV55);

}  // namespace
}  // namespace hx::es

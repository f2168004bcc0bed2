// Metric points, the per-tick sample that carries them, and the flat
// observation that goes on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts.h"

namespace hx {

// Metric type letters.
inline constexpr char kGauge = 'g';     // a level at the moment of collection
inline constexpr char kTotal = 'd';     // a running total as the source reports it
inline constexpr char kCount = 'c';     // a count the agent computed
inline constexpr char kDuration = 't';  // a duration

struct Specimen {
  std::string Name;
  double Value = 0;
  char Type = kGauge;
};

// One point as encoded for the aggregator. `Name` views the name held by the
// Sample it came from and is valid while that Sample lives unchanged.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  char Type = kGauge;
  Ts Timestamp;
  double Rate = 0;
};

// One tick's points for one host, keyed by metric name. Belongs to its
// producer until put on the queue of samples, to the consumer afterwards.
class Sample {
 public:
  struct Point {
    double Value = 0;
    char Type = kGauge;
  };
  // Names are looked up as views: a lookup allocates nothing.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Points = std::unordered_map<std::string, Point, NameHash, std::equal_to<>>;

  Sample() = default;
  Sample(uint64_t host, Ts timestamp) : Host(host), Timestamp(timestamp) {}

  // Stores the point under `name`, replacing one of the same name.
  void Add(std::string_view name, double value, char type);
  // Makes room for `n` points, so that adding them does not rehash.
  void Reserve(size_t n) { points_.reserve(n); }
  bool Has(std::string_view name) const;
  std::optional<Specimen> Get(std::string_view name) const;
  size_t GetNumMetrics() const { return points_.size(); }
  // One observation per point, in no particular order.
  std::vector<Observation> GetObservations() const;
  // The same into `out` (cleared first), reusing its storage.
  void GetObservations(std::vector<Observation>& out) const;
  const Points& points() const { return points_; }

  uint64_t Host = 0;
  Ts Timestamp;

 private:
  Points points_;
};

inline Sample NewSample(uint64_t host, Ts timestamp) { return Sample(host, timestamp); }

// Cleans one piece of a metric name taken from outside text: ASCII letters
// lower-cased, digits and '?' kept, every run of other bytes one '_', none
// at the front.
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace hx

// Metric points, the per-tick sample that carries them, and the flat
// observation that goes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A metric name held by a sample: its own copy, or a view of a name that
// lives until the process ends (a catalogue's), which costs no allocation.
class MetricName {
 public:
  explicit MetricName(std::string name) : own_(std::move(name)) {}
  // Views `name`: its storage must outlive every sample that holds it.
  static MetricName Static(std::string_view name) {
    MetricName n;
    n.static_ = name;
    return n;
  }

  std::string_view view() const { return static_.data() ? static_ : std::string_view(own_); }
  operator std::string_view() const { return view(); }
  // For maps and tuples keyed by std::string.
  operator std::string() const { return std::string(view()); }
  friend bool operator==(const MetricName& a, std::string_view b) { return a.view() == b; }

 private:
  MetricName() = default;
  std::string_view static_;  // null data unless a view
  std::string own_;
};

// One tick's points for one host, keyed by metric name, in the order first
// added. Belongs to its producer until put on the queue of samples, to the
// consumer afterwards.
class Sample {
 public:
  struct Point {
    double Value = 0;
    char Type = kGauge;
  };
  using Points = std::vector<std::pair<MetricName, Point>>;

  Sample() = default;
  Sample(uint64_t host, Ts timestamp) : Host(host), Timestamp(timestamp) {}

  // Stores the point under `name`, replacing one of the same name. Copies
  // the name only when it is new.
  void Add(std::string_view name, double value, char type);
  // The same, keeping `name` itself when it is new: a MetricName::Static
  // costs no allocation.
  void Add(MetricName name, double value, char type);
  // Makes room for `n` points, so that adding them does not grow storage.
  void Reserve(size_t n);
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::optional<Specimen> Get(std::string_view name) const;
  size_t GetNumMetrics() const { return points_.size(); }
  // One observation per point, in the points' order.
  std::vector<Observation> GetObservations() const;
  // The same into `out` (cleared first), reusing its storage.
  void GetObservations(std::vector<Observation>& out) const;
  const Points& points() const { return points_; }

  uint64_t Host = 0;
  Ts Timestamp;

 private:
  const Point* Find(std::string_view name) const;
  // The index slot of `name`: the one holding it, or the free one where it goes.
  size_t SlotOf(std::string_view name) const;
  template <class MakeName>
  void Put(std::string_view name, MakeName make_name, Point p);
  void Rehash(size_t slots);

  Points points_;
  // Open-addressed index of points_ by name: position + 1, 0 when free. Its
  // size is 0 or a power of two at least twice the points'.
  std::vector<uint32_t> slots_;
};

inline Sample NewSample(uint64_t host, Ts timestamp) { return Sample(host, timestamp); }

// Cleans one piece of a metric name taken from outside text: ASCII letters
// lower-cased, digits and '?' kept, every run of other bytes one '_', none
// at the front.
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace hx

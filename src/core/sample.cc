/*
 * Keeps metric points in a vector in first-added order, beside a hash index that stores positions
 * rather than names. Lookups and inserts share one probe, and the index grows before an insert so
 * that it stays at most half full, which is what lets a probe for an absent name end. Also
 * flattens points into observations and normalises name text.
 */
#include "core/sample.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace hx {

namespace {
size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
}  // namespace

size_t Sample::SlotOf(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  // Linear probing with wrap-around: with 16 slots the mask is 15, so a hash of 31 starts at slot
  // 15 and goes on to slot 0. The index must not be empty here.
  for (size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t at = slots_[i];
    if (at == 0 || points_[at - 1].first.view() == name) return i;
  }
}

void Sample::Rehash(size_t slots) {
  slots_.assign(slots, 0);
  for (size_t k = 0; k < points_.size(); ++k) {
    slots_[SlotOf(points_[k].first.view())] = static_cast<uint32_t>(k + 1);
  }
}

void Sample::Reserve(size_t n) {
  points_.reserve(n);
  if (slots_.size() < 2 * n) Rehash(std::bit_ceil(std::max<size_t>(2 * n, 16)));
}

template <class MakeName>
void Sample::Put(std::string_view name, MakeName make_name, Point p) {
  // With 8 points in 16 slots, a ninth gives 18 > 16 and doubles the index. This comes before
  // SlotOf because rehashing would invalidate the reference `at`.
  if (2 * (points_.size() + 1) > slots_.size()) Rehash(std::max<size_t>(16, 2 * slots_.size()));
  uint32_t& at = slots_[SlotOf(name)];
  if (at == 0) {
    // `name` may view the string that make_name moves from, so it is not read after this.
    points_.emplace_back(make_name(), p);
    at = static_cast<uint32_t>(points_.size());
  } else {
    points_[at - 1].second = p;
  }
}

void Sample::Add(std::string_view name, double value, char type) {
  auto copy = [name] { return MetricName(std::string(name)); };
  Put(name, copy, Point{value, type});
}

void Sample::Add(MetricName name, double value, char type) {
  const std::string_view view = name.view();  // looked up before `name` moves
  auto keep = [&name] { return std::move(name); };
  Put(view, keep, Point{value, type});
}

const Sample::Point* Sample::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint32_t at = slots_[SlotOf(name)];
  return at == 0 ? nullptr : &points_[at - 1].second;
}

std::optional<Specimen> Sample::Get(std::string_view name) const {
  const Point* p = Find(name);
  if (!p) return std::nullopt;
  return Specimen{std::string(name), p->Value, p->Type};
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  GetObservations(out);
  return out;
}

void Sample::GetObservations(std::vector<Observation>& out) const {
  out.clear();
  out.reserve(points_.size());
  for (const auto& [name, p] : points_) {
    out.push_back(Observation{Host, name.view(), p.Value, p.Type, Timestamp, 0});
  }
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // A trailing run leaves its '_' too: "CPU 0 (%)" becomes "cpu_0_".
      out += '_';
    }
  }
  return out;
}

}  // namespace hx

#include "core/sample.h"

namespace hx {

void Sample::Add(std::string_view name, double value, char type) {
  if (auto it = points_.find(name); it != points_.end()) {
    it->second = Point{value, type};
  } else {
    points_.emplace(std::string(name), Point{value, type});
  }
}

bool Sample::Has(std::string_view name) const { return points_.contains(name); }

std::optional<Specimen> Sample::Get(std::string_view name) const {
  auto it = points_.find(name);
  if (it == points_.end()) return std::nullopt;
  return Specimen{it->first, it->second.Value, it->second.Type};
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
    out.push_back(Observation{Host, name, p.Value, p.Type, Timestamp, 0});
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
      out += '_';
    }
  }
  return out;
}

}  // namespace hx

#include "pellix/metrics/metrics.h"

#include <algorithm>

#include <fmt/format.h>

namespace pellix::metrics {

namespace {

std::string ValueText(const AttributeValue& v) {
  if (auto s = std::get_if<std::string>(&v)) {
    std::string out = "\"";
    for (char c : *s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<std::int64_t>(v));
}

std::string Labels(const Attributes& attrs, std::string_view extra = {}) {
  std::string out;
  for (const auto& [k, v] : attrs) out += (out.empty() ? "" : ",") + k + "=" + ValueText(v);
  if (!extra.empty()) out += (out.empty() ? "" : ",") + std::string(extra);
  return "{" + out + "}";
}

}  // namespace

Histogram::Histogram(std::string name, std::string unit, std::string description, std::vector<double> bounds)
    : name_(std::move(name)), unit_(std::move(unit)), description_(std::move(description)), bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::Record(double value, const Attributes& attributes) {
  Attributes sorted = attributes;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key = Labels(sorted);
  // A value on a boundary belongs to that boundary's bucket (upper bounds inclusive).
  std::size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  std::lock_guard lock(mu_);
  auto [it, fresh] = series_.try_emplace(key);
  if (fresh) {
    it->second.attributes = std::move(sorted);
    it->second.counts.assign(bounds_.size() + 1, 0);
  }
  ++it->second.counts[bucket];
  ++it->second.count;
  it->second.sum += value;
}

std::vector<Histogram::Series> Histogram::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Series> out;
  for (const auto& [k, s] : series_) out.push_back(s);
  return out;
}

std::string Histogram::Dump() const {
  std::string out = fmt::format("# {} ({}) {}\n", name_, unit_, description_);
  for (const auto& s : Snapshot()) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      cumulative += s.counts[i];
      std::string le = i < bounds_.size() ? fmt::format("le=\"{}\"", bounds_[i]) : "le=\"+Inf\"";
      out += fmt::format("{}_bucket{} {}\n", name_, Labels(s.attributes, le), cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name_, Labels(s.attributes), s.sum);
    out += fmt::format("{}_count{} {}\n", name_, Labels(s.attributes), s.count);
  }
  return out;
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& unit, const std::string& description,
                                  std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  auto& h = histograms_[name];
  if (!h) h = std::make_unique<Histogram>(name, unit, description, std::move(bounds));
  return *h;
}

std::string Registry::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, h] : histograms_) out += h->Dump();
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: instruments may be used at exit
  return *r;
}

}  // namespace pellix::metrics

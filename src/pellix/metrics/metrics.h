// A small in-process metrics registry: histograms with explicit bucket boundaries whose
// series are keyed by their attributes, and a text dump of everything recorded. It stands
// in until the telemetry pipeline takes the instruments over.
//
//   auto& h = metrics::Default().Histogram("http.server.request.duration", "s", "...", {0.05, 0.1});
//   h.Record(0.042, {{"http.route", "/v2/drives/{id}"}, {"drive.route.matched", true}});
//   std::string text = metrics::Default().Dump();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellix::metrics {

using AttributeValue = std::variant<std::string, std::int64_t, bool>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

class Histogram {
 public:
  Histogram(std::string name, std::string unit, std::string description, std::vector<double> bounds);

  // Adds one value to the series of these attributes (their order does not matter).
  void Record(double value, const Attributes& attributes);

  struct Series {
    Attributes attributes;             // sorted by name
    std::vector<std::uint64_t> counts;  // one per bucket: bounds.size() + 1
    std::uint64_t count = 0;
    double sum = 0;
  };
  // Every series recorded so far.
  std::vector<Series> Snapshot() const;
  const std::string& name() const { return name_; }
  const std::vector<double>& bounds() const { return bounds_; }

  // Lines of the text dump: one per bucket (cumulative, "le"), then sum and count.
  std::string Dump() const;
  // The histogram in the Prometheus text exposition (OpenMetrics uses the same lines).
  std::string Exposition() const;

 private:
  std::string name_;
  std::string unit_;
  std::string description_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::string, Series> series_;  // by the attributes' text
};

class Registry {
 public:
  // The histogram of that name, made on first use (later calls keep the first settings).
  Histogram& NewHistogram(const std::string& name, const std::string& unit, const std::string& description,
                          std::vector<double> bounds);
  // Every instrument's dump, by name.
  std::string Dump() const;
  // Every instrument in the Prometheus text exposition format (version 0.0.4), or in
  // OpenMetrics 1.0 text (the same families, ended by "# EOF").
  std::string Exposition(bool openmetrics = false) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Histogram>> histograms_;
};

// The process's registry.
Registry& Default();

// The content types of the two expositions.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

}  // namespace pellix::metrics

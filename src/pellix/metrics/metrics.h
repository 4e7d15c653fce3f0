// The process's metrics: sums and histograms with explicit bucket boundaries, made by a
// named scope (the meter), whose series are keyed by their sorted attributes. Besides the
// running totals (the text dump and the Prometheus exposition), every delta reader gets
// what was recorded since its previous collection. A cardinality limit of N keeps N - 1
// attribute sets per instrument and store and folds the rest into the overflow set
// {otel.metric.overflow = true}; after Shutdown nothing more is recorded.
//
//   auto& h = metrics::Default().NewHistogram("http.server.request.duration", "s", "...", {0.05, 0.1}, "my/scope");
//   h.Record(0.042, {{"http.route", "/v2/drives/{id}"}, {"drive.route.matched", true}});
//   auto reader = metrics::Default().AddDeltaReader();
//   std::vector<metrics::Metric> since = metrics::Default().Collect(reader);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellix::metrics {

using AttributeValue = std::variant<std::string, std::int64_t, bool, double>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// The attribute that marks the set holding what a full instrument could not keep apart.
inline constexpr std::string_view kOverflowAttribute = "otel.metric.overflow";

enum class Kind : std::uint8_t { kSum, kHistogram };

class Histogram {
 public:
  Histogram(std::string name, std::string unit, std::string description, std::vector<double> bounds, std::string scope = "",
            Kind kind = Kind::kHistogram);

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
  const std::string& scope() const { return scope_; }
  const std::string& unit() const { return unit_; }
  const std::string& description() const { return description_; }
  Kind kind() const { return kind_; }
  const std::vector<double>& bounds() const { return bounds_; }

  // Lines of the text dump: one per bucket (cumulative, "le"), then sum and count.
  std::string Dump() const;
  // The histogram in the Prometheus text exposition (OpenMetrics uses the same lines).
  std::string Exposition() const;

 private:
  friend class Registry;
  using Store = std::map<std::string, Series>;  // by the attributes' text
  void Add(Store& store, const std::string& key, const Attributes& sorted, std::size_t bucket, double value);
  // Called by the registry.
  void SetLimit(std::size_t limit);
  void AddDelta();
  std::vector<Series> TakeDelta(std::size_t reader);
  void Stop() { stopped_.store(true); }

  std::string name_;
  std::string unit_;
  std::string description_;
  std::string scope_;
  Kind kind_;
  std::vector<double> bounds_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::size_t limit_ = 0;  // attribute sets per store, the overflow set included; 0: no limit
  Store series_;
  std::vector<Store> deltas_;  // one per delta reader
};

// A monotonic sum: its series carry only `sum` and `count`.
class Counter {
 public:
  explicit Counter(Histogram& h) : h_(h) {}
  void Add(double value, const Attributes& attributes) { h_.Record(value, attributes); }
  std::vector<Histogram::Series> Snapshot() const { return h_.Snapshot(); }

 private:
  Histogram& h_;
};

// One instrument's series in a collection.
struct Metric {
  std::string scope;
  std::string name;
  std::string unit;
  std::string description;
  Kind kind = Kind::kHistogram;
  std::vector<double> bounds;
  std::vector<Histogram::Series> series;
};

class Registry {
 public:
  // The histogram of that name, made on first use (later calls keep the first settings).
  Histogram& NewHistogram(const std::string& name, const std::string& unit, const std::string& description,
                          std::vector<double> bounds, const std::string& scope = "");
  // The sum of that name, made on first use.
  Counter NewCounter(const std::string& name, const std::string& unit, const std::string& description,
                     const std::string& scope = "");

  // Attribute sets kept per instrument (and per reader), the overflow set included; for
  // the instruments made so far and later ones. 0 (the default) keeps every set.
  void SetCardinalityLimit(std::size_t limit);
  // A reader whose collections hold what was recorded since its previous one.
  using ReaderID = std::size_t;
  ReaderID AddDeltaReader();
  // Every instrument with series, ordered by scope then name: running totals without a
  // reader, else that reader's increments since it last collected.
  std::vector<Metric> Collect(std::optional<ReaderID> reader = std::nullopt);
  // Nothing is recorded from now on.
  void Shutdown();
  // Every instrument's dump, by name.
  std::string Dump() const;
  // Every instrument in the Prometheus text exposition format (version 0.0.4), or in
  // OpenMetrics 1.0 text (the same families, ended by "# EOF").
  std::string Exposition(bool openmetrics = false) const;

 private:
  // A new instrument takes the limit, the readers and the stop made so far.
  void Prepare(Histogram& h) const;

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Histogram>> histograms_;
  std::size_t limit_ = 0;
  std::size_t readers_ = 0;
  bool stopped_ = false;
};

// The process's registry.
Registry& Default();

// The content types of the two expositions.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

}  // namespace pellix::metrics

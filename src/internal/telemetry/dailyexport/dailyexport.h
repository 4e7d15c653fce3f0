// The daily exporter: adds every collection of the metrics pipeline to one aggregate per
// metric and UTC day, moves the day aside as the staged day when the date changes, and
// hands each metric of the staged day over at most once (Take). The whole state is
// rewritten atomically to its JSON file after every collection and hand-over, so a restart
// loses at most the interval in progress. With no state file, an import operation may
// seed today and yesterday once; its completion runs after the seeded state is on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/telemetry/telemetry.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/metrics/metrics.h"

namespace tavix::telemetry::dailyexport {

inline constexpr std::size_t kMaxEntries = 10000;  // attribute sets per series and day

struct MetricID {
  std::string scope;
  std::string name;
  auto operator<=>(const MetricID&) const = default;
};

struct Point {
  pellix::metrics::Attributes attributes;
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<std::uint64_t> bucket_counts;
};

// A metric's aggregate of one day, as handed over and imported.
struct Series {
  std::string kind;  // "sum" or "histogram"
  std::vector<double> bounds;
  std::vector<Point> points;
};

struct Import {
  MetricID metric;
  std::int64_t day = 0;  // Unix seconds of the UTC midnight
  Series series;
};

// Called with the current time when there is no state file: the imports, and what to do
// once they are safely on disk (may be empty).
using Migration = std::function<std::pair<std::vector<Import>, std::function<void()>>(std::chrono::system_clock::time_point)>;

struct Config {
  std::string path;  // the state file
  std::optional<Migration> migration;
};

using Now = std::function<std::chrono::system_clock::time_point()>;

// Unix seconds of the UTC midnight that begins t's day.
std::int64_t DayStart(std::chrono::system_clock::time_point t);

// The exporter's state: one entry per attribute set, in the exported point's form.
using Entry = Point;
struct SeriesData {
  std::string kind;
  std::vector<double> bounds;
  std::map<std::string, Entry> entries;  // by the attribute set's text
};
struct Day {
  std::int64_t start = 0;
  std::map<MetricID, SeriesData> series;
};
struct State {
  std::int64_t version = 1;
  std::optional<Day> today;
  std::optional<Day> staged;
};
// The state file's text, and the state of a text (a text of another version gives that
// version and no days).
[[nodiscard]] pellix::Result<std::string> Encode(const State& state);
[[nodiscard]] pellix::Result<State> Decode(std::string_view text);
// A series from its exported form; a later point with an equal attribute set replaces
// the earlier one.
SeriesData SeriesFrom(const Series& s);

class Exporter final : public telemetry::Exporter {
 public:
  Exporter(pellix::logger::LoggerPtr log, Config cfg, Now now = {});

  // Reads the state file (or imports), then rolls to the current day. Once, before the
  // first collection.
  void Load();
  // Adds one collection to today and writes the state file; its write's failure.
  [[nodiscard]] pellix::Status Export(const pellix::Context& ctx, const telemetry::Collection& c) override;
  // Yesterday's aggregate of one metric, once: the day's start and the series, or nothing.
  std::optional<std::pair<std::int64_t, Series>> Take(const std::string& scope, const std::string& name);

 private:
  void RollLocked(std::chrono::system_clock::time_point now);
  void AddLocked(const pellix::metrics::Metric& m);
  Entry* EntryLocked(const pellix::metrics::Metric& m, const std::string& kind, const pellix::metrics::Attributes& attrs,
                     std::uint64_t n);
  void LoadLocked();
  void MigrateLocked();
  [[nodiscard]] pellix::Status PersistLocked();

  pellix::logger::LoggerPtr log_;
  Config cfg_;
  Now now_;
  std::mutex mu_;
  std::optional<Day> today_;
  std::optional<Day> staged_;
};

}  // namespace tavix::telemetry::dailyexport

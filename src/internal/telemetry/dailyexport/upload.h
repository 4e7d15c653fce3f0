// The daily API report: yesterday's aggregate of the request-duration histogram, taken
// from the exporter once, shaped into one report object per day (a point object per route,
// method, status code and match flag, with its request count and latency buckets in
// milliseconds) and sent as a usage trace with the standard back-off. A report that
// cannot be sent is logged and lost; analytics switched off drops the day.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/analytics/manager.h"
#include "internal/telemetry/dailyexport/dailyexport.h"

namespace tavix::telemetry::dailyexport {

// What to take and how to shape it.
struct Report {
  MetricID metric;
  std::string ns;    // the trace namespace text
  std::string type;  // the trace type
  std::map<std::string, std::string> labels;  // attribute key → report key
  std::string points, count, buckets;
  double bucket_scale = 1;  // 0 counts as 1
};

// The report the daemon sends: "tavix:drive:application:operations".
[[nodiscard]] const Report& APIReport();

// A bucket bound's label: the bound times the scale, rounded to six decimals, in the
// shortest decimal text without exponent ("50", "0.5", "1600").
[[nodiscard]] std::string BucketLabel(double bound, double scale);

// The report object of the exporter's staged day and the number of its point objects;
// none when there is nothing (the day is taken either way).
[[nodiscard]] std::optional<std::pair<boost::json::object, std::size_t>> Payload(Exporter& exporter, const Report& report);

// Required: none (the arguments of one call).
struct UploadOptions {
  pellix::logger::LoggerPtr log;  // nothing logged when null
  analytics::DeliverOptions deliver;
  std::vector<Report> reports;  // APIReport() when empty
};

// Sends every report in order.
void Upload(const pellix::Context& ctx, Exporter& exporter, const UploadOptions& o);

}  // namespace tavix::telemetry::dailyexport

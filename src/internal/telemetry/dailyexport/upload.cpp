/*
 * Turns the exporter's staged day into JSON and hands it to analytics delivery, one report after
 * another. Upload asks Payload for each report's object; Payload takes the series from the
 * exporter and renames attributes and buckets as the Report says. Since taking comes before
 * sending, no outcome of the delivery brings the day back. Outcomes go to the log and not to the
 * caller.
 */
#include "internal/telemetry/dailyexport/upload.h"

#include <charconv>
#include <cmath>
#include <variant>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/telemetry/dailyexport/legacy.h"

namespace tavix::telemetry::dailyexport {

namespace json = boost::json;

namespace {

constexpr std::int64_t kDay = 86400;

// The variant's own type decides the JSON type, so a status stays a number and a match flag a
// boolean.
json::value AttributeJson(const pellix::metrics::AttributeValue& v) {
  return std::visit([](const auto& x) { return json::value(x); }, v);
}

// Needs one count more than there are bounds; the extra last one becomes "inf". Payload checks
// this before calling.
json::object Buckets(const std::vector<double>& bounds, const std::vector<std::uint64_t>& counts, double scale) {
  json::object o;
  for (std::size_t i = 0; i < bounds.size(); ++i) o[BucketLabel(bounds[i], scale)] = counts[i];
  o["inf"] = counts.back();
  return o;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// scale of 1000 turns bounds in seconds into millisecond labels: 0.05 becomes "50".
const Report& APIReport() {
  static const Report kReport{
      .metric = {std::string(kRequestDurationScope), std::string(kRequestDurationName)},
      .ns = "tavix:drive:application:operations",
      .type = "report",
      .labels = {{"http.route", "api_id"},
                 {"http.request.method", "method"},
                 {"http.response.status_code", "status_code"},
                 {"drive.route.matched", "matched"}},
      .points = "operations",
      .count = "request_count",
      .buckets = "latency",
      .bucket_scale = 1000};
  return kReport;
}

std::string BucketLabel(double bound, double scale) {
  if (scale == 0) scale = 1;
  // Rounding removes the noise of the multiplication, which the shortest exact text would
  // otherwise show. A bound of 1e-10 with scale 1000 ends up as "0".
  double v = std::round(bound * scale * 1e6) / 1e6;
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Reached when the plain decimal text needs more than the 64 characters of the buffer.
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::optional<std::pair<json::object, std::size_t>> Payload(Exporter& exporter, const Report& report) {
  auto taken = exporter.Take(report.metric.scope, report.metric.name);
  if (!taken) return std::nullopt;
  const auto& [day, series] = *taken;
  json::array points;
  for (const auto& p : series.points) {
    json::object o;
    for (const auto& [key, value] : p.attributes) {
      auto label = report.labels.find(key);
      // An attribute without an entry in labels keeps its own key.
      o[label != report.labels.end() ? label->second : key] = AttributeJson(value);
    }
    if (series.kind == "sum") {
      o[report.count] = p.sum;
    } else if (series.kind == "histogram") {
      // Counts that do not match the bounds cannot be labelled, so the point is left out; if no
      // point remains, the report counts as empty.
      if (p.bucket_counts.size() != series.bounds.size() + 1) continue;
      o[report.count] = p.count;
      o[report.buckets] = Buckets(series.bounds, p.bucket_counts, report.bucket_scale);
    }
    points.push_back(std::move(o));
  }
  if (points.empty()) return std::nullopt;
  // Read before the array is moved into the report.
  const std::size_t n = points.size();
  json::object out{{"time_bucket_start", day}, {"time_bucket_end", day + kDay}};
  out[report.points] = std::move(points);
  return std::pair{std::move(out), n};
}

void Upload(const pellix::Context& ctx, Exporter& exporter, const UploadOptions& o) {
  const std::vector<Report> fallback{APIReport()};
  const auto& log = o.log ? o.log : pellix::logger::Discard();
  for (const Report& report : o.reports.empty() ? fallback : o.reports) {
    auto payload = Payload(exporter, report);
    if (!payload) {
      log->Debug("no {} data to report", report.metric.name);
      continue;
    }
    const auto d = analytics::Deliver(ctx, o.deliver, report.ns, report.type, payload->first);
    switch (d.outcome) {
      case analytics::Delivery::Outcome::kDisabled:
        log->Info("analytics disabled, skip sending {} report", report.ns);
        break;
      case analytics::Delivery::Outcome::kFailed:
        log->Error("failed to send {} report: {}", report.metric.name, *d.last);
        break;
      case analytics::Delivery::Outcome::kSent:
        log->Info("sent {} report with {} points", report.metric.name, payload->second);
        break;
    }
  }
}

}  // namespace tavix::telemetry::dailyexport

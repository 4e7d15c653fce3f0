// The one-time import of the older latency counters ("api_latency_data.json"): every
// aggregate of a UTC day becomes a point of that day's request-duration series, and the
// file is removed once the exporter has the imported state on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/telemetry/dailyexport/dailyexport.h"

namespace tavix::telemetry::dailyexport {

// The request-duration histogram of the API middleware.
inline constexpr std::string_view kRequestDurationScope = "tessarin/tavix-drive/internal/api/middleware";
inline constexpr std::string_view kRequestDurationName = "http.server.request.duration";

struct LegacyKey {
  std::string api_id;
  std::string method;
  std::int64_t status_code = 0;
  std::int64_t time_bucket = 0;  // Unix seconds inside the counted day
  bool matched = true;
};
// "api|method|status|time[|matched]": at most five fields, the fifth a boolean text.
[[nodiscard]] pellix::Result<LegacyKey> ParseLegacyKey(std::string_view key);

// The imports of the file's text, one per day (errors of single keys are logged and
// the keys skipped); an error when the text is not of the file's shape.
[[nodiscard]] pellix::Result<std::vector<Import>> LegacyImports(std::string_view text, const pellix::logger::LoggerPtr& log);

// The migration over the file at `path`.
Migration MigrateLegacyLatencyFile(std::string path, pellix::logger::LoggerPtr log);

}  // namespace tavix::telemetry::dailyexport

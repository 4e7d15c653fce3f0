// Anonymous reports to the maker's cloud: usage traces and crash reports, each with the
// same description of the console and the application, both held back when the console's
// diagnostics setting is "none".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace brevane::analytics {

// Returned by both operations when the console's diagnostics are switched off; nothing
// was sent. Callers tell it from a failure with pellix::Is.
inline constexpr pellix::Sentinel kDisabled{"analytics is disabled", pellix::Kind::kUnavailable};

class Manager {
 public:
  virtual ~Manager() = default;
  // One trace: `meta` travels as the trace's own meta part (left out when absent) and
  // `payload` as its JSON text.
  [[nodiscard]] virtual pellix::Status SendTrace(std::string_view ns, std::string_view type,
                                                 const std::optional<boost::json::value>& meta,
                                                 const boost::json::value& payload) = 0;
  // One crash report carrying the log text.
  [[nodiscard]] virtual pellix::Status SendCrashReport(std::string_view log) = 0;
};

// The console's anonymous description in every report.
struct Metainfo {
  std::string console_model;             // "console_model"
  std::string console_firmware_version;  // "console_firmware_version"
  std::string anonymous_console_id;      // "anonymous_console_id"
  std::string anonymous_application_id;  // "anonymous_application_id"
  std::string application_version;       // "application_version"
  bool is_internal = false;              // "is_internal"
};

// {"meta": {"namespace", "type", "meta": <Metainfo, empty keys left out>},
//  "traces": [{"meta"?: <meta>, "payload": {"data": <payload as JSON text>}}]}
[[nodiscard]] std::string EncodeTraceRequest(std::string_view ns, std::string_view type, const Metainfo& info,
                                             const std::optional<boost::json::value>& meta,
                                             std::string_view payload_json);

struct CrashReport {
  std::string product_line, type, console_model, console_firmware_version, anonymous_console_id,
      anonymous_application_id, version;
  bool is_internal = false;
  std::string system_time, crash_log;
};
// Every key, always, in the record's order.
[[nodiscard]] std::string EncodeCrashReport(const CrashReport& r);

}  // namespace brevane::analytics

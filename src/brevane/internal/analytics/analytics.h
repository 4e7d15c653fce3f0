// The framework's analytics manager: usage traces and crash reports to the maker's
// trace-collection and crash-report services. Nothing is retried, queued or kept: a report
// that fails is returned as an error and lost; the caller decides whether to log it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "brevane/internal/tavcore/system/info.h"
#include "brevane/pkg/analytics/analytics.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/restclient/restclient.h"

namespace brevane::analytics {

// Section "release": `env` picks the development addresses when it is exactly "dev" and
// the production ones otherwise ("prod" when the section is absent). The addresses are
// base URLs ("https://host[:port]"); there are no built-in hosts.
struct ReleaseSettings {
  std::string env = "prod";
  std::string trace_url, crash_url;          // `traceURL`, `crashURL`
  std::string dev_trace_url, dev_crash_url;  // `devTraceURL`, `devCrashURL`
};

// No address for the chosen environment: the report is not sent.
inline constexpr pellix::Sentinel kNoAddress{"no analytics address", pellix::Kind::kUnavailable};

inline constexpr std::string_view kTracePath = "/traces";
inline constexpr std::string_view kCrashPath = "/v1/crash";
inline constexpr std::chrono::seconds kRequestTimeout{5};

struct Sources {
  // The latest system facts of the core-service client (empty before the first).
  std::function<tavcore::system::Info()> facts;
  std::function<std::string()> app_name;     // the manifest's name
  std::function<std::string()> app_version;  // the status record's version
  // The settings view's "applicationId" (all zeros while none is assigned).
  std::function<std::string()> application_id;
  // The current local time, RFC 3339 with whole seconds and the zone; the clock's by default.
  std::function<std::string()> local_time;
};

// Required: sources.facts, sources.app_name, sources.app_version and
// sources.application_id (Check, when the manager is made): a report describes the console
// by them, and the facts carry the user's choice of diagnostics. The others say what their
// absence means.
struct Options {
  pellix::logger::LoggerPtr log;  // null: a failed send is not logged
  ReleaseSettings release;
  Sources sources;
  // CA bundle for the collectors' certificates (the system's when empty).
  std::string ca_file;
  // In place of the network (fuzzing and answer tests only); the network when empty.
  pellix::restclient::Transport transport;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("analytics::Options", {PX_MEMBER(sources.facts), PX_MEMBER(sources.app_name),
                                                         PX_MEMBER(sources.app_version), PX_MEMBER(sources.application_id)});
  }
};

// Refuses options without a required member (pellix::MissingDependency).
[[nodiscard]] std::unique_ptr<Manager> NewManager(Options options);

// The console description of a facts snapshot, the application's id and version.
[[nodiscard]] Metainfo Describe(const tavcore::system::Info& facts, std::string application_id, std::string version);

// "<now>" in RFC 3339, whole seconds, local zone offset ("2026-12-19T16:20:05+01:00").
[[nodiscard]] std::string LocalRFC3339Now();

}  // namespace brevane::analytics

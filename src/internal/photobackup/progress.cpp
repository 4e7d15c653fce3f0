// How an organize run's progress travels to clients.
#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/photobackup/photobackup.h"

namespace tavix::photobackup {

std::string_view ToString(OrganizeRunStatus s) {
  switch (s) {
    case OrganizeRunStatus::kIdle: return "idle";
    case OrganizeRunStatus::kInProgress: return "inProgress";
    case OrganizeRunStatus::kCompleted: return "completed";
    case OrganizeRunStatus::kFailed: return "failed";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer; it
  // reads as "idle" too.
  return "idle";
}

namespace {
// RFC 3339 in UTC, whole seconds.
std::string UTC(std::chrono::system_clock::time_point t) {
  // The floor to seconds keeps %S from printing a fraction, and it rounds times before 1970 down,
  // not toward zero.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}
}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const OrganizeProgress& p) {
  boost::json::object o{{"status", ToString(p.status)},
                        {"totalFiles", p.total_files},
                        {"processedFiles", p.processed_files},
                        {"movedFiles", p.moved_files},
                        {"skippedFiles", p.skipped_files}};
  // An unset time leaves its key out of the object instead of sending null, so clients must test
  // for the key.
  if (p.started_at) o["startedAt"] = UTC(*p.started_at);
  if (p.finished_at) o["finishedAt"] = UTC(*p.finished_at);
  v = std::move(o);
}

}  // namespace tavix::photobackup

// Organizing a backup folder into year and month folders by capture date.
#include <boost/json.hpp>

#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

struct OrganizeTask {};

std::string_view ToString(OrganizeRunStatus s) {
  switch (s) {
    case OrganizeRunStatus::kIdle: return "idle";
    case OrganizeRunStatus::kInProgress: return "inProgress";
    case OrganizeRunStatus::kCompleted: return "completed";
    case OrganizeRunStatus::kFailed: return "failed";
  }
  return "idle";
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const OrganizeProgress& p) {
  v = boost::json::object{{"status", ToString(p.status)},
                          {"totalFiles", p.total_files},
                          {"processedFiles", p.processed_files},
                          {"movedFiles", p.moved_files},
                          {"skippedFiles", p.skipped_files}};
}

pellix::Result<OrganizeProgress> PhotoBackup::StartOrganize(const pellix::Context&, const model::User&,
                                                            const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

pellix::Result<OrganizeProgress> PhotoBackup::GetOrganizeProgress(const pellix::Context&, const model::User&,
                                                                  const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

pellix::Status PhotoBackup::StopOrganize(const pellix::Context&, const model::User&, const std::string&) {
  return pellix::Fail(pellix::Error(kNotImplemented, "organize: not implemented"));
}

bool PhotoBackup::IsOrganizeInProgress(const std::string&) { return false; }

void PhotoBackup::AbortOrganizeByPrefix(const std::string&) {}

}  // namespace tavix::photobackup

/*
 * Satisfies the archive manager's interface without doing any work: progress updates are dropped,
 * JSON output leaves out the error message, JSON input yields a default value, and the factory
 * returns null, so callers must check the pointer before use.
 */
#include "pkg/protect/m365backup/browse/archive_manager.h"

#include <boost/json.hpp>

namespace tavix::m365backup::browse {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ArchiveProgress& p) {
  v = boost::json::object{{"status", p.status}, {"progress", p.progress}};
}
ArchiveProgress tag_invoke(const boost::json::value_to_tag<ArchiveProgress>&, const boost::json::value&) { return {}; }

void ArchiveProgressCalculator::UpdatePrepareProgress(std::int64_t) {}
void ArchiveProgressCalculator::CompletePrepareStage() {}
void ArchiveProgressCalculator::UpdateArchiveProgress(std::int64_t, std::int64_t) {}
void ArchiveProgressCalculator::Complete() {}

std::unique_ptr<ArchiveManager> NewArchiveManager(ArchiveManagerOptions) { return nullptr; }

}  // namespace tavix::m365backup::browse

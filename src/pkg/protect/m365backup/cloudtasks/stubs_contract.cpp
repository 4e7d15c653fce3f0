// Placeholder bodies until the components land.
#include <boost/json.hpp>

#include "pkg/protect/m365backup/cloudtasks/deleter.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/reporter.h"
#include "pkg/protect/m365backup/cloudtasks/restorer.h"

namespace tavix::m365backup::cloudtasks {
namespace {
// Methods below that return a Result or Status fail with this error. Its kind is kInternal, so a
// caller that checks the result cannot take the answer for an empty success.
pellix::Error Unbuilt() { return pellix::Error(pellix::Kind::kInternal, "not built yet"); }
}  // namespace

// make_unique in the constructor needs the complete type, so this definition has to stay above it
// even with no members.
struct CloudRestorer::Impl {};
// tracker_ is initialised from *tracker_ptr_, so tracker_ptr_ must come first. Members initialise
// in the order the class declares them, not in the order of this list. The options are not read.
CloudRestorer::CloudRestorer(CloudRestorerOptions)
    : impl_(std::make_unique<Impl>()), tracker_ptr_(std::make_shared<CloudRestoreTracker>()), tracker_(*tracker_ptr_) {}
CloudRestorer::~CloudRestorer() = default;
// The value is dropped: after a call with 8, TaskRestoreConcurrency still answers 5.
void CloudRestorer::SetTaskRestoreConcurrency(int) {}
int CloudRestorer::TaskRestoreConcurrency() const { return 5; }
// The shared pointer is taken by value and released on return, so the restorer keeps no share in
// the reporter's lifetime.
void CloudRestorer::RegisterEventCenter(std::shared_ptr<EventReporter>) {}
void CloudRestorer::SetExecuteUserRestoreFn(ExecuteUserRestoreFn) {}
pellix::Result<std::vector<CloudSnapshotMeta>> CloudRestorer::ListUserCloudSnapshots(const pellix::Context&,
                                                                                     const Uuid&, std::string_view) {
  return pellix::Fail(Unbuilt());
}
pellix::Result<std::vector<CloudSnapshotMeta>> CloudRestorer::ListCloudVersions(const pellix::Context&, const Uuid&) {
  return pellix::Fail(Unbuilt());
}
// The failure is separate from a false answer, so callers must test the Result before they read
// the bool.
pellix::Result<bool> CloudRestorer::HasRestorableCloudUser(const pellix::Context&, const Uuid&, std::string_view) {
  return pellix::Fail(Unbuilt());
}
pellix::Result<TaskRestoreReservation> CloudRestorer::ReserveTaskRestore(const pellix::Context&, std::string_view) {
  return pellix::Fail(Unbuilt());
}
pellix::Status CloudRestorer::ExecuteTaskCloudRestore(const pellix::Context&, std::string_view, std::uint64_t,
                                                      const CloudRestoreStatusCallback&) {
  return pellix::Fail(Unbuilt());
}
pellix::Status CloudRestorer::ExecuteTaskCloudRestoreLocked(const pellix::Context&, std::string_view, std::uint64_t,
                                                            const CloudRestoreStatusCallback&) {
  return pellix::Fail(Unbuilt());
}
pellix::Status CloudRestorer::ExecuteUserCloudRestoreLocked(const pellix::Context&, std::string_view,
                                                            std::string_view, std::uint64_t,
                                                            const CloudRestoreStatusCallback&) {
  return pellix::Fail(Unbuilt());
}
// The failure travels inside the outcome instead of a Result: result stays empty and status holds
// the error. The callback is not called.
UserRestoreOutcome CloudRestorer::ExecuteCloudRestore(const pellix::Context&, std::string_view, std::string_view,
                                                      std::uint64_t, const CloudRestoreStatusCallback&) {
  return {.result = std::nullopt, .status = pellix::Fail(Unbuilt())};
}
void CloudRestorer::ResumeCloudRestores(const pellix::Context&) {}
// Holds no state, so it may be called repeatedly and without a prior ResumeCloudRestores.
void CloudRestorer::Stop() {}
std::string CloudRestorer::GetCloudUserDisplayName(std::string_view, std::string_view) { return {}; }
// Gives no class for any error, so callers must handle the empty optional.
std::optional<std::string> ClassifyRestoreError(const pellix::Error&) { return std::nullopt; }

// Boost.JSON finds this overload by argument-dependent lookup when value_from meets a listing. The
// assignment replaces whatever v held, and services goes through its own value_from conversion.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudTaskListing& l) {
  v = boost::json::object{{"cloudTaskId", l.cloud_task_id},
                          {"name", l.name},
                          {"tenantId", l.tenant_id},
                          {"tenantName", l.tenant_name},
                          {"services", boost::json::value_from(l.services)}};
}
// Does not look at the JSON: value_to gives a value-initialised listing for any input, null
// included.
CloudTaskListing tag_invoke(const boost::json::value_to_tag<CloudTaskListing>&, const boost::json::value&) {
  return {};
}

struct CloudTaskImporter::Impl {};
CloudTaskImporter::CloudTaskImporter(CloudTaskImporterOptions) : impl_(std::make_unique<Impl>()) {}
CloudTaskImporter::~CloudTaskImporter() = default;
// The sink is released when the call returns, and so is the function given to SetWakeDeletions.
void CloudTaskImporter::SetReportSink(std::shared_ptr<CloudReportSink>) {}
void CloudTaskImporter::SetWakeDeletions(std::function<void()>) {}
pellix::Result<std::vector<CloudTaskListing>> CloudTaskImporter::ListCloudTasks(const pellix::Context&) {
  return pellix::Fail(Unbuilt());
}
pellix::Result<ImportCloudTaskResult> CloudTaskImporter::ImportCloudTask(const pellix::Context&,
                                                                         const ImportCloudTaskRequest&) {
  return pellix::Fail(Unbuilt());
}
pellix::Status CloudTaskImporter::RecoverCloudBackupStates(const pellix::Context&, const Uuid&) {
  return pellix::Fail(Unbuilt());
}

// Complete before the constructor for the same reason as the Impl of CloudRestorer.
struct CloudDataDeleter::Impl {};
CloudDataDeleter::CloudDataDeleter(CloudDataDeleterOptions) : impl_(std::make_unique<Impl>()) {}
CloudDataDeleter::~CloudDataDeleter() = default;
void CloudDataDeleter::SetReportSink(std::shared_ptr<CloudReportSink>) {}
pellix::Status CloudDataDeleter::DeleteUserCloudData(const Uuid&, std::string_view) { return pellix::Fail(Unbuilt()); }
void CloudDataDeleter::Wake() {}
void CloudDataDeleter::Start(const pellix::Context&) {}
void CloudDataDeleter::Stop() {}
// Only failed is named, so the other members keep their defaults and a caller sees a failed pass,
// not one that found nothing to delete.
DeletionPass CloudDataDeleter::ProcessCloudDeletions(const pellix::Context&) { return {.failed = true}; }

struct CloudTaskReporter::Impl {};
CloudTaskReporter::CloudTaskReporter(CloudTaskReporterOptions) : impl_(std::make_unique<Impl>()) {}
CloudTaskReporter::~CloudTaskReporter() = default;
void CloudTaskReporter::Start(const pellix::Context&) {}
void CloudTaskReporter::Stop() {}
// Records nothing, which agrees with PendingDue answering that no report is due for any argument.
void CloudTaskReporter::Schedule(std::string_view, bool) {}
void CloudTaskReporter::SyncEnded(std::string_view) {}
void CloudTaskReporter::ConfigChanged(std::string_view) {}
void CloudTaskReporter::Forget(std::string_view) {}
// Unlike the void calls around it, this one tells its caller that nothing was reported.
pellix::Status CloudTaskReporter::Report(std::string_view) { return pellix::Fail(Unbuilt()); }
void CloudTaskReporter::ReportAllTasks() {}
bool CloudTaskReporter::ReportAllTasksPass(const pellix::Context&) { return false; }
std::optional<pellix::clock::TimePoint> CloudTaskReporter::PendingDue(std::string_view) const { return std::nullopt; }

}  // namespace tavix::m365backup::cloudtasks

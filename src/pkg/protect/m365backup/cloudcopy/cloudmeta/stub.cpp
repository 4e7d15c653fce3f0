/*
 * Gives the cloud metadata, snapshot and uploader functions bodies that link but do no work. Those
 * returning a Status or a Result fail with the error built by NotYet and leave the store
 * untouched. The others have no way to report an error, so they hand back an empty value or a null
 * pointer, or leave their output as it was. A caller can thus rely on a failure being visible only
 * where the return type carries one. WrapCloudSyncManager is also defined in uploader.cpp, so one
 * program can link only one of the two definitions.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/uploader.h"

namespace tavix::m365backup::cloudmeta {
namespace {
// Shared by the failing functions below, so callers see the same kind, kUnavailable, and the same
// text whichever one they reach.
pellix::Error NotYet() { return pellix::Error(pellix::Kind::kUnavailable, "cloud metadata: not built yet"); }
}  // namespace

// The manager is taken over and destroyed with the parameter, and the caller gets null, which it
// must check before using the uploader.
std::unique_ptr<CloudSyncUploader> WrapCloudSyncManager(std::unique_ptr<protect::m365backup::onedrive::CloudSyncManager>) {
  return nullptr;
}
// Fails instead of returning an empty list, because an empty list is the valid answer for a prefix
// without records.
pellix::Result<std::vector<CloudSnapshotMeta>> ListSortedCloudSnapshots(const pellix::Context&, xqs::CloudStorage&,
                                                                        std::string_view) {
  return pellix::Fail(NotYet());
}
pellix::Status UploadJSON(const pellix::Context&, xqs::CloudStorage&, std::string_view, const boost::json::value&) {
  return pellix::Fail(NotYet());
}
pellix::Status WriteSnapshotMeta(const pellix::Context&, xqs::CloudStorage&, const XQSKeyBuilder&,
                                 const CloudSnapshotMeta&) {
  return pellix::Fail(NotYet());
}
pellix::Status DeleteVersionData(const pellix::Context&, xqs::CloudStorage&, const XQSKeyBuilder&, std::uint64_t) {
  return pellix::Fail(NotYet());
}
// Returns before any record or the uploader is touched, so no version is left marked as retaining.
pellix::Status RunRetention(const pellix::Context&, xqs::CloudStorage&, const XQSKeyBuilder&, CloudSyncUploader&, int,
                            const pellix::logger::LoggerPtr&) {
  return pellix::Fail(NotYet());
}
// An error keeps this apart from a real usage of 0 bytes.
pellix::Result<std::int64_t> StorageUsage(const pellix::Context&, xqs::CloudStorage&, const XQSKeyBuilder&,
                                          const pellix::logger::LoggerPtr&) {
  return pellix::Fail(NotYet());
}
pellix::Result<std::int64_t> VersionSize(const pellix::Context&, xqs::CloudStorage&, std::string_view) {
  return pellix::Fail(NotYet());
}
// 0 would mean that no snapshot exists yet, so this too has to be an error.
pellix::Result<std::uint64_t> FindLatestSnapshotVersion(const pellix::Context&, xqs::CloudStorage&, std::string_view) {
  return pellix::Fail(NotYet());
}
pellix::Result<XQSStatus> SnapshotXQSStatus(const pellix::Context&, xqs::CloudStorage&, const XQSKeyBuilder&,
                                            std::uint64_t) {
  return pellix::Fail(NotYet());
}
// Boost.JSON finds these overloads by argument-dependent lookup when value_from or value_to is
// called. This form leaves the target value alone, so value_from yields JSON null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataTimeWindow&) {}
// The JSON is not looked at: missing or mistyped fields raise no exception, and a value sent
// through both directions comes back with its defaults.
CloudMetadataTimeWindow tag_invoke(const boost::json::value_to_tag<CloudMetadataTimeWindow>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataSchedule&) {}
CloudMetadataSchedule tag_invoke(const boost::json::value_to_tag<CloudMetadataSchedule>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataGFS&) {}
CloudMetadataGFS tag_invoke(const boost::json::value_to_tag<CloudMetadataGFS>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataRetention&) {}
CloudMetadataRetention tag_invoke(const boost::json::value_to_tag<CloudMetadataRetention>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataTaskBody&) {}
CloudMetadataTaskBody tag_invoke(const boost::json::value_to_tag<CloudMetadataTaskBody>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataStateUser&) {}
CloudMetadataStateUser tag_invoke(const boost::json::value_to_tag<CloudMetadataStateUser>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const XQSStatus&) {}
XQSStatus tag_invoke(const boost::json::value_to_tag<XQSStatus>&, const boost::json::value&) { return {}; }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value&, const CloudMetadataStateBody&) {}
CloudMetadataStateBody tag_invoke(const boost::json::value_to_tag<CloudMetadataStateBody>&, const boost::json::value&) { return {}; }
std::string FormatMetadataTime(Time) { return {}; }
// The pointer is not read, so null and a real state give the same default status.
XQSStatus XQSStatusOf(const CloudBackupState*) { return {}; }
CloudMetadataTaskBody BuildTaskBody(const M365BackupTask&, const M365Application&) { return {}; }
CloudMetadataStateBody BuildStateBody(const User*, const CloudBackupState*, const BackupState&) { return {}; }
// Fails on well-formed text too, unlike the value_to overload for the same type, which returns a
// default body.
pellix::Result<CloudMetadataTaskBody> ParseCloudTaskMetadata(std::string_view) { return pellix::Fail(NotYet()); }
pellix::Result<CloudMetadataStateBody> ParseCloudBackupStateMetadata(std::string_view) { return pellix::Fail(NotYet()); }
pellix::Status SyncMetadataObject(const pellix::Context&, xqs::CloudStorage&, std::string_view, const boost::json::value&) {
  return pellix::Fail(NotYet());
}
pellix::Status SyncMetadataText(const pellix::Context&, xqs::CloudStorage&, std::string_view, std::string_view) {
  return pellix::Fail(NotYet());
}
pellix::Status SyncNoBackupState(const pellix::Context&, xqs::CloudStorage&, std::string_view, const XQSKeyBuilder&,
                                 CloudMetadataStateBody) {
  return pellix::Fail(NotYet());
}
}  // namespace tavix::m365backup::cloudmeta

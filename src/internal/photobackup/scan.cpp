// Folder scans: keeping a device's index records in step with its backup folder, when
// scans run, and their statistics.
#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

class ScanStats {};

pellix::Status PhotoBackup::ScanFileHash(const tvpath::DriveFilePath& /*folder*/, const model::User& /*user*/,
                                         const std::string& /*device_id*/, bool /*first_scan*/) {
  return pellix::Fail(pellix::Error(kNotImplemented, "scan file hash: not implemented"));
}

void PhotoBackup::CheckLastScan(const tvpath::DriveFilePath& /*folder*/, const model::User& /*user*/,
                                const std::string& /*device_id*/) {}

void PhotoBackup::CheckDatabase(const pellix::Context& /*ctx*/, const std::string& pool_id) {
  StartPendingReplay(pool_id);
}

}  // namespace tavix::photobackup

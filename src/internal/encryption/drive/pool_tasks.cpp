#include "internal/encryption/drive/pool_tasks.h"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive {
namespace {

pellix::Result<std::vector<Uuid>> ParseIds(const std::vector<std::string>& ids) {
  std::vector<Uuid> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    PX_ASSIGN_OR_RETURN(auto parsed, tvorm::ParseUuid(id));
    out.push_back(parsed);
  }
  return out;
}

std::vector<std::string> IdTexts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

std::vector<std::string> DrivePaths(const std::vector<EncryptionDrive>& drives) {
  std::vector<std::string> out;
  out.reserve(drives.size());
  for (const auto& d : drives) out.push_back(d.ph.DrivePath());
  return out;
}

class PoolDriveTasks final : public storage::DriveTasks {
 public:
  explicit PoolDriveTasks(ManagerPtr tasks) : tasks_(std::move(tasks)) {}

  pellix::Result<storage::DriveEncryptionRecords> GetDriveEncryptions(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto all, tasks_->GetDriveEncryptions(ctx));
    return storage::DriveEncryptionRecords{std::move(all.personal), std::move(all.shared)};
  }
  pellix::Result<bool> HasProtectedDrives(const pellix::Context& ctx, const std::string& pool_id) override {
    return tasks_->HasProtectedDrives(ctx, pool_id);
  }
  pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context& ctx, const std::string& pool_id) override {
    return tasks_->HasUnencryptedWithErrDrives(ctx, pool_id);
  }
  pellix::Result<storage::DecryptionStart> DecryptAllDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                            const std::string& password) override {
    PX_ASSIGN_OR_RETURN(auto started, tasks_->DecryptAllDrives(ctx, pool_id, password));
    auto [channel, affected] = std::move(started);
    std::size_t chosen = affected.storage_profile_ids.size() + affected.shared_drive_ids.size();
    storage::DecryptionStart out;
    out.personal_profiles = IdTexts(affected.storage_profile_ids);
    out.shared_drives = IdTexts(affected.shared_drive_ids);
    out.result = std::async(std::launch::async, [channel, chosen]() {
                   storage::BatchResult batch;
                   auto got = channel->Pop(pellix::Context::Background());
                   if (!got) {
                     batch.failed.assign(chosen, std::string());
                     return batch;
                   }
                   batch.succeeded = DrivePaths(got->succeeded_drives);
                   batch.failed = DrivePaths(got->failed_drives);
                   return batch;
                 }).share();
    return out;
  }
  pellix::Status EncryptDrives(const pellix::Context& ctx, const std::string& pool_id, const std::string& password,
                               const std::vector<std::string>& profiles,
                               const std::vector<std::string>& shared_drives) override {
    PX_ASSIGN_OR_RETURN(auto profile_ids, ParseIds(profiles));
    PX_ASSIGN_OR_RETURN(auto drive_ids, ParseIds(shared_drives));
    PX_ASSIGN_OR_RETURN(auto channel, tasks_->EncryptDrives(ctx, pool_id, password, profile_ids, drive_ids));
    (void)channel;
    return pellix::Ok();
  }
  pellix::Status ClearAllDriveErrors(const pellix::Context& ctx) override {
    return tasks_->UpdateAllDrives(ctx, std::string(kUpdateOpClearErr));
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const std::string& drive_id) override {
    auto id = tvorm::ParseUuid(drive_id);
    // A malformed id names no drive; its list would be "<service dir>/.encryption_error_list/<text>.log".
    return tasks_->GetDriveEncryptionErrListPath(pool_id, id ? *id : Uuid{});
  }

 private:
  ManagerPtr tasks_;
};

}  // namespace

std::shared_ptr<storage::DriveTasks> NewPoolDriveTasks(ManagerPtr tasks) {
  return std::make_shared<PoolDriveTasks>(std::move(tasks));
}

}  // namespace tavix::encryption::drive

/*
 * Puts the storage side's DriveTasks interface, which speaks in text ids and a callable wait, on
 * top of the task manager, which speaks in parsed ids and result channels. Ids are parsed on the
 * way in and printed again on the way out, and both id lists of a request must parse before the
 * manager is called. A started batch is handed back as a function that holds the batch's channel,
 * so the result is read when the caller runs that function. The adapter keeps just the manager and
 * the hook factory, with no record of the batches it started.
 */
#include "internal/encryption/drive/pool_tasks.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive {
namespace {

// Stops at the first id that does not parse and returns that error, dropping the ids parsed so
// far. Order and duplicates are kept, and an empty list gives an empty list.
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

// Takes the drives by value so that their strings can be moved out; callers hand over a list they
// no longer need.
std::vector<storage::BatchDrive> BatchDrives(std::vector<EncryptionDrive> drives) {
  std::vector<storage::BatchDrive> out;
  out.reserve(drives.size());
  for (auto& d : drives) {
    out.push_back({.id = tvorm::ToString(d.id), .path = std::move(d.ph), .name = std::move(d.name), .error = std::move(d.error)});
  }
  return out;
}

// Reads the batch's one result off its channel. `chosen` names the drives of the batch,
// which all count as failed when the channel closes without a result.
storage::BatchWait WaitFor(ResultChannel channel, std::vector<std::string> chosen) {
  // The function owns its channel handle and the chosen ids, so it can run after the call that
  // started the batch has returned. Pop takes the result off the channel, so run it once per
  // batch: a second run would not find the same result again.
  return [channel = std::move(channel), chosen = std::move(chosen)](const pellix::Context& ctx) -> std::optional<storage::BatchResult> {
    auto got = channel->Pop(ctx);
    storage::BatchResult batch;
    if (got) {
      batch.succeeded = BatchDrives(std::move(got->succeeded_drives));
      batch.failed = BatchDrives(std::move(got->failed_drives));
      return batch;
    }
    // Pop comes back empty both when the context ends and when the channel closes. The context is
    // tested after Pop, so a result that was read is still delivered; if the context is done, the
    // outcome is unknown and the caller gets nullopt instead of a list of failures.
    if (ctx.Done()) return std::nullopt;
    // Only the id is known here, so path, name and error keep their default values.
    for (const auto& id : chosen) batch.failed.push_back({.id = id});
    return batch;
  };
}

// The first list is taken by value and extended, so the callers' own lists stay as they were.
// Callers pass profiles first and shared drives second, which fixes the order of the failed drives
// when a channel closes early.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PoolDriveTasks final : public storage::DriveTasks {
 public:
  PoolDriveTasks(ManagerPtr tasks, HookFactory hooks) : tasks_(std::move(tasks)), hooks_(std::move(hooks)) {}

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
    // No drives are named in this request: the manager picks them and reports its choice in the
    // second half of the pair, next to the channel.
    PX_ASSIGN_OR_RETURN(auto started, tasks_->DecryptAllDrives(ctx, pool_id, password, HookOptions(false)));
    auto [channel, affected] = std::move(started);
    storage::DecryptionStart out;
    out.personal_profiles = IdTexts(affected.storage_profile_ids);
    out.shared_drives = IdTexts(affected.shared_drive_ids);
    // Concat copies both lists, which must be filled by now and must stay in place because they
    // are also returned to the caller.
    out.result = WaitFor(std::move(channel), Concat(out.personal_profiles, out.shared_drives));
    return out;
  }
  pellix::Result<storage::BatchWait> EncryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                   const std::string& password, const std::vector<std::string>& profiles,
                                                   const std::vector<std::string>& shared_drives) override {
    return StartBatch(ctx, pool_id, password, profiles, shared_drives, true);
  }
  pellix::Result<storage::BatchWait> DecryptDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                   const std::string& password, const std::vector<std::string>& profiles,
                                                   const std::vector<std::string>& shared_drives) override {
    return StartBatch(ctx, pool_id, password, profiles, shared_drives, false);
  }
  pellix::Status ClearDriveErrors(const pellix::Context& ctx, const std::vector<std::string>& profiles,
                                  const std::vector<std::string>& shared_drives) override {
    // Both lists are parsed before the update, so one malformed id leaves the errors of the
    // well-formed ones untouched too.
    PX_ASSIGN_OR_RETURN(auto profile_ids, ParseIds(profiles));
    PX_ASSIGN_OR_RETURN(auto drive_ids, ParseIds(shared_drives));
    return tasks_->UpdateDrives(ctx, profile_ids, drive_ids, std::string(kUpdateOpClearErr));
  }
  pellix::Status ClearAllDriveErrors(const pellix::Context& ctx) override {
    return tasks_->UpdateAllDrives(ctx, std::string(kUpdateOpClearErr));
  }
  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const std::string& drive_id) override {
    // The plain string returned here has no room for an error, so text that does not parse is
    // replaced by a default Uuid and never becomes part of the path.
    auto id = tvorm::ParseUuid(drive_id);
    // A malformed id names no drive; its list would be "<service dir>/.encryption_error_list/<text>.log".
    return tasks_->GetDriveEncryptionErrListPath(pool_id, id ? *id : Uuid{});
  }

 private:
  // Shared by EncryptDrives and DecryptDrives, which differ only in the flag; it selects both the
  // manager call and the kind of hook.
  pellix::Result<storage::BatchWait> StartBatch(const pellix::Context& ctx, const std::string& pool_id,
                                                const std::string& password, const std::vector<std::string>& profiles,
                                                const std::vector<std::string>& shared_drives, bool encrypt) {
    PX_ASSIGN_OR_RETURN(auto profile_ids, ParseIds(profiles));
    PX_ASSIGN_OR_RETURN(auto drive_ids, ParseIds(shared_drives));
    // Made after the parsing, so a malformed id does not use up a hook from the factory.
    auto opts = HookOptions(encrypt);
    PX_ASSIGN_OR_RETURN(auto channel, encrypt ? tasks_->EncryptDrives(ctx, pool_id, password, profile_ids, drive_ids, opts)
                                              : tasks_->DecryptDrives(ctx, pool_id, password, profile_ids, drive_ids, opts));
    // The wait gets the ids in the caller's own spelling, while the ids of a real result are
    // printed from the parsed form.
    return WaitFor(std::move(channel), Concat(profiles, shared_drives));
  }

  // A new hook for the batch, when there is a factory and it gives one.
  std::vector<Option> HookOptions(bool encrypt) const {
    // Calling an empty std::function would throw, hence the test. No options at all means that the
    // batch runs without a hook.
    if (!hooks_) return {};
    HookPtr hook = hooks_(encrypt);
    if (!hook) return {};
    return {WithHook(std::move(hook))};
  }

  ManagerPtr tasks_;
  HookFactory hooks_;
};

}  // namespace

std::shared_ptr<storage::DriveTasks> NewPoolDriveTasks(ManagerPtr tasks, HookFactory hooks) {
  return std::make_shared<PoolDriveTasks>(std::move(tasks), std::move(hooks));
}

}  // namespace tavix::encryption::drive

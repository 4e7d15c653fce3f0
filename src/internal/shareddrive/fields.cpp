// Field changes of a shared drive: quota, name and folder, dataset properties, SMB
// recycle bin.
#include "internal/shareddrive/fields.h"

#include <filesystem>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/shareddrive/names.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {

namespace {

// Takes the folder name, not the display name, as the two can differ: callers pass DirName() for
// where the drive lies now, or a fresh FolderName() for where it is to go.
std::string PathOf(const std::string& pool_id, const std::string& dir) {
  return tvpath::NewSharedDrivePath(pool_id, dir)->String();
}

}  // namespace

// Check() runs before deps is moved from, as the comma fixes the order. log_ reads d_.log and not
// deps.log, which the move has emptied by then; this relies on d_ being declared before log_.
FieldUpdater::FieldUpdater(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))), log_(d_.log ? d_.log : pellix::logger::Discard()) {}

pellix::Result<bool> FieldUpdater::UpdateQuota(const pellix::Context& ctx, model::SharedDrive& drive,
                                               std::int64_t quota) const {
  if (quota == drive.quota) return false;
  // Row and record hold 32 bits. A quota of 1 << 40 (1099511627776) exceeds 2147483647 and is
  // refused before the dataset is touched, so the casts below lose nothing.
  if (quota < std::numeric_limits<std::int32_t>::min() || quota > std::numeric_limits<std::int32_t>::max()) {
    return pellix::Fail(pellix::Error(kErrInvalidQuota, fmt::format("invalid quota: {} is out of range", quota)));
  }
  const std::string path = PathOf(drive.storage_pool_id, drive.DirName());
  PX_TRY(d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(quota)));
  if (auto r = d_.db->Query(ctx, "UPDATE shared_drives SET quota = $1, updated_at = now() WHERE id = $2",
                            static_cast<std::int32_t>(quota), tvorm::ToString(drive.id));
      !r) {
    return pellix::Fail(pellix::Wrap(r.error(), "update shared drive quota"));
  }
  // Set only once both writes are through. After a failed row update the record still has the old
  // quota, so asking again is not taken for "no change" and sets both again.
  drive.quota = static_cast<std::int32_t>(quota);
  return true;
}

// The same id gives the same mutex each time. Different drives may share one of the 16, which only
// makes them wait for each other. An id whose bytes are zero up to a final 1, 2 gives h = 1 * 31 +
// 2 = 33, slot 33 % 16 = 1.
std::mutex& FieldUpdater::RenameLock(const model::Uuid& id) const {
  std::size_t h = 0;
  for (auto b : id) h = h * 31 + b;
  return rename_locks_[h % rename_locks_.size()];
}

pellix::Result<bool> FieldUpdater::Rename(const pellix::Context& ctx, model::SharedDrive& drive,
                                          const std::string& name) const {
  if (name == drive.name) return false;
  std::lock_guard lock(RenameLock(drive.id));
  // Another rename may have run since the record was read.
  {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    // Name and folder come from the row, as the caller's record may be stale: of two callers that
    // both read "Team", the second finds the folder already moved to "Name0" and has to start from
    // there. The record's other fields stay as the caller read them.
    PX_ASSIGN_OR_RETURN(auto now, tvorm::First(conn, model::SharedDriveTable(), "WHERE id = $1", tvorm::ToString(drive.id)));
    drive.name = now.name;
    drive.on_disk_name = now.on_disk_name;
  }
  if (name == drive.name) return false;
  // Name and folder may part here: ".." is stored as the name but lands in "_", and "a/../../b" in
  // "a_.._.._b".
  const std::string dir = FolderName(name);
  // Other drives of the console by name, of the pool by folder: SMB and most clients take
  // both without regard to case. Asked again when the row is written.
  auto name_taken = [&](pellix::database::Querier& q) -> pellix::Status {
    // The drive's own id goes along so that its own row does not count as taken; "Projects" can
    // become "PROJECTS".
    auto taken = SharedDriveNameTaken(q, name, drive.id);
    if (!taken) return pellix::Fail(pellix::Wrap(std::move(taken).error(), "check shared drive name"));
    if (*taken) return pellix::Fail(kErrNameExists);
    return pellix::Ok();
  };
  {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    PX_TRY(name_taken(conn));
  }
  // Any other row of the name as spelt (a USB volume's label too, as before).
  auto taken = d_.db->QueryRow(ctx,
                               "SELECT count(*) FROM shared_drives WHERE id <> $1 AND (name = $4 OR "
                               "(storage_pool_id = $2 AND LOWER(COALESCE(NULLIF(on_disk_name, ''), name)) = LOWER($3)))",
                               tvorm::ToString(drive.id), drive.storage_pool_id, dir, name);
  if (!taken) return pellix::Fail(pellix::Wrap(taken.error(), "check shared drive name"));
  // A row without a folder name counts by its name. On the same pool "lab" meets the folder "Lab"
  // and is refused; a USB label "Stick" blocks only "Stick", not "stick".
  if (*taken && (**taken)[0].Int().value_or(0) > 0) return pellix::Fail(kErrNameExists);
  const std::string from = PathOf(drive.storage_pool_id, drive.DirName());
  const std::string to = PathOf(drive.storage_pool_id, dir);
  // A folder that is no drive (left over, or made by hand) is never replaced. A rename
  // that only changes letter case lands on the drive's own folder and passes.
  if (dir != drive.DirName()) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
      return pellix::Fail(pellix::Error(kErrNameExists, fmt::format("the name already exists: folder {:?}", dir)));
    }
  }

  // The new values go into a copy. drive keeps the old ones until the row is written, because
  // restore_share writes the share description back from it.
  model::SharedDrive renamed = drive;
  renamed.name = name;
  renamed.on_disk_name = dir;
  auto restore_share = [&] {
    // Undoing runs on a background context, since a cancelled ctx may be the very reason the step
    // failed. A failed undo is logged, and the caller gets the first error.
    if (auto st = d_.drives->UpdateSharedDriveSambaConfig(pellix::Context::Background(), nullptr, drive); !st) {
      log_->Warn("rollback: failed to restore samba config for drive ({}): {}", drive.name, st.error());
    }
  };
  PX_TRY(d_.drives->UpdateSharedDriveSambaConfig(ctx, nullptr, renamed));
  // Different names can give the same folder; then only the share and the row change, and there is
  // nothing to move or move back.
  if (from != to) {
    if (auto st = d_.tvdc->DriveRename(ctx, from, to); !st) {
      restore_share();
      return pellix::Fail(st.error());
    }
  }
  auto r = d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // Another drive may have taken the name while share and folder were being changed. Failing
    // here rolls back the transaction and leads into the undo below.
    PX_TRY(name_taken(tx));
    PX_TRY(tx.Query("UPDATE shared_drives SET name = $1, on_disk_name = $2, updated_at = now() WHERE id = $3", name, dir,
                    tvorm::ToString(drive.id)));
    return pellix::Ok();
  });
  if (!r) {
    restore_share();
    if (from != to) {
      if (auto st = d_.tvdc->DriveRename(pellix::Context::Background(), to, from); !st) {
        log_->Warn("rollback: failed to rename drive back from {} to {}: {}", to, from, st.error());
      }
    }
    // A name lost to a concurrent writer can also show up as a unique violation; callers see the
    // same kErrNameExists either way.
    if (pellix::Is(r.error(), kErrNameExists) || tvorm::IsUniqueViolation(r.error())) return pellix::Fail(kErrNameExists);
    return pellix::Fail(r.error());
  }
  drive.name = name;
  drive.on_disk_name = dir;
  return true;
}

pellix::Status FieldUpdater::SetProp(const pellix::Context& ctx, model::SharedDrive& drive,
                                     const drive_config::client::Prop& prop) const {
  const std::string path = PathOf(drive.storage_pool_id, drive.DirName());
  if (auto st = d_.tvdc->DrivePropSet(ctx, path, &prop); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "tvdc drive prop set"));
  }
  // Only switching on is recorded; switching deduplication off later leaves the mark as it is. The
  // dataset has the property by now, so a failed record does not fail the call.
  if (prop.dedup == drive_config::client::PropDedup::kOn) {
    if (auto st = d_.drives->SetDeduplicationEverEnabled(ctx, drive.id); !st) {
      log_->Warn("failed to record dedup ever enabled for shared drive {}: {}", tvorm::ToString(drive.id), st.error());
    } else {
      drive.deduplication_ever_enabled = true;
    }
  }
  return pellix::Ok();
}

pellix::Result<bool> FieldUpdater::SetSambaRecycle(const pellix::Context& ctx, model::SharedDrive& drive,
                                                   bool enabled) const {
  if (drive.samba_recycle_enabled == enabled) return false;
  if (d_.set_samba_recycle) {
    PX_TRY(d_.set_samba_recycle(ctx, drive.id, enabled));
    drive.samba_recycle_enabled = enabled;
    return true;
  }
  // The context is a parameter so that the same statement serves the change on ctx and the undo on
  // a background context.
  auto set = [&](const pellix::Context& c, bool value) {
    return d_.db->Query(c, "UPDATE shared_drives SET samba_recycle_enabled = $1, updated_at = now() WHERE id = $2",
                        value, tvorm::ToString(drive.id));
  };
  if (auto r = set(ctx, enabled); !r) return pellix::Fail(pellix::Wrap(r.error(), "update samba recycle"));
  model::SharedDrive changed = drive;
  changed.samba_recycle_enabled = enabled;
  if (auto st = d_.drives->UpdateSharedDriveSambaConfig(ctx, nullptr, changed); !st) {
    // drive still holds the old value here. Switching from true to false with a failing share
    // writes false, then true again, and the record stays true.
    if (auto r = set(pellix::Context::Background(), drive.samba_recycle_enabled); !r) {
      log_->Warn("rollback: failed to restore samba recycle of drive ({}): {}", drive.name, r.error());
    }
    return pellix::Fail(st.error());
  }
  drive.samba_recycle_enabled = enabled;
  return true;
}

pellix::Status FieldUpdater::SetWormAutoWriteLock(const pellix::Context& ctx, model::SharedDrive& drive,
                                                  const std::optional<model::AutoWriteLock>& lock) const {
  if (!drive.worm) return pellix::Failf("drive {} has no retention", drive.name);
  const model::WormDriveConfig before = *drive.worm;
  // Only the automatic lock is replaced in the copy; the whole configuration is written back as
  // JSON, so the mode and other settings must be carried along.
  model::WormDriveConfig cfg = before;
  const std::optional<model::AutoWriteLock> previous = cfg.auto_write_lock;
  cfg.auto_write_lock = lock;
  auto store = [&](const pellix::Context& c, const model::WormDriveConfig& value) {
    return d_.db->Query(c, "UPDATE shared_drives SET worm = $1::jsonb, updated_at = now() WHERE id = $2",
                        boost::json::serialize(boost::json::value_from(value)), tvorm::ToString(drive.id));
  };
  if (auto r = store(ctx, cfg); !r) return pellix::Fail(pellix::Wrap(r.error(), "update worm settings"));
  // None to one hour, or one month to none, resets the dataset and purges. One hour to one month
  // keeps the waiting files and moves their deadlines. An equal lock only rewrites the row.
  if (previous.has_value() != lock.has_value()) {
    const std::string data =
        tvpath::NewSharedDrivePath(drive.storage_pool_id, drive.DirName())->GetDataPath("/").String();
    if (auto st = d_.tvdc->WormAutolockReset(ctx, data); !st) {
      // The dataset keeps its old lock mode: so does the row.
      if (auto r = store(pellix::Context::Background(), before); !r) {
        log_->Warn("rollback: failed to restore worm settings of drive ({}): {}", drive.name, r.error());
      }
      return pellix::Fail(st.error());
    }
    // Files waiting for the former setting wait no longer; the stored setting stays.
    if (auto st = d_.worm_store->PurgePending(ctx, drive.id); !st) {
      // Row and dataset already have the new setting, so the record follows them even though the
      // call reports the failed purge.
      drive.worm = cfg;
      return pellix::Fail(pellix::Wrap(st.error(), "purge pending locks"));
    }
  } else if (lock && previous && !(*lock == *previous)) {
    // With a reference time of 31 January 2027 and a new delay of one month, a waiting file's
    // deadline becomes 3 March, 31 days on.
    if (auto st = d_.worm_store->RecomputePendingDeadlines(ctx, drive.id, lock); !st) {
      drive.worm = cfg;
      return pellix::Fail(pellix::Wrap(st.error(), "recompute pending deadlines"));
    }
  }
  drive.worm = cfg;
  return pellix::Ok();
}

}  // namespace tavix::shareddrive

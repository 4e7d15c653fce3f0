// LUN creation, deletion and update: the row, the dataset, the sparse backing file, the
// kernel backstore object and the metadata record kept in step.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"
#include "internal/tvdc/helper/prop.h"

namespace tavix::iscsi {
namespace {

using detail::FromRow;
using detail::Text;
using pellix::Fail;
using pellix::Ok;
namespace db = pellix::database;
namespace cl = drive_config::client;

// The initialiser is positional, so its order must follow the fields of LUNMetadata; two
// neighbouring strings swapped here would still compile. The emulation values come from the caller
// because the row does not hold them.
LUNMetadata MetadataOf(const ISCSILun& r, std::string tpu, std::string tpws) {
  return LUNMetadata{Text(r.id),       r.name,          r.drive_name,         r.storage_pool_id,
                     r.quota_gb,       r.provision_type, r.data_sync,         r.record_size,
                     r.compression_level, std::move(tpu), std::move(tpws)};
}

// The sync and compression of a property record in the configuration service's form.
cl::Prop PropOf(const std::string& data_sync, const std::string& compression) {
  model::DriveProp p;
  p.data_sync = data_sync;
  p.compression_level = compression;
  auto v = tvdc::helper::ClientProp(p);
  cl::Prop out;
  // If the conversion yields nothing, both fields stay unset. UpdateLUN relies on being able to
  // take just one of the two from the result.
  if (v) {
    out.sync = v->sync;
    out.compression = v->compression;
  }
  return out;
}

}  // namespace

pellix::Result<LUN> Service::CreateLUN(const pellix::Context& ctx, CreateLunOptions opts) {
  deps_.logger->Info("creating LUN: {}", opts.name);
  // The Try form reports an error to the caller if the lock is not obtained, before anything has
  // been created.
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockTry(ctx));
  detail::Unlock unlock{release};
  if (auto st = opts.Validate(); !st) return Fail(InvalidOptions(st.error()));
  // The dataset gets a fresh UUID of its own, separate from the LUN's name and row ID, so renaming
  // the LUN never touches the storage path.
  const std::string drive_name = Text(tvorm::NewUuid());

  LUN result;
  std::vector<ISCSITarget> host_groups;  // outlives the undo steps that point into it
  std::string lun_id;
  // Each outside effect registers its undo step right after it succeeds, because the transaction
  // can take back only the database changes. A new step that alters the disk or the kernel needs
  // the same pairing.
  auto body = [&](db::Tx& tx, RollbackManager& rb) -> pellix::Status {
    auto number = tvorm::Pluck<std::int32_t>(tx, "SELECT number FROM storage_pools WHERE id = $1", opts.storage_pool_id);
    if (!number) return Fail(pellix::Wrapf(number.error(), "db get storage pool failed"));
    // A query without rows is not an error, so the empty list has to be checked before front() is
    // used for the event further down.
    if (number->empty()) return Fail(kErrStoragePoolNotFound);
    auto pool = deps_.pools->GetStoragePool(opts.storage_pool_id);
    // An unknown pool becomes the not-found error callers can recognise; other failures are
    // wrapped as they are.
    if (!pool && pellix::Is(pool.error(), kErrUnknownPool)) return Fail(kErrStoragePoolNotFound);
    if (!pool) return Fail(pellix::Wrapf(pool.error(), "get storage pool failed"));
    if (pool->status == kPoolStatusFailed || pool->status == kPoolStatusSuspended ||
        pool->status == kPoolStatusStorageNotFound) {
      return Fail(kErrLUNStatusConflict);
    }
    // Checked before any dataset exists, so a name already in use costs no rollback.
    auto taken = tvorm::Pluck<std::int64_t>(tx, "SELECT count(*) FROM iscsi_luns WHERE name = $1", opts.name);
    if (!taken) return Fail(pellix::Wrapf(taken.error(), "failed to check LUN name uniqueness"));
    if (!taken->empty() && taken->front() > 0) {
      return Fail(pellix::Error(kErrNameAlreadyExists, fmt::format("LUN name already exists: {}", opts.name)));
    }
    if (!opts.host_group_ids.empty()) {
      auto got = tvorm::Find(tx, ISCSITargetTable(), "WHERE \"iscsi_targets\".\"id\" = ANY($1)", opts.host_group_ids);
      if (!got) return Fail(pellix::Wrapf(got.error(), "failed to get host groups"));
      if (auto st = LoadTargetRelations(tx, *got); !st) return Fail(pellix::Wrapf(st.error(), "failed to get host groups"));
      host_groups = std::move(*got);
      // The query silently leaves out IDs without a row. Asked for A and B with only A stored, it
      // returns A, and this loop reports B.
      for (const auto& id : opts.host_group_ids) {
        if (std::ranges::find(host_groups, id, &ISCSITarget::id) == host_groups.end()) {
          return Fail(pellix::Error(kErrHostGroupNotFound, fmt::format("host group not found: {}", Text(id))));
        }
      }
    }
    auto prop = tvdc::helper::ClientProp(opts.drive_prop);
    // An unconvertible property set falls back to an empty one, so that the reservation below has
    // an object to be stored in.
    if (!prop) prop = cl::Prop{};
    // The cast comes before the multiplication, so the byte count is formed in unsigned 64-bit
    // arithmetic. A thick LUN of 20 GB reserves 20 * kBytesPerGB.
    if (opts.provision_type == "thick") prop->reservation = static_cast<std::uint64_t>(opts.quota_gb) * kBytesPerGB;
    if (auto st = drives_->Create(ctx, opts.storage_pool_id, drive_name, opts.quota_gb, prop); !st) {
      return Fail(pellix::Wrapf(st.error(), "drive manager create failed"));
    }
    // Pool ID and drive name are captured by value, so the step does not depend on locals of this
    // lambda, which are gone once body has returned.
    rb.AddStep("rollback create drive", [this, pool_id = opts.storage_pool_id, drive_name](const pellix::Context& c) {
      return drives_->Delete(c, pool_id, drive_name);
    });
    const std::string file = DrivePath(opts.storage_pool_id, drive_name).GetBackstoreFilePath();
    // The quota is passed in GB, unlike the reservation above, which is in bytes. The file must
    // exist before the kernel object is created on top of it.
    if (auto st = TruncateFile(ctx, file, static_cast<std::uint64_t>(opts.quota_gb), deps_.runner); !st) {
      return Fail(pellix::Wrapf(st.error(), "truncate file failed"));
    }
    ISCSILun row;
    row.name = opts.name;
    row.drive_name = drive_name;
    row.storage_pool_id = opts.storage_pool_id;
    row.quota_gb = opts.quota_gb;
    row.provision_type = opts.provision_type;
    row.data_sync = opts.drive_prop.data_sync;
    row.record_size = opts.drive_prop.record_size;
    row.compression_level = opts.drive_prop.compression_level;
    if (auto st = tvorm::Insert(tx, ISCSILunTable(), row); !st) {
      return Fail(pellix::Wrapf(st.error(), "db create LUN failed"));
    }
    // Taken after the insert, since the ID is not assigned in this method. It becomes the kernel
    // object's name, which IsLunExists and FillLUNStatus later look for.
    lun_id = Text(row.id);
    if (auto st = targetcli_.CreateLUN(ctx, lun_id, file, lun_id); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli create lun with backstore failed"));
    }
    // Added only after the creation succeeded, so a failed creation does not lead to the deletion
    // of an object that was never made.
    rb.AddStep("rollback create iSCSI LUN", [this, lun_id](const pellix::Context& c) { return targetcli_.DeleteLUN(c, lun_id); });
    if (auto st = configfs_.SetProvisioningType(ctx, lun_id, opts.provision_type); !st) {
      return Fail(pellix::Wrapf(st.error(), "configfs set provisioning type failed"));
    }
    if (auto st = targetcli_.SetLUNAttributes(ctx, lun_id, {{"emulate_tpu", "1"}, {"emulate_tpws", "1"}}); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli set LUN attributes failed"));
    }
    // The record repeats the two attributes just set; UpdateLUN reads them back from it when it
    // writes the record again.
    if (auto st = configfs_.SetLUNMetadata(ctx, file, MetadataOf(row, "1", "1")); !st) {
      return Fail(pellix::Wrapf(st.error(), "configfs set LUN metadata failed"));
    }
    // The loop needs references: the undo steps may point into host_groups, and a copy of the
    // element would be gone before they run.
    for (auto& hg : host_groups) {
      if (auto st = MapLUNsToTarget(ctx, tx, hg, &rb, {row.id}); !st) {
        return Fail(pellix::Wrapf(st.error(), "failed to map LUN: {} to target: {}", lun_id, Text(hg.id)));
      }
    }
    // Saved once, after the object and all its mappings are in place, so the stored configuration
    // holds the LUN together with its targets.
    if (auto st = targetcli_.SaveConfig(ctx); !st) return Fail(pellix::Wrapf(st.error(), "targetcli save config failed"));
    result = FromRow(row);
    result.host_group_ids = opts.host_group_ids;
    // Everything the event needs is captured by value, because the background work may run after
    // CreateLUN has returned.
    Background("LUN created events", [this, user = opts.performed_by_user, result, n = number->front(),
                                      hgs = host_groups](const pellix::Context&) { events_->LunCreated(user, result, n, hgs); });
    return Ok();
  };
  // A failure leaves the method through PX_TRY, so the result below is only returned for a change
  // that went through.
  PX_TRY(RunChange(
      ctx, body,
      [&](const pellix::Error& e) { detail::LogFailed(*deps_.logger, e, "create LUN: {} failed: {}", opts.name, e); },
      [&] { deps_.logger->Info("create LUN: {} success with ID {}", opts.name, lun_id); }));
  return result;
}

pellix::Status Service::DeleteLUN(const pellix::Context& ctx, const DeleteLunOptions& opts) {
  const std::string id = Text(opts.lun_id);
  // Lives outside the lambda because the removal event needs its ID and name after the row has
  // been deleted.
  ISCSILun row;
  auto work = [&]() -> pellix::Status {
    {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(row, detail::RowByID(conn, ISCSILunTable(), opts.lun_id, kErrLUNNotFound, "LUN"));
    }
    std::vector<LUN> one{FromRow(row)};
    FillLUNStatus(ctx, one);
    const auto& status = one.front().status;
    // configFSLUNMissing is let through on purpose of the steps below: they skip a missing kernel
    // object, so such a LUN can still be deleted.
    if (status == "poolFailed" || status == "poolSuspended" || status == "poolStorageNotFound") {
      return Fail(kErrLUNStatusConflict);
    }
    auto exists = IsLunExists(ctx, row.id);
    if (!exists) return Fail(pellix::Wrapf(exists.error(), "failed to check if LUN exists"));
    // The kernel object goes before the dataset, as it holds the backing file that lies inside it.
    if (*exists) {
      if (auto st = targetcli_.DeleteLUN(ctx, id); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli delete configFSLunName failed"));
      }
    }
    const std::string dir = DrivePath(row.storage_pool_id, row.drive_name).String();
    struct stat st{};
    // Only a path that is really absent counts as already deleted. Any other lstat error stops the
    // deletion, since the row would otherwise go while the data might still be there.
    if (::lstat(dir.c_str(), &st) == 0) {
      if (auto d = drives_->Delete(ctx, row.storage_pool_id, row.drive_name); !d) {
        return Fail(pellix::Wrapf(d.error(), "drive deletion failed"));
      }
    } else if (errno != ENOENT) {
      return Fail(pellix::Errorf("failed to stat LUN drive path: {}", std::error_code(errno, std::generic_category()).message()));
    }
    {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      // The row is removed after the kernel object and the dataset. If one of those steps fails,
      // the row still leads to the LUN, and a new call skips what is already gone.
      if (auto n = tvorm::Delete(conn, ISCSILunTable(), row); !n) return Fail(pellix::Wrapf(n.error(), "db delete LUN failed"));
    }
    if (auto s = targetcli_.SaveConfig(ctx); !s) return Fail(pellix::Wrapf(s.error(), "targetcli save config failed"));
    return Ok();
  };
  PX_TRY(RunDeletion(ctx, "LUN", id, work));
  // The event carries only the ID and name; all other fields of the LUN keep their defaults.
  LUN gone;
  gone.id = row.id;
  gone.name = row.name;
  Background("LUN removed event", [this, user = opts.performed_by_user, gone](const pellix::Context&) {
    events_->LunRemoved(user, gone);
  });
  return Ok();
}

pellix::Result<LUN> Service::UpdateLUN(const pellix::Context& ctx, const Uuid& id, UpdateLUNOptions opts) {
  deps_.logger->Info("updating LUN: {}", Text(id));
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockTry(ctx));
  detail::Unlock unlock{release};
  if (auto st = opts.Validate(); !st) return Fail(InvalidOptions(st.error()));

  LUN result;
  // Kept outside body for the same reason as host_groups in CreateLUN, with one list for each
  // direction.
  std::vector<ISCSITarget> map_to, unmap_from;  // outlive the undo steps that point into them
  auto body = [&](db::Tx& tx, RollbackManager& rb) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(ISCSILun row, detail::RowByID(tx, ISCSILunTable(), id, kErrLUNNotFound, "LUN"));
    // The copy keeps the old values for the undo steps and the event, because row is overwritten
    // as the update proceeds.
    const ISCSILun before = row;
    const bool thick = row.provision_type == "thick";
    {
      std::vector<LUN> one{FromRow(row)};
      FillLUNStatus(ctx, one);
      // Stricter than DeleteLUN: a missing kernel object is refused too, since the size change and
      // the mappings need it.
      if (one.front().status != "optimal") return Fail(kErrLUNStatusConflict);
    }
    const std::string lun_id = Text(row.id);
    const std::string file = DrivePath(row.storage_pool_id, row.drive_name).GetBackstoreFilePath();
    bool changed = false;
    cl::Prop prop;
    bool reservation_set = false;
    // A quota equal to the current one is no change. Going from 100 to 150 passes on with old_gb
    // 100 and new_gb 150, while 100 to 80 is refused below.
    if (opts.quota_gb && *opts.quota_gb != row.quota_gb) {
      const std::int64_t old_gb = row.quota_gb, new_gb = *opts.quota_gb;
      deps_.logger->Info("updating quota from {} to {} GB", old_gb, new_gb);
      if (new_gb < old_gb) {
        return Fail(pellix::Error(kErrShrinkLUNQuota, fmt::format("shrink LUN quota is disallowed: {} < {}", new_gb, old_gb)));
      }
      struct stat st{};
      // A backing file that cannot be examined ends the update here, before any size has been
      // changed.
      if (::stat(file.c_str(), &st) != 0) {
        return Fail(pellix::Errorf("failed to stat LUN backstore file: {}",
                                   std::error_code(errno, std::generic_category()).message()));
      }
      // The file grows before the kernel object does, so the LUN never announces more space than
      // its file covers.
      if (auto s = TruncateFile(ctx, file, static_cast<std::uint64_t>(new_gb), deps_.runner); !s) {
        return Fail(pellix::Wrapf(s.error(), "truncate LUN file failed"));
      }
      // old_gb is captured by value; row.quota_gb already holds the new size by the time the step
      // could run.
      rb.AddStep("rollback truncate iSCSI LUN file", [this, file, old_gb](const pellix::Context& c) {
        return TruncateFile(c, file, static_cast<std::uint64_t>(old_gb), deps_.runner);
      });
      if (auto s = configfs_.UpdateLUNSize(ctx, lun_id, new_gb); !s) {
        return Fail(pellix::Wrapf(s.error(), "configfs update LUN size failed"));
      }
      rb.AddStep("rollback set iSCSI LUN size", [this, lun_id, old_gb](const pellix::Context& c) {
        return configfs_.UpdateLUNSize(c, lun_id, old_gb);
      });
      // The reservation has to follow the quota of a thick LUN; for 150 GB it becomes 150 *
      // kBytesPerGB. Other LUNs have none to adjust.
      if (thick) {
        prop.reservation = static_cast<std::uint64_t>(new_gb) * kBytesPerGB;
        reservation_set = true;
      }
      row.quota_gb = new_gb;
      changed = true;
    }
    // True if a value was given at all, even one equal to the current setting. In that case the
    // fields of prop stay unset, yet the property update and the metadata write still run.
    const bool props_given = !opts.data_sync.empty() || !opts.compression_level.empty();
    if (props_given) {
      if (!opts.data_sync.empty() && opts.data_sync != row.data_sync) {
        deps_.logger->Info("updating dataSync from {} to {}", row.data_sync, opts.data_sync);
        row.data_sync = opts.data_sync;
        // Only the sync field is taken over, so an unchanged compression is not sent along.
        prop.sync = PropOf(opts.data_sync, "").sync;
      }
      if (!opts.compression_level.empty() && opts.compression_level != row.compression_level) {
        deps_.logger->Info("updating compressionLevel from {} to {}", row.compression_level, opts.compression_level);
        row.compression_level = opts.compression_level;
        prop.compression = PropOf("", opts.compression_level).compression;
      }
    }
    // A single call carries the reservation and the changed properties together, so one undo step
    // covers them all.
    if (props_given || reservation_set) {
      if (auto s = drives_->UpdateProperties(ctx, row.storage_pool_id, row.drive_name, prop); !s) {
        return Fail(pellix::Wrapf(s.error(), "drive manager update properties failed"));
      }
      // The undo step restores both properties from before, even if only one was changed, and for
      // a thick LUN the reservation of the old quota.
      cl::Prop undo = PropOf(before.data_sync, before.compression_level);
      if (thick) undo.reservation = static_cast<std::uint64_t>(before.quota_gb) * kBytesPerGB;
      rb.AddStep("rollback set drive properties", [this, pool = row.storage_pool_id, drive = row.drive_name,
                                                   undo](const pellix::Context& c) {
        return drives_->UpdateProperties(c, pool, drive, undo);
      });
      changed = true;
    }
    std::vector<Uuid> before_hgs;
    // No value leaves the mappings alone, while an empty list is a real request that removes every
    // one of them.
    if (opts.host_group_ids) {
      auto rows = tvorm::Find(tx, ISCSITargetLunTable(), "WHERE lun_id = $1", row.id);
      if (!rows) return Fail(pellix::Wrapf(rows.error(), "failed to get current LUN mappings"));
      for (const auto& r : *rows) before_hgs.push_back(r.target_id);
      std::vector<Uuid> add;
      std::set<Uuid> requested;
      for (const auto& h : *opts.host_group_ids) {
        requested.insert(h);
        // The second search drops duplicates in the request. With A and B mapped and B, C, C
        // requested, add becomes C and remove becomes A, while B is not touched.
        if (std::ranges::find(before_hgs, h) == before_hgs.end() && std::ranges::find(add, h) == add.end()) add.push_back(h);
      }
      std::vector<Uuid> remove;
      for (const auto& h : before_hgs) {
        if (!requested.contains(h) && std::ranges::find(remove, h) == remove.end()) remove.push_back(h);
      }
      if (!add.empty()) {
        auto ts = tvorm::Find(tx, ISCSITargetTable(), "WHERE id = ANY($1)", add);
        if (!ts) return Fail(pellix::Wrapf(ts.error(), "failed to get targets for mapping"));
        // Loads the relations before the mapping call, as CreateLUN does, so the targets arrive
        // there in the same state.
        if (auto st = LoadTargetRelations(tx, *ts); !st) {
          return Fail(pellix::Wrapf(st.error(), "failed to get targets for mapping"));
        }
        map_to = std::move(*ts);
        for (auto& t : map_to) {
          if (auto st = MapLUNsToTarget(ctx, tx, t, &rb, {row.id}); !st) {
            return Fail(pellix::Wrapf(st.error(), "failed to map LUNs to targets"));
          }
        }
      }
      if (!remove.empty()) {
        auto ts = tvorm::Find(tx, ISCSITargetTable(), "WHERE id = ANY($1)", remove);
        if (!ts) return Fail(pellix::Wrapf(ts.error(), "failed to get targets for unmapping"));
        if (auto st = LoadTargetRelations(tx, *ts); !st) {
          return Fail(pellix::Wrapf(st.error(), "failed to get targets for unmapping"));
        }
        unmap_from = std::move(*ts);
        // Iterates by reference into unmap_from, which the undo steps may still point to after
        // body has returned.
        for (auto& t : unmap_from) {
          if (auto st = UnmapLUNsFromTarget(ctx, tx, t, &rb, {row.id}); !st) {
            return Fail(pellix::Wrapf(st.error(), "failed to unmap LUNs from targets"));
          }
        }
      }
    }
    if (opts.name && *opts.name != row.name) {
      deps_.logger->Info("updating LUN name from {} to {}", row.name, *opts.name);
      if (auto n = tvorm::Exec(tx, "UPDATE iscsi_luns SET name = $1, updated_at = now() WHERE id = $2", *opts.name, row.id);
          !n) {
        // Unlike CreateLUN, no count is taken first; the database's unique constraint decides, and
        // its violation is turned into the same name error.
        if (tvorm::IsUniqueViolation(n.error())) {
          return Fail(pellix::Error(kErrNameAlreadyExists, fmt::format("LUN name already exists: {}", *opts.name)));
        }
        return Fail(pellix::Wrapf(n.error(), "failed to update LUN name"));
      }
      row.name = *opts.name;
      changed = true;
    }
    // A change of host groups alone does not count, since the metadata record does not contain
    // them.
    if (changed) {
      // These defaults match what CreateLUN sets. They stand if the record cannot be read or a
      // field is empty; otherwise the recorded values are carried over.
      std::string tpu = "1", tpws = "1";
      if (auto m = configfs_.GetLUNMetadata(ctx, file)) {
        if (!m->emulate_tpu.empty()) tpu = m->emulate_tpu;
        if (!m->emulate_tpws.empty()) tpws = m->emulate_tpws;
      }
      if (auto s = configfs_.SetLUNMetadata(ctx, file, MetadataOf(row, tpu, tpws)); !s) {
        return Fail(pellix::Wrapf(s.error(), "configfs update LUN metadata failed"));
      }
    }
    if (auto n = tvorm::Save(tx, ISCSILunTable(), row); !n) return Fail(pellix::Wrapf(n.error(), "db update LUN failed"));
    // Read through the same transaction, so the list already reflects the mappings added and
    // removed above.
    auto now = tvorm::Pluck<Uuid>(tx, "SELECT target_id FROM iscsi_target_luns WHERE lun_id = $1", row.id);
    if (!now) return Fail(pellix::Wrapf(now.error(), "failed to get host group IDs for LUN {}", lun_id));
    result = FromRow(row);
    result.host_group_ids = *now;
    // The status was checked at the top and anything but optimal was refused, so it is set here
    // without another read.
    result.status = "optimal";
    LUN old;
    old.id = before.id;
    old.name = before.name;
    old.quota_gb = before.quota_gb;
    // before_hgs is filled only if host groups were given. Otherwise the mappings did not change,
    // and the current list serves as the old one, so the event shows no difference.
    old.host_group_ids = opts.host_group_ids ? before_hgs : *now;
    Background("LUN update events", [this, user = opts.performed_by_user, old, result](const pellix::Context&) {
      events_->LunUpdated(user, old, result);
    });
    deps_.logger->Info("LUN {} updated successfully", lun_id);
    return Ok();
  };
  PX_TRY(RunChange(
      ctx, body, [&](const pellix::Error& e) { detail::LogFailed(*deps_.logger, e, "update LUN failed: {}", e); },
      [&] { deps_.logger->Info("update LUN: {} success", Text(id)); }));
  return result;
}

}  // namespace tavix::iscsi

// Start-up reconciliation of the kernel target with the tables: the LUN datasets of a
// ready pool, the restore of the saved kernel configuration, and the sync that makes the
// kernel target match the rows.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "internal/iscsi/helpers.h"
#include "internal/tvdc/helper/prop.h"
#include "internal/iscsi/iscsi_service.h"
#include "internal/iscsi/options.h"
#include "pellix/random.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::iscsi {
namespace {

// The configuration service's answer to a dataset that exists already.
constexpr std::string_view kDatasetExists = "STATUS_CODE_CONFLICT";

}  // namespace

// Makes the .iSCSI dataset first and .lun inside it second, and stops at the first real failure
// because the second needs the first. It may run again for the same pool. Nothing is returned, so
// a caller learns of a failure only from the log.
void Service::InitISCSIPath(const std::string& pool_id) {
  if (deps_.tvdc == nullptr) {
    deps_.logger->Debug("iSCSI datasets of pool {}: no configuration service", pool_id);
    return;
  }
  // A dataset made on an earlier start or pool-ready pass is there already: the
  // configuration service answers that as a conflict, and the next dataset is still made.
  const auto create = [&](const std::string& dir) -> pellix::Status {
    auto st = deps_.tvdc->DriveCreate(Ctx(), dir, deps_.drive_user, deps_.drive_user);
    // The conflict is told apart by the exact message text. If that text stopped matching, each
    // later start would end at the existing .iSCSI dataset with an error and never get to .lun.
    if (!st && st.error().message() == kDatasetExists) {
      deps_.logger->Debug("iSCSI dataset {} exists already", dir);
      return pellix::Ok();
    }
    return st;
  };
  const std::string iscsi_dir = ServiceDir(pool_id) + "/.iSCSI";
  if (auto st = create(iscsi_dir); !st) {
    deps_.logger->Error("create .iSCSI dataset {}: {}", iscsi_dir, st.error());
    return;
  }
  deps_.logger->Info("create .iSCSI dataset {} successfully", iscsi_dir);
  // With an empty drive name the path is that of the .lun directory itself, the parent of the LUN
  // folders.
  const std::string lun_dir = LunDrivePath(ServiceDir(pool_id), "").GetLUNPath();
  if (auto st = create(lun_dir); !st) {
    deps_.logger->Error("create .iSCSI .lun dataset {}: {}", lun_dir, st.error());
    return;
  }
  deps_.logger->Info("create .iSCSI .lun dataset {} successfully", lun_dir);
  deps_.logger->Info("create iSCSI related datasets and directory successfully for storage pool {}", pool_id);
}

void Service::MigrateHostGroupPerformanceParams(const pellix::Context& ctx) {
  if (auto st = configfs_.MigrateHostGroupPerformanceParams(ctx); !st) {
    deps_.logger->Error("failed to migrate host group performance params: {}", st.error());
  }
}

void Service::RestoreTargetCLIConfig(const pellix::Context& ctx, const std::string& pool_id) {
  // SyncConfigFS() and FillDefaultHostGroupIQN() take the same lock, so a restore cannot run in
  // the middle of their changes. The pool id serves only the log line; the restore covers the
  // whole saved configuration.
  auto release = AcquireOpLockBlocking(ctx);
  if (!release) {
    deps_.logger->Error("failed to acquire iscsi op lock for restore: {}", release.error());
    return;
  }
  detail::Unlock unlock{*release};
  if (auto st = targetcli_.Restore(ctx); !st) {
    deps_.logger->Error("failed to restore TargetCLI configuration when storage pool {} is ready: {}", pool_id, st.error());
  }
}

namespace {

namespace cl = drive_config::client;

// "ip:port", with an IPv6 address in brackets.
std::string PortalKey(const std::string& ip, int port) {
  // Without the brackets the port could not be told from the last group of an IPv6 address.
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// 10 characters of a-z and 0-9 from the system's secure random source.
pellix::Result<std::string> RandomSuffix() { return pellix::RandomText("abcdefghijklmnopqrstuvwxyz0123456789", 10); }

// Removes index `n` from a target of the view and the first mapped LUN of each ACL that
// points at it.
void DropIndex(ConfigfsTarget& t, int n) {
  // `n` is taken by value because SyncLUN() passes the key of the very entry erased here. Only the
  // view changes; the kernel commands are the callers' work.
  t.luns.erase(n);
  for (auto& [iqn, acl] : t.acls) {
    auto it = std::find_if(acl.lun_mappings.begin(), acl.lun_mappings.end(),
                           [n](const ConfigfsACLLUNMapping& m) { return m.target_lun == n; });
    if (it != acl.lun_mappings.end()) acl.lun_mappings.erase(it);
  }
}

}  // namespace

// The per-LUN flags of one pass.
struct Service::LunFlags {
  // Set when the backing file cannot be read, when the object points at another file, or when its
  // type or size could not be corrected.
  bool drop = false;              // the backstore object must go
  // Set only at the end of SyncBackstoreFile(), so each early return there leaves the LUN out of
  // new exports and mappings.
  bool usable = false;            // the LUN may be exported and mapped in this pass
  bool metadata_changed = false;  // the metadata attribute is written again
};

// Brings one LUN in line with its row: first the file and its dataset, then the kernel object,
// which is corrected, dropped or created. The result tells SyncHostGroup() whether it may map the
// LUN. When an object is deleted the view is changed with it, because the host groups are compared
// with that view afterwards.
bool Service::SyncLUN(const pellix::Context& ctx, ConfigfsView& view, const ISCSILun& row,
                      const std::set<std::string>& provisioned) {
  const auto& log = deps_.logger;
  // The LUN of a pool that is not ready is left exactly as it is. It gets no new mappings, but
  // existing ones stay, since SyncHostGroup() removes mappings by the rows and not by this result.
  if (!provisioned.contains(row.storage_pool_id)) return false;
  const auto paths = DrivePath(row.storage_pool_id, row.drive_name);
  const std::string id = detail::Text(row.id);
  LunFlags f;
  // This runs before the object's checks, so the file has been grown by the time the object's size
  // is raised.
  SyncBackstoreFile(ctx, paths, f, row);
  auto obj = view.luns.find(id);
  if (obj != view.luns.end()) {
    // The object's own checks.
    const auto& o = obj->second;
    const std::int64_t quota = row.quota_gb * kBytesPerGB;
    // An object on another file is not corrected but dropped. If the file named by the row passed
    // its checks, the object is created again below with the right path.
    if (o.backstore_file_path != paths.GetBackstoreFilePath()) {
      f.drop = true;
    } else {
      // After a failed type change the object is going to be deleted, so its size is no longer
      // worth correcting.
      bool stop = false;
      if (o.provision_type != row.provision_type) {
        log->Info("LUN provisioning type of {} does not match: expected {}, actual {}", paths.String(), row.provision_type,
                  o.provision_type);
        if (auto st = configfs_.SetProvisioningType(ctx, id, row.provision_type); !st) {
          log->Error("failed to set provisioning type: {}", st.error());
          f.drop = true;
          stop = true;
        } else {
          f.metadata_changed = true;
        }
      }
      if (!stop) {
        // A size above the quota is only logged, here and in SyncBackstoreFile(): shrinking could
        // cut off data at the end of the LUN.
        if (o.size > quota) {
          log->Warn("configfs LUN size is larger than quota: expected {}, actual {}", quota, o.size);
        } else if (o.size < quota) {
          log->Info("update configfs LUN size of {} from {} to {}", o.path, o.size, quota);
          if (auto st = configfs_.UpdateLUNSize(ctx, id, row.quota_gb); !st) {
            log->Error("failed to update LUN size: {}", st.error());
            f.drop = true;
          } else {
            f.metadata_changed = true;
          }
        }
      }
    }
  }
  // From here on this flag is asked instead of `obj`, because the erase below leaves the iterator
  // invalid.
  bool exists = obj != view.luns.end();
  if (f.drop && exists) {
    if (auto st = targetcli_.DeleteLUN(ctx, id); !st) {
      log->Error("failed to delete LUN: {}", st.error());
      return false;
    }
    // The view must forget the mappings of the deleted object too. Otherwise SyncHostGroup() would
    // find the index still occupied by this LUN and not map the object created below.
    for (auto& [iqn, t] : view.targets) {
      for (const auto& [n, name] : t.luns) {
        if (name != id) continue;
        DropIndex(t, n);
        // DropIndex() has erased the entry this loop stands on, so going on would use an invalid
        // iterator.
        break;
      }
    }
    view.luns.erase(id);
    exists = false;
  }
  // Both attributes default to "1" unless the saved record has its own values. They are read
  // before the record is written again below, so that the rewrite carries them over.
  std::string tpu = "1", tpws = "1";
  if (auto md = configfs_.GetLUNMetadata(ctx, paths.GetBackstoreFilePath())) {
    if (!md->emulate_tpu.empty()) tpu = md->emulate_tpu;
    if (!md->emulate_tpws.empty()) tpws = md->emulate_tpws;
  }
  // Covers a LUN that had no object as well as one just dropped. If the drop came from an
  // unreadable file, `usable` is false and the object stays deleted.
  if (f.usable && !exists) {
    if (auto st = targetcli_.CreateLUN(ctx, id, paths.GetBackstoreFilePath(), id); !st) {
      log->Error("failed to create LUN: {}", st.error());
      return false;
    }
    if (auto st = configfs_.SetProvisioningType(ctx, id, row.provision_type); !st) {
      log->Error("failed to set LUN provisioning type: {}", st.error());
      return false;
    }
    if (auto st = targetcli_.SetLUNAttributes(ctx, id, {{"emulate_tpu", tpu}, {"emulate_tpws", tpws}}); !st) {
      log->Error("failed to set LUN attributes: {}", st.error());
      return false;
    }
    f.metadata_changed = true;
  }
  // Written only after something changed in this pass. A failed write is logged but does not hold
  // the LUN back, since the file and the object are already as the row wants them.
  if (f.metadata_changed) {
    LUNMetadata md{id, row.name, row.drive_name, row.storage_pool_id, row.quota_gb, row.provision_type,
                   row.data_sync, row.record_size, row.compression_level, tpu, tpws};
    if (auto st = configfs_.SetLUNMetadata(ctx, paths.GetBackstoreFilePath(), md); !st) {
      log->Error("failed to save LUN metadata: {}", st.error());
    }
  }
  return f.usable;
}

// Checks the file first, then the dataset properties. Each failure returns with `usable` still
// false, but only an unreadable file also asks for the object to be dropped. A LUN whose
// properties cannot be read or set therefore keeps its present object and mappings and just gets
// no new ones.
void Service::SyncBackstoreFile(const pellix::Context& ctx, const LunDrivePath& paths, LunFlags& f, const ISCSILun& row) {
  const auto& log = deps_.logger;
  const std::string file = paths.GetBackstoreFilePath();
  const std::int64_t quota = row.quota_gb * kBytesPerGB;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    log->Error("failed to get backstore file {} for LUN {}: {}", file, detail::Text(row.id),
               std::error_code(errno, std::generic_category()).message());
    f.drop = true;
    return;
  }
  if (st.st_size > quota) {
    log->Warn("LUN {} backstore file size is larger than quota: expected {}, actual {}", detail::Text(row.id), quota,
              static_cast<std::int64_t>(st.st_size));
  } else if (st.st_size < quota) {
    log->Info("update LUN {} size from {} to {}", detail::Text(row.id), static_cast<std::int64_t>(st.st_size), quota);
    // The new size is passed in gigabytes, straight from the row, while `quota` and the log line
    // above are in bytes.
    if (auto t = TruncateFile(ctx, file, static_cast<std::uint64_t>(row.quota_gb), deps_.runner); !t) {
      log->Error("failed to expand file size: {}", t.error());
      return;
    }
    // SyncLUN() reads this flag even if a later step here returns early, so the new size still
    // reaches the metadata.
    f.metadata_changed = true;
  }
  auto props = drives_->GetProperties(ctx, row.storage_pool_id, row.drive_name,
                                      {"sync", "recordsize", "compression", "reservation", "refquota"});
  // There are two ways to have no properties: the call failed, or it succeeded with an empty
  // answer. Only the first has an error to print, hence the choice in the log line.
  if (!props || !*props) {
    log->Error("failed to get drive prop of {}: {}", paths.String(),
               props ? std::string("no properties") : props.error().message());
    return;
  }
  const auto& have = **props;
  // This may come back empty. The three comparisons that need it are then skipped, while the
  // reservation and refquota checks below still run.
  const auto want = tvdc::helper::ClientProp(model::DriveProp{.data_sync = row.data_sync,
                                                              .record_size = row.record_size,
                                                              .compression_level = row.compression_level});
  // Collects only the fields that differ from the row; if there are none, no update is sent.
  cl::Prop fix;
  bool any = false;
  if (want && want->sync != have.sync) {
    log->Info("drive prop DataSync of {} does not match: expected {}, actual {}", paths.String(), row.data_sync,
              static_cast<int>(have.sync));
    fix.sync = want->sync;
    any = true;
  }
  if (want && want->compression != have.compression) {
    log->Info("drive prop CompressionLevel of {} does not match: expected {}, actual {}", paths.String(),
              row.compression_level, static_cast<int>(have.compression));
    fix.compression = want->compression;
    any = true;
  }
  if (want && want->recordsize != have.recordsize) {
    log->Info("drive prop RecordSize of {} does not match: expected {}, actual {}", paths.String(), row.record_size,
              static_cast<int>(have.recordsize));
    fix.recordsize = want->recordsize;
    any = true;
  }
  // A reservation that is not set counts as 0, so a thick LUN without one gets the full quota
  // reserved. For a thin LUN the present reservation is not compared.
  if (row.provision_type == "thick" && have.reservation.value_or(0) != static_cast<std::uint64_t>(quota)) {
    log->Info("drive prop reservation of {} does not match: expected {}, actual {}", paths.String(), quota,
              have.reservation.value_or(0));
    fix.reservation = static_cast<std::uint64_t>(quota);
    any = true;
  }
  // An unset refquota and one of 0 both mean that there is nothing to clear.
  if (have.refquota && *have.refquota != 0) {
    log->Info("LUN: {} need to clear legacy refquota {} bytes", detail::Text(row.id), *have.refquota);
    fix.refquota = 0;
    any = true;
  }
  if (any) {
    log->Info("update drive prop of {}", paths.String());
    if (auto s = drives_->UpdateProperties(ctx, row.storage_pool_id, row.drive_name, fix); !s) {
      log->Error("failed to set drive prop of {}: {}", paths.String(), s.error());
      return;
    }
    f.metadata_changed = true;
  }
  f.usable = true;
}

// Gives the default host group an IQN and one portal for each IPv4 address. Every value is stored
// first and kept in `row` only if that worked, so SyncHostGroup(), which goes on with the same
// row, does not build what the tables lack.
void Service::SetDefaultHostGroup(const pellix::Context& ctx, ISCSITarget& row) {
  const auto& log = deps_.logger;
  auto suffix = RandomSuffix();
  if (!suffix) {
    log->Error("failed to generate IQN for default host group: {}", suffix.error());
    return;
  }
  row.iqn = deps_.default_iqn_prefix + ":host.group.1." + *suffix;
  // The macros return from the function around them on failure. The lambda turns that into a
  // status that this void method can log and act on.
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    PX_TRY(conn.Query("UPDATE iscsi_targets SET iqn = $1 WHERE id = $2", row.iqn, detail::Text(row.id)));
    return pellix::Ok();
  }();
  if (!st) {
    log->Error("failed to update IQN for default host group: {}", st.error());
    // With the IQN empty again SyncHostGroup() refuses the row, and the next pass tries once more
    // with a new suffix.
    row.iqn.clear();
    return;
  }
  std::vector<ISCSITargetPortal> portals;
  for (const auto& [ip, iface] : IPNetIfaceMap()) {
    if (ip.find(':') != std::string::npos) continue;  // IPv4 only
    ISCSITargetPortal p;
    p.target_id = row.id;
    p.ip_address = ip;
    p.port = 3260;
    portals.push_back(p);
  }
  if (portals.empty()) return;
  // One transaction for all portals: if one insert fails none is stored, and `row.portals` stays
  // as it was.
  auto ins = deps_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    for (const auto& p : portals) PX_TRY(detail::InsertPortalRow(tx, p.target_id, p.ip_address, p.port));
    return pellix::Ok();
  });
  if (!ins) {
    log->Error("failed to create portals for default host group: {}", ins.error());
    return;
  }
  row.portals = std::move(portals);
}

void Service::FillDefaultHostGroupIQN(const pellix::Context& ctx) {
  const auto& log = deps_.logger;
  if (deps_.db == nullptr) return;
  auto release = AcquireOpLockBlocking(ctx);
  if (!release) {
    log->Error("failed to acquire iscsi op lock for the default host group: {}", release.error());
    return;
  }
  detail::Unlock unlock{*release};
  // Keeps three outcomes apart: an error, no such row, and the row itself. A missing row is not
  // logged as a failure.
  auto row = [&]() -> pellix::Result<std::optional<ISCSITarget>> {
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    auto found = tvorm::Find(conn, ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
    if (!found) return pellix::Fail(found.error());
    if (found->empty()) return std::optional<ISCSITarget>();
    return std::optional<ISCSITarget>(std::move(found->front()));
  }();
  if (!row) {
    log->Error("failed to get the default host group from db: {}", row.error());
    return;
  }
  // An IQN that is already set is never replaced, so repeated calls change nothing and initiators
  // keep the name they know.
  if (*row && (*row)->iqn.empty()) SetDefaultHostGroup(ctx, **row);
}

// Compares one host group with its target in the view and issues only the commands needed.
// Removals come before additions, because an index or a mapping may have to be freed before it is
// used again. The view is updated along the way, so that the second half sees what the first half
// did. Most failures are logged and the remaining steps still run.
void Service::SyncHostGroup(const pellix::Context& ctx, ConfigfsView& view, const std::set<Uuid>& usable,
                            ISCSITarget& row) {
  const auto& log = deps_.logger;
  if (row.id == kDefaultHostGroupID && row.iqn.empty()) SetDefaultHostGroup(ctx, row);
  if (row.iqn.empty()) {
    log->Error("invalid host group {}: target IQN should not be empty", detail::Text(row.id));
    return;
  }
  // Rows can come from a restored configuration document: what reaches the kernel-target
  // tool passes the checks the routes make, and a row that fails them is left out whole.
  if (auto st = ValidateTargetIQN(row.iqn); !st) {
    log->Error("host group {} skipped: {}", detail::Text(row.id), st.error());
    return;
  }
  // All initiators are checked before the first command, so one bad name cannot leave the group
  // half applied.
  for (const auto& a : row.acls) {
    if (auto st = ValidateHostInitiatorIQN(a.iqn); !st) {
      log->Error("host group {} skipped: initiator: {}", detail::Text(row.id), st.error());
      return;
    }
  }
  auto it = view.targets.find(row.iqn);
  if (it == view.targets.end()) {
    if (auto st = targetcli_.CreateTarget(ctx, row.iqn); !st) {
      log->Error("failed to create iSCSI target: {}", st.error());
      return;
    }
    if (auto st = SetTargetPerformanceParameters(ctx, row.iqn); !st) {
      log->Error("failed to set target performance parameters: {}", st.error());
      return;
    }
    // The new entry has no portals, LUNs or ACLs, so the removal steps find nothing and the
    // additions build the whole target.
    it = view.targets.emplace(row.iqn, ConfigfsTarget{.iqn = row.iqn}).first;
  }
  auto& t = it->second;
  const std::string& iqn = row.iqn;

  // What the rows do not describe goes.
  for (auto p = t.portals.begin(); p != t.portals.end();) {
    const bool known = std::any_of(row.portals.begin(), row.portals.end(), [&](const ISCSITargetPortal& r) {
      return r.ip_address == p->second.ip && r.port == p->second.port;
    });
    if (known) {
      ++p;
      continue;
    }
    if (auto st = targetcli_.DeletePortal(ctx, iqn, p->second.ip, p->second.port); !st) {
      log->Error("failed to remove portal {}:{} from target {}: {}", p->second.ip, p->second.port, iqn, st.error());
      // A portal that could not be deleted stays in the view, as it is still there in the kernel
      // target.
      ++p;
    } else {
      p = t.portals.erase(p);
    }
  }
  // A copy is walked because DropIndex() erases from `t.luns` during the loop.
  std::vector<std::pair<int, std::string>> indexes(t.luns.begin(), t.luns.end());
  for (const auto& [n, name] : indexes) {
    // Index and LUN must both match. If the rows want LUN A at index 3 and the kernel target has B
    // there, B is unmapped here and A is mapped further down.
    const bool known = std::any_of(row.luns.begin(), row.luns.end(), [&](const ISCSITargetLun& m) {
      return m.logical_index == n && detail::Text(m.lun_id) == name;
    });
    if (known) continue;
    if (auto st = targetcli_.UnmapLUN(ctx, iqn, n); !st) {
      log->Error("failed to remove LUN lun_{} ({}) from target {}: {}", n, name, iqn, st.error());
    }
    DropIndex(t, n);
  }
  for (auto a = t.acls.begin(); a != t.acls.end();) {
    const bool known = std::any_of(row.acls.begin(), row.acls.end(), [&](const ISCSITargetACL& r) { return r.iqn == a->first; });
    if (!known) {
      if (auto st = targetcli_.DeleteACL(ctx, iqn, a->first); !st) {
        log->Error("failed to remove ACL {} from target {}: {}", a->first, iqn, st.error());
        ++a;
      } else {
        a = t.acls.erase(a);
      }
      continue;
    }
    auto& maps = a->second.lun_mappings;
    for (auto m = maps.begin(); m != maps.end();) {
      // Mappings made here use the same number on both sides. One that shows target index 2 to the
      // initiator as 5 is removed, and the step below then adds 2 as 2.
      if (m->acl_mapped_lun == m->target_lun) {
        ++m;
        continue;
      }
      if (auto st = targetcli_.UnmapLUNFromACL(ctx, iqn, a->first, m->acl_mapped_lun); !st) {
        log->Error("failed to remove ACL-LUN mapping with mapped LUN index {} from target {}: {}", m->acl_mapped_lun, iqn,
                   st.error());
        ++m;
      } else {
        m = maps.erase(m);
      }
    }
    ++a;
  }

  // What the rows describe and the kernel target lacks is made.
  for (const auto& p : row.portals) {
    const bool present = std::any_of(t.portals.begin(), t.portals.end(), [&](const auto& kv) {
      return PortalKey(kv.second.ip, kv.second.port) == PortalKey(p.ip_address, p.port);
    });
    if (present) continue;
    if (auto st = targetcli_.CreatePortal(ctx, iqn, p.ip_address, p.port); !st) {
      log->Error("failed to create portal: {}", st.error());
    } else {
      t.portals[PortalKey(p.ip_address, p.port)] = ConfigfsPortal{.ip = p.ip_address, .port = p.port};
    }
  }
  for (const auto& a : row.acls) {
    if (t.acls.contains(a.iqn)) continue;
    if (auto st = targetcli_.CreateACL(ctx, iqn, a.iqn); !st) {
      log->Error("failed to create ACL: {}", st.error());
    } else {
      t.acls[a.iqn] = ConfigfsACL{.iqn = a.iqn};
    }
  }
  for (const auto& m : row.luns) {
    // Only new mappings are held back for an unusable LUN; the removal step above did not look at
    // `usable`.
    if (!usable.contains(m.lun_id)) continue;
    const std::string name = detail::Text(m.lun_id);
    const int n = m.logical_index;
    bool fresh = false;
    auto at = t.luns.find(n);
    // The removal step kept only pairs of index and LUN that the rows name. Another LUN at this
    // index therefore means that two rows of the group claim it, and the later one takes it over.
    if (at != t.luns.end() && at->second != name) {
      if (auto st = targetcli_.UnmapLUN(ctx, iqn, n); !st) {
        log->Error("failed to unmap LUN from target: {}", st.error());
        continue;
      }
      DropIndex(t, n);
      // DropIndex() erased the entry, so the old iterator must not be used again.
      at = t.luns.end();
    }
    if (at == t.luns.end()) {
      if (auto st = targetcli_.MapLUN(ctx, iqn, n, name); !st) {
        log->Error("failed to map LUN to target: {}", st.error());
        continue;
      }
      t.luns[n] = name;
      fresh = true;
    }
    for (const auto& a : row.acls) {
      auto acl = t.acls.find(a.iqn);
      // A new index cannot have ACL mappings yet, so every ACL of the row gets one without a look
      // at the view. For an index that was there before, ACLs missing from the view and those
      // already mapped are skipped.
      if (!fresh) {
        if (acl == t.acls.end()) continue;
        const bool mapped = std::any_of(acl->second.lun_mappings.begin(), acl->second.lun_mappings.end(),
                                        [n](const ConfigfsACLLUNMapping& x) { return x.target_lun == n; });
        if (mapped) continue;
      }
      if (auto st = targetcli_.MapLUNToACL(ctx, iqn, a.iqn, n, name); !st) {
        log->Error("failed to map LUN to ACL: {}", st.error());
      } else if (acl != t.acls.end()) {
        acl->second.lun_mappings.push_back({.acl_mapped_lun = n, .target_lun = n});
      }
    }
  }
  // This comes last, so a target that was off is switched on only after its portals, ACLs and LUNs
  // have been worked through.
  if (t.enable != row.enabled) {
    log->Info("update target {} enable state from {} to {}", iqn, t.enable, row.enabled);
    if (row.enabled) {
      if (auto st = targetcli_.EnableTarget(ctx, iqn); !st) log->Error("failed to enable target: {}", st.error());
    } else {
      if (auto st = targetcli_.DisableTarget(ctx, iqn); !st) log->Error("failed to disable target: {}", st.error());
    }
  }
}

// Runs the whole pass under the op lock: read the tables, read the kernel target, bring the LUNs
// in line, then the host groups, then save. The LUNs have to come first because their results
// decide what may be mapped. Failing to read either side ends the pass before anything is changed,
// while a failure on a single LUN or group is logged and the rest goes on.
void Service::SyncConfigFS(const pellix::Context& ctx) {
  const auto& log = deps_.logger;
  auto release = AcquireOpLockBlocking(ctx);
  if (!release) {
    log->Error("failed to acquire iscsi op lock for sync: {}", release.error());
    return;
  }
  detail::Unlock unlock{*release};
  log->Info("syncing db and configfs configurations");
  std::vector<ISCSITarget> targets;
  std::vector<ISCSILun> luns;
  {
    // The block gives the connection back before the slow kernel commands start and before
    // SetDefaultHostGroup() acquires one of its own.
    auto conn = deps_.db->Acquire(ctx);
    if (!conn) {
      log->Error("failed to get iSCSI targets from db: {}", conn.error());
      return;
    }
    auto got = tvorm::Find(*conn, ISCSITargetTable(), "");
    // The relations are loaded only if the targets were read, and both errors end up in one status
    // for the check below.
    pellix::Status rel = got ? LoadTargetRelations(*conn, *got) : pellix::Status(pellix::Fail(got.error()));
    if (!rel) {
      log->Error("failed to get iSCSI targets from db: {}", rel.error());
      return;
    }
    targets = std::move(*got);
    auto rows = tvorm::Find(*conn, ISCSILunTable(), "");
    if (!rows) {
      log->Error("failed to get iSCSI LUNs from db: {}", rows.error());
      return;
    }
    luns = std::move(*rows);
  }
  // Without this view nothing could be compared: with an empty one in its place, every object and
  // target would look missing and be created again.
  auto view = configfs_.GetAllTargets(ctx);
  if (!view) {
    log->Error("failed to get iSCSI targets from configfs: {}", view.error());
    return;
  }
  // The list is taken once, so all LUNs of a pass are judged by the same set of ready pools.
  const auto ids = deps_.pools->ProvisionedPoolIDs();
  const std::set<std::string> provisioned(ids.begin(), ids.end());
  log->Info("syncing LUNs...");
  std::set<Uuid> usable;
  for (const auto& row : luns) {
    if (SyncLUN(ctx, *view, row, provisioned)) usable.insert(row.id);
  }
  log->Info("syncing targets...");
  for (auto& row : targets) SyncHostGroup(ctx, *view, usable, row);
  // The configuration is saved even if single LUNs or groups failed, so that the changes which did
  // go through are kept.
  if (auto st = targetcli_.SaveConfig(ctx); !st) {
    log->Error("failed to execute targetcli save config: {}", st.error());
  } else {
    log->Info("db and configfs configurations synchronized successfully");
  }
}

// One id that cannot be read fails the whole call, so a caller never takes a partial set for the
// full list of pools.
pellix::Result<std::set<std::string>> Service::KnownPoolIDs() {
  PX_ASSIGN_OR_RETURN(auto rows, deps_.db->Query(Ctx(), "SELECT id FROM storage_pools"));
  std::set<std::string> out;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto id, row[0].String());
    out.insert(std::move(id));
  }
  return out;
}

// Finds the pool of a backing file by its path. What follows the pool's service directory must be
// .iSCSI/.lun/<folder>/lun with exactly four parts; any other path gives no pool, so files that
// are not LUN backstores are not mistaken for one.
std::optional<std::string> Service::LunBackstorePoolID(const std::string& backing_file) const {
  if (!deps_.split_service_path) return std::nullopt;
  auto split = deps_.split_service_path(backing_file);
  if (!split) return std::nullopt;
  // This view and the parts cut from it point into `split`, which has to outlive them.
  std::string_view rest = split->second;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Empty pieces are kept: a trailing slash after "lun" gives a fifth, empty part, and the path is
  // refused by the count below.
  for (std::size_t start = 0;;) {
    const auto slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[0] != ".iSCSI" || parts[1] != ".lun" || parts[3] != "lun") return std::nullopt;
  if (split->first.empty()) return std::nullopt;
  return split->first;
}

// Returns true once at least one mapping was removed, even if others failed; those are only
// logged. `targets` is not changed, so a caller that goes on using it still sees the old mappings.
bool Service::UnmapLUNFromAllTargets(const pellix::Context& ctx, const std::string& object_name,
                                     const std::map<std::string, ConfigfsTarget>& targets) {
  bool unmapped = false;
  for (const auto& [iqn, target] : targets) {
    for (const auto& [index, name] : target.luns) {
      // The loop does not stop at the first hit, so an object mapped at several indexes of a
      // target is unmapped from each.
      if (name != object_name) continue;
      if (auto st = targetcli_.UnmapLUN(ctx, iqn, index); !st) {
        deps_.logger->Error("failed to unmap LUN {} from target {}: {}", object_name, iqn, st.error());
      } else {
        unmapped = true;
      }
    }
  }
  return unmapped;
}

}  // namespace tavix::iscsi

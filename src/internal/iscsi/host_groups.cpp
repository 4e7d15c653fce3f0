// Host groups: creation, deletion and update, and the mapping of LUNs into a target and
// all its ACLs at one logical index per LUN.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {
namespace {

using detail::Ids;
using detail::Text;
using pellix::Fail;
using pellix::Ok;
namespace db = pellix::database;

// Highest index GetNextLogicalIndex hands out; its search starts at 1, so a target has room for
// 255 mapped LUNs through that path.
constexpr int kMaxLogicalIndex = 255;

// The ACLs a mapping goes into: the working copy's when the caller keeps one (an undo list
// and at least one ACL), else the target's rows.
pellix::Result<std::vector<ISCSITargetACL>> ACLsToMap(db::Querier& q, const ISCSITarget& target, RollbackManager* rb) {
  if (rb != nullptr && !target.acls.empty()) return target.acls;
  auto got = tvorm::Find(q, ISCSITargetACLTable(), "WHERE target_id = $1 ORDER BY iqn, id", target.id);
  if (!got) return Fail(pellix::Wrapf(got.error(), "db get target ACLs"));
  return std::move(*got);
}

// The column name is spliced into the SQL text while the value is bound as a parameter, so column
// must be a fixed name from the code, as "name" and "iqn" are here, and never caller input.
pellix::Result<std::int64_t> CountWhere(db::Querier& q, std::string_view column, const std::string& value) {
  PX_ASSIGN_OR_RETURN(auto n, tvorm::Pluck<std::int64_t>(
                                  q, fmt::format("SELECT count(*) FROM iscsi_targets WHERE {} = $1", column), value));
  return n.empty() ? 0 : n.front();
}

}  // namespace

// Picks the lowest free index, so gaps left by unmapped LUNs are reused: with 1, 2 and 4 taken it
// returns 3. It reserves nothing. The caller has to insert the row through the same querier before
// asking again, or it gets the same index twice.
pellix::Result<int> Service::GetNextLogicalIndex(db::Querier& q, const Uuid& target_id) {
  auto used = tvorm::Pluck<std::int32_t>(
      q, "SELECT logical_index FROM iscsi_target_luns WHERE target_id = $1 ORDER BY logical_index", target_id);
  if (!used) return Fail(pellix::Wrapf(used.error(), "db get used logical indexes failed"));
  const std::set<int> taken(used->begin(), used->end());
  for (int i = 1; i <= kMaxLogicalIndex; ++i) {
    if (!taken.contains(i)) return i;
  }
  return Fail(pellix::Errorf("all logical indexes (1-255) are in use for target {}", Text(target_id)));
}

// Resolves each interface name to its current address and settles the port, editing the vector in
// place. It stops at the first bad entry, so on failure the earlier entries are already filled in
// and the vector should not be used further.
pellix::Status Service::FillInterfaceIP(std::vector<NetworkInterface>& interfaces) {
  const auto by_name = NetIfaceIPMap();
  for (auto& n : interfaces) {
    auto it = by_name.find(n.interface_name);
    if (it == by_name.end()) {
      return Fail(pellix::Error(kErrInvalidOptions,
                                fmt::format("invalid options: network interface {} not found", n.interface_name)));
    }
    n.ip = it->second.address;
    if (n.port < 0 || n.port > 65535) {
      return Fail(pellix::Error(kErrInvalidOptions, fmt::format("invalid options: invalid port {}", n.port)));
    }
    // Zero means the caller chose no port; 3260 is the standard iSCSI port. The range check above
    // lets 0 through for this reason.
    if (n.port == 0) n.port = 3260;
  }
  return Ok();
}

// Applies the attributes first, then the session parameters, and stops at the first failure.
// Nothing is undone here: a caller that wants the target gone after a failure needs its own undo
// step in place beforehand, as CreateHostGroup has.
pellix::Status Service::SetTargetPerformanceParameters(const pellix::Context& ctx, const std::string& iqn) {
  deps_.logger->Info("setting target performance parameters for target: {}", iqn);
  if (auto st = targetcli_.SetTargetAttributes(ctx, iqn, {{"default_cmdsn_depth", "128"}}); !st) {
    return Fail(pellix::Wrapf(st.error(), "failed to set target attributes"));
  }
  if (auto st = targetcli_.SetTargetParameters(ctx, iqn,
                                               {{"FirstBurstLength", "262144"},
                                                {"InitialR2T", "No"},
                                                {"MaxOutstandingR2T", "32"},
                                                {"MaxRecvDataSegmentLength", "262144"}});
      !st) {
    return Fail(pellix::Wrapf(st.error(), "failed to set target parameters"));
  }
  deps_.logger->Info("target performance parameters set successfully for target: {}", iqn);
  return Ok();
}

// Pure conversion from a loaded target; portals, ACLs and LUNs must already be in t, since nothing
// is fetched here. Portals store only an address, so the interface name is looked up in reverse
// through by_ip.
HostGroup Service::BuildHostGroup(const ISCSITarget& t, const std::map<std::string, utils::NetworkInterface>& by_ip) {
  HostGroup hg;
  hg.id = t.id;
  hg.name = t.name;
  hg.target_iqn = t.iqn;
  hg.enabled = t.enabled;
  hg.created_at = t.created_at;
  hg.updated_at = t.updated_at;
  for (const auto& p : t.portals) {
    auto it = by_ip.find(p.ip_address);
    // An address that no interface holds any more keeps its portal in the result, with an empty
    // name, instead of dropping it.
    hg.interfaces.push_back({it == by_ip.end() ? "" : it->second.interface_name, p.ip_address, p.port, false});
  }
  for (const auto& a : t.acls) hg.initiators.push_back({a.iqn, a.os_type});
  for (const auto& l : t.luns) hg.lun_ids.push_back(l.lun_id);
  return hg;
}

// Maps each LUN to the target, records the row, then maps it to every ACL under the same index.
// The undo steps hold target by reference, so target must outlive rb and keep its iqn. With a null
// rb no undo is recorded. The first failure returns at once, leaving earlier LUNs mapped until the
// caller undoes them.
pellix::Status Service::MapLUNsToTarget(const pellix::Context& ctx, db::Querier& q, ISCSITarget& target,
                                        RollbackManager* rb, const std::vector<Uuid>& lun_ids) {
  deps_.logger->Info("mapping LUNs to all ACLs, target: {}, LUNs: {}", target.iqn, Ids(lun_ids));
  if (lun_ids.empty()) return Ok();
  PX_ASSIGN_OR_RETURN(auto acls, ACLsToMap(q, target, rb));
  for (const auto& id : lun_ids) {
    // Asked afresh on each pass: the row inserted below is what marks the index as taken. With 1
    // and 3 in use, two new LUNs get 2 and then 4.
    auto idx = GetNextLogicalIndex(q, target.id);
    if (!idx) return Fail(pellix::Wrapf(idx.error(), "failed to get next logical index for target {}", Text(target.id)));
    if (auto st = targetcli_.MapLUN(ctx, target.iqn, *idx, Text(id)); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to target failed"));
    }
    // Registered straight after the target mapping succeeds, so that a failed insert or ACL
    // mapping below already has its undo on the list. The index is copied because idx lives for
    // one pass only.
    if (rb != nullptr) {
      rb->AddStep("rollback map iSCSI LUN to target", [this, &target, i = *idx](const pellix::Context& c) {
        return targetcli_.UnmapLUN(c, target.iqn, i);
      });
    }
    ISCSITargetLun row;
    row.target_id = target.id;
    row.lun_id = id;
    row.logical_index = *idx;
    if (auto st = tvorm::Insert(q, ISCSITargetLunTable(), row); !st) {
      return Fail(pellix::Wrapf(st.error(), "failed to create target-LUN mapping"));
    }
    for (const auto& acl : acls) {
      if (auto st = targetcli_.MapLUNToACL(ctx, target.iqn, acl.iqn, *idx, Text(id)); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli map LUN: {} to ACL: {} with logical index: {} failed", Text(id),
                                  Text(acl.id), *idx));
      }
    }
  }
  return Ok();
}

// Removes the LUNs from the target and deletes their rows, using the index stored in each row, not
// one worked out again. An id with no mapping is skipped without an error. As in MapLUNsToTarget,
// target must outlive rb; target.luns itself is left unchanged.
pellix::Status Service::UnmapLUNsFromTarget(const pellix::Context& ctx, db::Querier& q, ISCSITarget& target,
                                            RollbackManager* rb, const std::vector<Uuid>& lun_ids) {
  deps_.logger->Info("unmapping LUNs from all ACLs, target: {}, LUNs: {}", target.iqn, Ids(lun_ids));
  if (lun_ids.empty()) return Ok();
  // Rows come from the working copy first, and only ids not found there are queried. If
  // target.luns holds A and the request is A and C, A is taken from memory and C alone goes to the
  // database.
  std::vector<ISCSITargetLun> rows;
  std::vector<Uuid> missing;
  for (const auto& id : lun_ids) {
    bool found = false;
    for (const auto& r : target.luns) {
      if (r.lun_id == id) {
        rows.push_back(r);
        found = true;
      }
    }
    if (!found) missing.push_back(id);
  }
  if (!missing.empty()) {
    auto got = tvorm::Find(q, ISCSITargetLunTable(), "WHERE target_id = $1 AND lun_id = ANY($2)", target.id, missing);
    if (!got) return Fail(pellix::Wrapf(got.error(), "db get target-LUN mapping"));
    rows.insert(rows.end(), got->begin(), got->end());
  }
  // Needed only by the undo step, which has to know which ACLs to map again.
  PX_ASSIGN_OR_RETURN(auto acls, ACLsToMap(q, target, rb));
  for (const auto& r : rows) {
    if (auto st = targetcli_.UnmapLUN(ctx, target.iqn, r.logical_index); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli unmap LUN: {} from target: {} failed", Text(r.lun_id),
                                Text(target.id)));
    }
    if (rb != nullptr) {
      // The row and the ACL list are copied, because by the time the undo runs the row is deleted
      // and these locals are gone. Reusing r.logical_index puts the LUN back at the index it had
      // before.
      rb->AddStep("rollback unmap iSCSI LUN from target", [this, &target, r, acls](const pellix::Context& c) -> pellix::Status {
        // The target mapping has to come back before the ACL mappings that refer to it, so a
        // failure here ends the step.
        PX_TRY(targetcli_.MapLUN(c, target.iqn, r.logical_index, Text(r.lun_id)));
        // ACL failures are collected, not returned at once, so one failing ACL does not keep the
        // others from being restored.
        std::vector<pellix::Error> errs;
        for (const auto& acl : acls) {
          if (auto st = targetcli_.MapLUNToACL(c, target.iqn, acl.iqn, r.logical_index, Text(r.lun_id)); !st) {
            errs.push_back(st.error());
          }
        }
        if (!errs.empty()) return Fail(pellix::Join(errs));
        return Ok();
      });
    }
    if (auto n = tvorm::Delete(q, ISCSITargetLunTable(), r); !n) {
      return Fail(pellix::Wrapf(n.error(), "failed to delete target-LUN mapping"));
    }
  }
  return Ok();
}

// Input is checked and interfaces are resolved before RunChange, so bad options fail before any
// target or row exists. Inside the body, each targetcli change comes before its matching row, and
// result is filled only at the end, once everything including the saved configuration has
// succeeded.
pellix::Result<HostGroup> Service::CreateHostGroup(const pellix::Context& ctx, CreateHostGroupOptions opts) {
  deps_.logger->Info("creating host group: {}", opts.name);
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockTry(ctx));
  // Holds the operation lock until this function returns, on error paths too.
  detail::Unlock unlock{release};
  if (auto st = opts.Validate(); !st) return Fail(InvalidOptions(st.error()));
  opts.Normalize();
  PX_TRY(FillInterfaceIP(opts.interfaces));

  HostGroup result;
  auto body = [&](db::Tx& tx, RollbackManager& rb) -> pellix::Status {
    auto names = CountWhere(tx, "name", opts.name);
    if (!names) return Fail(pellix::Wrapf(names.error(), "failed to check host group name uniqueness"));
    if (*names > 0) {
      return Fail(pellix::Error(kErrNameAlreadyExists, fmt::format("host group name already exists: {}", opts.name)));
    }
    // A taken IQN gives the same error code as a taken name, so callers can tell the two apart
    // only by the message.
    auto iqns = CountWhere(tx, "iqn", opts.target_iqn);
    if (!iqns) return Fail(pellix::Wrapf(iqns.error(), "failed to check target IQN uniqueness"));
    if (*iqns > 0) {
      return Fail(
          pellix::Error(kErrNameAlreadyExists, fmt::format("target IQN name already exists: {}", opts.target_iqn)));
    }
    const std::string iqn = opts.target_iqn;
    if (auto st = targetcli_.CreateTarget(ctx, iqn); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI target failed"));
    }
    // Added before any further setup, so each later failure finds it on the list. One step is
    // enough for the portals, ACLs and LUN mappings below, since they all belong to this target.
    // The IQN is captured by value because the local ends with the body.
    rb.AddStep("rollback create iSCSI target", [this, iqn](const pellix::Context& c) { return targetcli_.DeleteTarget(c, iqn); });
    if (auto st = SetTargetPerformanceParameters(ctx, iqn); !st) {
      return Fail(pellix::Wrapf(st.error(), "failed to set target performance parameters"));
    }
    ISCSITarget row;
    row.name = opts.name;
    row.iqn = iqn;
    // Starts disabled and is saved again below, once the real state has been set. The insert has
    // to come this early because portal, ACL and LUN rows all refer to row.id.
    row.enabled = false;
    if (auto st = tvorm::Insert(tx, ISCSITargetTable(), row); !st) {
      return Fail(pellix::Wrapf(st.error(), "db create iSCSI target failed"));
    }
    for (const auto& n : opts.interfaces) {
      if (auto st = targetcli_.CreatePortal(ctx, iqn, n.ip, n.port); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI portal failed"));
      }
      PX_TRY(detail::InsertPortalRow(tx, row.id, n.ip, n.port));
    }
    for (const auto& i : opts.initiators) {
      if (auto st = targetcli_.CreateACL(ctx, iqn, i.iqn); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI ACL failed"));
      }
      PX_TRY(detail::InsertACLRow(tx, row.id, i));
    }
    // A new target has no indexes in use, so counting from 1 replaces the GetNextLogicalIndex
    // query. Two LUNs and three initiators give indexes 1 and 2 and six ACL mappings, each LUN
    // keeping one index for all initiators.
    int k = 0;
    for (const auto& id : opts.lun_ids) {
      ++k;
      if (auto st = targetcli_.MapLUN(ctx, iqn, k, Text(id)); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to target failed"));
      }
      ISCSITargetLun l;
      l.target_id = row.id;
      l.lun_id = id;
      l.logical_index = k;
      if (auto st = tvorm::Insert(tx, ISCSITargetLunTable(), l); !st) {
        return Fail(pellix::Wrapf(st.error(), "db create iSCSI target LUN failed"));
      }
      for (const auto& i : opts.initiators) {
        if (auto st = targetcli_.MapLUNToACL(ctx, iqn, i.iqn, k, Text(id)); !st) {
          return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to ACL failed"));
        }
      }
    }
    // Done last so that initiators do not meet a half-built target. The disabled case is set
    // explicitly too, without relying on the state a new target starts in.
    if (opts.enabled) {
      if (auto st = targetcli_.EnableTarget(ctx, iqn); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli enable iSCSI target failed"));
      }
    } else if (auto st = targetcli_.DisableTarget(ctx, iqn); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli disable iSCSI target failed"));
    }
    row.enabled = opts.enabled;
    if (auto n = tvorm::Save(tx, ISCSITargetTable(), row); !n) {
      return Fail(pellix::Wrapf(n.error(), "db save iSCSI target failed"));
    }
    if (auto st = targetcli_.SaveConfig(ctx); !st) return Fail(pellix::Wrapf(st.error(), "targetcli save config failed"));
    result.id = row.id;
    result.name = row.name;
    result.created_at = row.created_at;
    result.updated_at = row.updated_at;
    result.enabled = row.enabled;
    result.target_iqn = iqn;
    result.interfaces = opts.interfaces;
    result.initiators = opts.initiators;
    result.lun_ids = opts.lun_ids;
    auto user = opts.performed_by_user;
    // Both event tasks take copies of user and result, so they do not depend on locals of this
    // call.
    Background("host group created event", [this, user, result](const pellix::Context&) {
      events_->HostGroupCreated(user, result);
    });
    Background("LUN mapped events", [this, user, result](const pellix::Context& c) {
      for (const auto& id : result.lun_ids) {
        auto lun = GetLUN(c, id);
        if (!lun) {
          deps_.logger->Warn("failed to get LUN {} for mapped event: {}", Text(id), lun.error());
          // A LUN that cannot be loaded loses only its own event; the rest are still sent.
          continue;
        }
        events_->LunMappedToHostGroup(user, *lun, result);
      }
    });
    return Ok();
  };
  PX_TRY(RunChange(
      ctx, body,
      [&](const pellix::Error& e) { detail::LogFailed(*deps_.logger, e, "create host group: {} failed: {}", opts.name, e); },
      [&] { deps_.logger->Info("create host group: {} success with ID {}", opts.name, Text(result.id)); }));
  return result;
}

// Deletes the target first, then its row, then saves the configuration, stopping at the first
// failure. No undo list is used here, unlike in CreateHostGroup. The deleted event is queued only
// if RunDeletion succeeds.
pellix::Status Service::DeleteHostGroup(const pellix::Context& ctx, const DeleteHostGroupOptions& opts) {
  // Declared outside work because the event below still needs the id and name after the row is
  // deleted.
  ISCSITarget row;
  auto work = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(row, detail::RowByID(conn, ISCSITargetTable(), opts.host_group_id, kErrHostGroupNotFound,
                                             "iSCSI target"));
    if (auto st = targetcli_.DeleteTarget(ctx, row.iqn); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli delete target failed"));
    }
    if (auto n = tvorm::Delete(conn, ISCSITargetTable(), row); !n) {
      return Fail(pellix::Wrapf(n.error(), "db delete iSCSI target failed"));
    }
    if (auto st = targetcli_.SaveConfig(ctx); !st) return Fail(pellix::Wrapf(st.error(), "targetcli save config failed"));
    return Ok();
  };
  PX_TRY(RunDeletion(ctx, "host group", Text(opts.host_group_id), work));
  // Carries only id and name; listeners get default values in the other fields.
  HostGroup gone;
  gone.id = row.id;
  gone.name = row.name;
  Background("host group deleted event", [this, user = opts.performed_by_user, gone](const pellix::Context&) {
    events_->HostGroupDeleted(user, gone);
  });
  return Ok();
}

}  // namespace tavix::iscsi

// Host group update: one group of changes per call (name, IQN and LUN list; interfaces;
// initiators; or the enabled flag), each kernel change with its undo step.
#include <algorithm>
#include <functional>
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

// Highest logical index TargetIQN hands out; the search starts at 1, so one target can hold 255
// LUNs there.
constexpr int kMaxLogicalIndex = 255;

// Two portals count as the same when address and port agree; the interface name plays no part in
// the comparison.
std::string PortalKey(const std::string& ip, int port) { return fmt::format("{}:{}", ip, port); }

std::string Portals(const std::vector<ISCSITargetPortal>& ps) {
  std::vector<std::string> t;
  for (const auto& p : ps) t.push_back(PortalKey(p.ip_address, p.port));
  return fmt::format("[{}]", fmt::join(t, " "));
}
// Text for the log. HostGroupUpdate has a member function with this name that hides it, so calls
// from there are written iscsi::Interfaces; the same holds for Initiators.
std::string Interfaces(const std::vector<NetworkInterface>& ns) {
  std::vector<std::string> t;
  for (const auto& n : ns) t.push_back(fmt::format("{{InterfaceName:{} IP:{} Port:{}}}", n.interface_name, n.ip, n.port));
  return fmt::format("[{}]", fmt::join(t, " "));
}
std::string Initiators(const std::vector<HostInitiator>& is) {
  std::vector<std::string> t;
  for (const auto& i : is) t.push_back(fmt::format("{{IQN:{} OSType:{}}}", i.iqn, i.os_type));
  return fmt::format("[{}]", fmt::join(t, " "));
}
std::vector<Uuid> LunIdsOf(const ISCSITarget& t) {
  std::vector<Uuid> out;
  for (const auto& l : t.luns) out.push_back(l.lun_id);
  return out;
}

// Asks for all ids in one query and returns those that have a row. An unknown id is no error here:
// it is missing from the set, and the caller decides what that means.
pellix::Result<std::set<Uuid>> ExistingLUNs(db::Querier& q, const std::vector<Uuid>& ids) {
  PX_ASSIGN_OR_RETURN(auto found, tvorm::Pluck<Uuid>(q, "SELECT id FROM iscsi_luns WHERE id = ANY($1)", ids));
  return std::set<Uuid>(found.begin(), found.end());
}

}  // namespace

// Applies the parts of an update to one host group. Each part changes the kernel target through
// cli_, registers an undo step once the kernel call has succeeded, writes the rows in the
// transaction, and then brings t_ up to date so that the next part and the final answer see the
// new state.
class HostGroupUpdate {
 public:
  // Everything is held by reference. The undo steps capture the addresses of the caller's
  // ISCSITarget and of the CLI manager, not this object, so they stay usable after it is gone; the
  // ISCSITarget must live until a rollback has finished.
  HostGroupUpdate(Service& s, const pellix::Context& ctx, db::Tx& tx, RollbackManager& rb, ISCSITarget& copy)
      : s_(s), ctx_(ctx), tx_(tx), rb_(rb), t_(copy), cli_(s.TargetCLI()) {}

  // Takes the list by value because the addresses are filled in on it. Portals found on both sides
  // are left untouched, so an unchanged portal is not interrupted.
  pellix::Status Interfaces(std::vector<NetworkInterface> next) {
    // Must come first: the keys below are built from the address, which the request's entries get
    // here.
    PX_TRY(s_.FillInterfaceIP(next));
    s_.Log()->Info("updating host group interfaces from {} to {}", Portals(t_.portals), iscsi::Interfaces(next));
    std::set<std::string> wanted;
    for (const auto& n : next) wanted.insert(PortalKey(n.ip, n.port));
    std::set<std::string> current;
    for (const auto& p : t_.portals) current.insert(PortalKey(p.ip_address, p.port));
    for (const auto& p : t_.portals) {
      if (wanted.contains(PortalKey(p.ip_address, p.port))) continue;
      if (auto st = cli_.DeletePortal(ctx_, t_.iqn, p.ip_address, p.port); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli delete iSCSI portal failed"));
      }
      // Address and port are copied into the step because p is an element of t_.portals, which is
      // replaced at the end of this method.
      rb_.AddStep("rollback delete iSCSI portal", [t = &t_, cli = &cli_, ip = p.ip_address, port = p.port](const pellix::Context& c) {
        return cli->CreatePortal(c, t->iqn, ip, port);
      });
      if (auto n = tvorm::Delete(tx_, ISCSITargetPortalTable(), p); !n) {
        return Fail(pellix::Wrapf(n.error(), "db delete iSCSI target portal failed"));
      }
    }
    std::set<std::string> added;
    for (const auto& n : next) {
      const auto key = PortalKey(n.ip, n.port);
      // Skips portals that exist already and repeats within the request: the second entry with the
      // same address and port fails the insert into added, so the portal is created once.
      if (current.contains(key) || !added.insert(key).second) continue;
      if (auto st = cli_.CreatePortal(ctx_, t_.iqn, n.ip, n.port); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI portal failed"));
      }
      rb_.AddStep("rollback create iSCSI portal", [t = &t_, cli = &cli_, ip = n.ip, port = n.port](const pellix::Context& c) {
        return cli->DeletePortal(c, t->iqn, ip, port);
      });
      PX_TRY(detail::InsertPortalRow(tx_, t_.id, n.ip, n.port));
    }
    // Read back so that t_.portals also has the rows just inserted, in address order.
    auto got = tvorm::Find(tx_, ISCSITargetPortalTable(), "WHERE target_id = $1 ORDER BY ip_address", t_.id);
    if (!got) return Fail(pellix::Wrapf(got.error(), "db get iSCSI target portals failed"));
    t_.portals = std::move(*got);
    return Ok();
  }

  // Sorts the request by IQN into new initiators, changed OS types and, by absence, removed ones.
  // With a (linux) and b present and a (windows) and c requested, a gets a new OS type, b is
  // deleted and c is added.
  pellix::Status Initiators(const std::vector<HostInitiator>& next) {
    s_.Log()->Info("updating host group initiators from {} to {}", InitiatorsOf(), iscsi::Initiators(next));
    std::vector<HostInitiator> add;
    std::vector<HostInitiator> os_changes;
    std::set<std::string> wanted;
    for (const auto& i : next) {
      wanted.insert(i.iqn);
      auto cur = std::ranges::find(t_.acls, i.iqn, &ISCSITargetACL::iqn);
      if (cur == t_.acls.end()) {
        add.push_back(i);
      } else if (cur->os_type != i.os_type) {
        os_changes.push_back(i);
      }
    }
    for (const auto& a : t_.acls) {
      if (wanted.contains(a.iqn)) continue;
      if (auto st = cli_.DeleteACL(ctx_, t_.iqn, a.iqn); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli delete iSCSI ACL failed"));
      }
      // Deleting an ACL takes its LUN mappings with it, so the undo creates the ACL and then maps
      // each LUN of the group again under its logical index. A failed mapping does not stop the
      // others; the errors are joined and returned at the end.
      rb_.AddStep("rollback delete iSCSI ACL", [t = &t_, cli = &cli_, initiator = a.iqn](const pellix::Context& c) -> pellix::Status {
        PX_TRY(cli->CreateACL(c, t->iqn, initiator));
        std::vector<pellix::Error> errs;
        for (const auto& l : t->luns) {
          if (auto st = cli->MapLUNToACL(c, t->iqn, initiator, l.logical_index, Text(l.lun_id)); !st) {
            errs.push_back(st.error());
          }
        }
        if (!errs.empty()) return Fail(pellix::Join(errs));
        return Ok();
      });
      if (auto n = tvorm::Exec(tx_, "DELETE FROM iscsi_target_acls WHERE target_id = $1 AND iqn = $2", t_.id, a.iqn); !n) {
        return Fail(pellix::Wrapf(n.error(), "db delete iSCSI target ACL failed"));
      }
    }
    for (const auto& i : add) {
      if (auto st = cli_.CreateACL(ctx_, t_.iqn, i.iqn); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI ACL failed"));
      }
      // Registered before the LUNs are mapped, so a failure in the loop below still removes the
      // ACL. The mappings have no undo steps of their own.
      rb_.AddStep("rollback create iSCSI ACL", [t = &t_, cli = &cli_, initiator = i.iqn](const pellix::Context& c) {
        return cli->DeleteACL(c, t->iqn, initiator);
      });
      // A new ACL gets each LUN of the group under the index it already has on the target, so all
      // initiators see the same numbering.
      for (const auto& l : t_.luns) {
        if (auto st = cli_.MapLUNToACL(ctx_, t_.iqn, i.iqn, l.logical_index, Text(l.lun_id)); !st) {
          return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to ACL failed"));
        }
      }
      PX_TRY(detail::InsertACLRow(tx_, t_.id, i));
    }
    // The OS type is stored in the row alone, so no kernel call and no undo step are needed; the
    // transaction covers it.
    for (const auto& i : os_changes) {
      if (auto n = tvorm::Exec(tx_, "UPDATE iscsi_target_acls SET os_type = $1, updated_at = now() WHERE target_id = $2 AND iqn = $3",
                               i.os_type, t_.id, i.iqn);
          !n) {
        return Fail(pellix::Wrapf(n.error(), "db update iSCSI target ACL failed"));
      }
    }
    auto got = tvorm::Find(tx_, ISCSITargetACLTable(), "WHERE target_id = $1 ORDER BY iqn, id", t_.id);
    if (!got) return Fail(pellix::Wrapf(got.error(), "db get iSCSI target ACLs failed"));
    t_.acls = std::move(*got);
    return Ok();
  }

  // The caller calls this just when the flag really changes. That matters for the undo, which sets
  // the opposite state without looking at the earlier one.
  pellix::Status Enabled(bool enable) {
    s_.Log()->Info("updating host group enable from {} to {}", t_.enabled, enable);
    if (enable) {
      if (auto st = cli_.EnableTarget(ctx_, t_.iqn); !st) return Fail(pellix::Wrapf(st.error(), "enable target failed"));
      rb_.AddStep("rollback enable iSCSI target", [t = &t_, cli = &cli_](const pellix::Context& c) -> pellix::Status {
        if (auto st = cli->DisableTarget(c, t->iqn); !st) return Fail(pellix::Wrapf(st.error(), "disable target failed"));
        return Ok();
      });
    } else {
      if (auto st = cli_.DisableTarget(ctx_, t_.iqn); !st) return Fail(pellix::Wrapf(st.error(), "disable target failed"));
      rb_.AddStep("rollback disable iSCSI target", [t = &t_, cli = &cli_](const pellix::Context& c) -> pellix::Status {
        if (auto st = cli->EnableTarget(c, t->iqn); !st) return Fail(pellix::Wrapf(st.error(), "enable target failed"));
        return Ok();
      });
    }
    if (auto n = tvorm::Exec(tx_, "UPDATE iscsi_targets SET enabled = $1, updated_at = now() WHERE id = $2", enable, t_.id);
        !n) {
      return Fail(pellix::Wrapf(n.error(), "db update iSCSI target enable failed"));
    }
    // Set after both the kernel and the row have changed. TargetIQN reads it later to decide the
    // state of the new target.
    t_.enabled = enable;
    return Ok();
  }

  pellix::Status Name(const std::string& name) {
    s_.Log()->Info("updating host group name from {} to {}", t_.name, name);
    if (auto n = tvorm::Exec(tx_, "UPDATE iscsi_targets SET name = $1, updated_at = now() WHERE id = $2", name, t_.id); !n) {
      // Uniqueness is left to the database constraint, so two equal names cannot slip in between a
      // check and the write. The violation is turned into the conflict error callers recognise;
      // other failures keep their cause.
      if (tvorm::IsUniqueViolation(n.error())) {
        return Fail(pellix::Error(kErrNameAlreadyExists, fmt::format("host group name already exists: {}", name)));
      }
      return Fail(pellix::Wrapf(n.error(), "failed to update host group name"));
    }
    t_.name = name;
    return Ok();
  }

  // Brings the mappings to the requested list while the IQN stays. With A and B mapped and B, C, C
  // requested, C is added once, A is removed and B is not touched. An empty list removes all
  // mappings.
  pellix::Status LUNsOnly(const std::vector<Uuid>& next) {
    s_.Log()->Info("updating host group LUNs from {} to {}", Ids(LunIdsOf(t_)), Ids(next));
    std::vector<Uuid> add;
    std::set<Uuid> seen;
    for (const auto& id : next) {
      if (!seen.insert(id).second) continue;
      if (std::ranges::find(t_.luns, id, &ISCSITargetLun::lun_id) == t_.luns.end()) add.push_back(id);
    }
    std::vector<Uuid> remove;
    for (const auto& l : t_.luns) {
      if (!seen.contains(l.lun_id)) remove.push_back(l.lun_id);
    }
    // Only the ids to add are checked, before the kernel is touched, so an unknown id is refused
    // with nothing to undo in this step.
    if (!add.empty()) PX_TRY(CheckKnown(add));
    if (add.empty() && remove.empty()) return Ok();
    if (auto st = s_.MapLUNsToTarget(ctx_, tx_, t_, &rb_, add); !st) {
      return Fail(pellix::Wrapf(st.error(), "failed to map LUNs to target"));
    }
    if (auto st = s_.UnmapLUNsFromTarget(ctx_, tx_, t_, &rb_, remove); !st) {
      return Fail(pellix::Wrapf(st.error(), "failed to unmap LUNs from target"));
    }
    return ReloadLUNs();
  }

  // A change of IQN is done by building a second target under the new name and copying portals,
  // ACLs and LUNs to it, while the old one is disabled but kept. Without a LUN list the present
  // mappings are carried over; an empty list carries over none.
  pellix::Status TargetIQN(const std::string& next, const std::optional<std::vector<Uuid>>& luns) {
    // Copied before t_.iqn is overwritten below; the undo step and replaced_target_ need the old
    // name.
    const std::string old = t_.iqn;
    s_.Log()->Info("updating host group LUNs from {} to {}", Ids(LunIdsOf(t_)), luns ? Ids(*luns) : Ids(LunIdsOf(t_)));
    // Checked before any kernel change, so a name in use is answered as a conflict and the old
    // target keeps running.
    auto n = tvorm::Pluck<std::int64_t>(tx_, "SELECT count(*) FROM iscsi_targets WHERE iqn = $1", next);
    if (!n) return Fail(pellix::Wrapf(n.error(), "failed to check target IQN uniqueness"));
    if (!n->empty() && n->front() > 0) {
      return Fail(pellix::Error(kErrNameAlreadyExists, fmt::format("target IQN name already exists: {}", next)));
    }
    // A target that is already disabled needs neither the call nor an undo step, which would
    // otherwise enable it on rollback.
    if (t_.enabled) {
      if (auto st = cli_.DisableTarget(ctx_, old); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli disable old iSCSI target {} failed", old));
      }
      rb_.AddStep("rollback disable iSCSI target for old target",
                  [t = &t_, cli = &cli_, old](const pellix::Context& c) { return cli->EnableTarget(c, old); });
    }
    if (auto st = cli_.CreateTarget(ctx_, next); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI target failed"));
    }
    // This step undoes everything built under the new name. The portals, ACLs and mappings created
    // below register no steps of their own, because they go with the target.
    rb_.AddStep("rollback create iSCSI target", [t = &t_, cli = &cli_, next](const pellix::Context& c) { return cli->DeleteTarget(c, next); });
    if (auto st = s_.SetTargetPerformanceParameters(ctx_, next); !st) {
      return Fail(pellix::Wrapf(st.error(), "failed to set target performance parameters"));
    }
    if (auto r = tvorm::Exec(tx_, "UPDATE iscsi_targets SET iqn = $1, updated_at = now() WHERE id = $2", next, t_.id); !r) {
      return Fail(pellix::Wrapf(r.error(), "db failed to update target IQN"));
    }
    t_.iqn = next;
    std::vector<ISCSITargetLun> rows = t_.luns;
    if (luns) {
      std::vector<ISCSITargetLun> kept;
      std::vector<ISCSITargetLun> dropped;
      std::vector<Uuid> fresh;
      std::set<Uuid> seen;
      std::set<int> taken;
      for (const auto& id : *luns) {
        if (!seen.insert(id).second) continue;
        auto cur = std::ranges::find(t_.luns, id, &ISCSITargetLun::lun_id);
        // A LUN that stays keeps its row and so its logical index, which is marked as taken for
        // the new ones.
        if (cur != t_.luns.end()) {
          kept.push_back(*cur);
          taken.insert(cur->logical_index);
        } else {
          fresh.push_back(id);
        }
      }
      for (const auto& l : t_.luns) {
        if (!seen.contains(l.lun_id)) dropped.push_back(l);
      }
      // Unknown ids are refused before any mapping row is deleted. LUNs already mapped are not
      // looked up again.
      if (!fresh.empty()) {
        auto known = ExistingLUNs(tx_, fresh);
        if (!known) return Fail(pellix::Wrapf(known.error(), "db failed to get LUNs"));
        std::vector<Uuid> missing;
        for (const auto& id : fresh) {
          if (!known->contains(id)) missing.push_back(id);
        }
        if (!missing.empty()) return Fail(pellix::Error(kErrUnknownLUNIDs, fmt::format("unknown LUN ids: {}", Ids(missing))));
      }
      for (const auto& d : dropped) {
        if (auto r = tvorm::Delete(tx_, ISCSITargetLunTable(), d); !r) {
          return Fail(pellix::Wrapf(r.error(), "db failed to delete target-LUN mappings"));
        }
      }
      rows = kept;
      // New LUNs get the lowest free indexes. With 1 and 3 kept, three new LUNs get 2, 4 and 5.
      // Indexes of dropped LUNs are not in taken and can be used again.
      int next_index = 1;
      for (const auto& id : fresh) {
        while (taken.contains(next_index)) ++next_index;
        // The search has run past 255, so no index is left; the error makes the whole change roll
        // back.
        if (next_index > kMaxLogicalIndex) {
          return Fail(pellix::Errorf("all logical indexes (1-{}) are in use for target {}", kMaxLogicalIndex, Text(t_.id)));
        }
        ISCSITargetLun row;
        row.target_id = t_.id;
        row.lun_id = id;
        row.logical_index = next_index;
        taken.insert(next_index);
        if (auto st = tvorm::Insert(tx_, ISCSITargetLunTable(), row); !st) {
          return Fail(pellix::Wrapf(st.error(), "db failed to create target-LUN mappings"));
        }
        rows.push_back(row);
      }
    }
    for (const auto& p : t_.portals) {
      if (auto st = cli_.CreatePortal(ctx_, next, p.ip_address, p.port); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI portal failed"));
      }
    }
    // The ACLs must exist before the next loop, which maps each LUN first to the target and then
    // to every ACL.
    for (const auto& a : t_.acls) {
      if (auto st = cli_.CreateACL(ctx_, next, a.iqn); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli create iSCSI ACL failed"));
      }
    }
    for (const auto& l : rows) {
      if (auto st = cli_.MapLUN(ctx_, next, l.logical_index, Text(l.lun_id)); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to target failed"));
      }
      for (const auto& a : t_.acls) {
        if (auto st = cli_.MapLUNToACL(ctx_, next, a.iqn, l.logical_index, Text(l.lun_id)); !st) {
          return Fail(pellix::Wrapf(st.error(), "targetcli map LUN to ACL {} failed", Text(a.id)));
        }
      }
    }
    t_.luns = rows;
    // The new target's state is set explicitly in both cases, so it matches the stored flag
    // whatever state creation left it in. Enabling comes last, when portals, ACLs and LUNs are in
    // place.
    if (t_.enabled) {
      if (auto st = cli_.EnableTarget(ctx_, next); !st) {
        return Fail(pellix::Wrapf(st.error(), "targetcli enable iSCSI target failed"));
      }
    } else if (auto st = cli_.DisableTarget(ctx_, next); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli disable iSCSI target failed"));
    }
    // The old target goes once the change is committed: until then a rollback needs it.
    replaced_target_ = old;
    return Ok();
  }

  // The target an IQN change replaced; empty when none.
  [[nodiscard]] const std::string& ReplacedTarget() const { return replaced_target_; }

 private:
  std::string InitiatorsOf() const {
    std::vector<HostInitiator> is;
    for (const auto& a : t_.acls) is.push_back({a.iqn, a.os_type});
    return iscsi::Initiators(is);
  }
  // Reports all unknown ids in one error instead of stopping at the first.
  pellix::Status CheckKnown(const std::vector<Uuid>& ids) {
    auto known = ExistingLUNs(tx_, ids);
    if (!known) return Fail(pellix::Wrapf(known.error(), "db failed to get LUNs"));
    std::vector<Uuid> missing;
    for (const auto& id : ids) {
      if (!known->contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) return Fail(pellix::Error(kErrUnknownLUNIDs, fmt::format("unknown LUN ids: {}", Ids(missing))));
    return Ok();
  }
  // Replaces the list with the stored rows in index order, so that the answer is built from what
  // mapping and unmapping have written.
  pellix::Status ReloadLUNs() {
    auto got = tvorm::Find(tx_, ISCSITargetLunTable(), "WHERE target_id = $1 ORDER BY logical_index", t_.id);
    if (!got) return Fail(pellix::Wrapf(got.error(), "db get iSCSI target LUNs failed"));
    t_.luns = std::move(*got);
    return Ok();
  }

  Service& s_;
  const pellix::Context& ctx_;
  db::Tx& tx_;
  RollbackManager& rb_;
  ISCSITarget& t_;
  TargetCLIManager& cli_;
  std::string replaced_target_;
};

// Takes the operation lock, checks the options and runs the change as one body under RunChange,
// which is given the transaction and the undo steps. What cannot be undone, deleting a replaced
// target and sending events, is collected in the body and done after RunChange has succeeded.
pellix::Result<HostGroup> Service::UpdateHostGroup(const pellix::Context& ctx, const Uuid& id, UpdateHostGroupOptions opts) {
  deps_.logger->Info("updating host group: {}", Text(id));
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockTry(ctx));
  // Held until the function returns, so removing the replaced target after the commit is covered
  // by the lock as well.
  detail::Unlock unlock{release};
  if (auto st = opts.Validate(); !st) return Fail(InvalidOptions(st.error()));
  opts.Normalize();

  // Declared outside the body because the undo steps point at it and may run after the body has
  // returned.
  ISCSITarget copy;
  HostGroup result;
  // What is told and removed once the change is committed, never for one rolled back.
  std::vector<std::function<void()>> after_commit;
  std::string replaced_target;
  auto body = [&](db::Tx& tx, RollbackManager& rb) -> pellix::Status {
    // Each run of the body starts with empty lists, so nothing noted by a run that did not commit
    // is told or deleted.
    after_commit.clear();
    replaced_target.clear();
    PX_ASSIGN_OR_RETURN(auto got, detail::RowByID(tx, ISCSITargetTable(), id, kErrHostGroupNotFound, "host group"));
    std::vector<ISCSITarget> one{std::move(got)};
    if (auto st = LoadTargetRelations(tx, one); !st) return Fail(pellix::Wrapf(st.error(), "db get host group failed"));
    copy = std::move(one.front());
    // The enabled flag and the LUN ids must be taken before the update object changes copy; the
    // events compare against them.
    const bool was_enabled = copy.enabled;
    const std::vector<Uuid> old_luns = LunIdsOf(copy);
    HostGroupUpdate u(*this, ctx, tx, rb, copy);
    // The order matters: TargetIQN rebuilds the target from the portals, ACLs and enabled flag in
    // copy, so it has to run after the parts that change these.
    if (opts.interfaces) PX_TRY(u.Interfaces(*opts.interfaces));
    if (opts.initiators) PX_TRY(u.Initiators(*opts.initiators));
    if (opts.enabled && *opts.enabled != copy.enabled) PX_TRY(u.Enabled(*opts.enabled));
    if (opts.name && *opts.name != copy.name) PX_TRY(u.Name(*opts.name));
    // When the IQN changes, the LUN list is applied as part of the rebuild. LUNsOnly would work on
    // a target that is being replaced, so it runs just when the IQN stays.
    if (opts.target_iqn && *opts.target_iqn != copy.iqn) {
      PX_TRY(u.TargetIQN(*opts.target_iqn, opts.lun_ids));
      replaced_target = u.ReplacedTarget();
    } else if (opts.lun_ids) {
      PX_TRY(u.LUNsOnly(*opts.lun_ids));
    }
    // Part of the change: if saving fails, the whole update fails. After an IQN change the saved
    // configuration still contains the old target, which is why it is saved once more below.
    if (auto st = targetcli_.SaveConfig(ctx); !st) return Fail(pellix::Wrapf(st.error(), "targetcli save config failed"));
    result = BuildHostGroup(copy, IPNetIfaceMap());
    const auto user = opts.performed_by_user;
    if (copy.enabled != was_enabled) {
      // The lambdas copy user, result and old_luns, since the background work may run after this
      // function has returned and its locals are gone.
      after_commit.push_back([this, user, result] {
        Background("host group enable event", [this, user, result](const pellix::Context&) {
          if (result.enabled) {
            events_->HostGroupEnabled(user, result);
          } else {
            events_->HostGroupDisabled(user, result);
          }
        });
      });
    }
    // Compares the LUN ids before and after. With 1 and 2 before and 2 and 3 after, 3 is reported
    // as mapped and 1 as unmapped. It runs for a given list even if nothing changed, and then
    // sends nothing.
    if (opts.lun_ids) {
      after_commit.push_back([this, user, result, old_luns] {
        Background("LUN mapping events", [this, user, result, old_luns](const pellix::Context& c) {
          auto has = [](const std::vector<Uuid>& v, const Uuid& x) { return std::ranges::find(v, x) != v.end(); };
          for (const auto& lid : result.lun_ids) {
            if (has(old_luns, lid)) continue;
            // The event needs the LUN itself, not just its id. If the read fails, this one event
            // is left out with a warning.
            auto lun = GetLUN(c, lid);
            if (!lun) {
              deps_.logger->Warn("failed to get LUN {} for mapped event: {}", Text(lid), lun.error());
              continue;
            }
            events_->LunMappedToHostGroup(user, *lun, result);
          }
          for (const auto& lid : old_luns) {
            if (has(result.lun_ids, lid)) continue;
            auto lun = GetLUN(c, lid);
            if (!lun) {
              deps_.logger->Warn("failed to get LUN {} for unmapped event: {}", Text(lid), lun.error());
              continue;
            }
            events_->LunUnmappedFromHostGroup(user, *lun, result);
          }
        });
      });
    }
    deps_.logger->Info("host group {} updated successfully", Text(id));
    return Ok();
  };
  // A failed change returns here, so neither the deletion nor the events below take place.
  PX_TRY(RunChange(
      ctx, body,
      [&](const pellix::Error& e) { detail::LogFailed(*deps_.logger, e, "update host group failed: {}", e); },
      [&] { deps_.logger->Info("update host group: {} success", Text(id)); }));
  // The update is committed by now, so a failure to delete the old target or to save is logged and
  // the caller still gets the result.
  if (!replaced_target.empty()) {
    if (auto st = targetcli_.DeleteTarget(ctx, replaced_target); !st) {
      deps_.logger->Error("targetcli delete iSCSI target {} failed: {}", replaced_target, st.error());
    } else if (auto saved = targetcli_.SaveConfig(ctx); !saved) {
      deps_.logger->Error("targetcli save config failed: {}", saved.error());
    }
  }
  for (const auto& tell : after_commit) tell();
  return result;
}

}  // namespace tavix::iscsi

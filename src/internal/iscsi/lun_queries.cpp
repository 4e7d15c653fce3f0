// LUN reads with their usage figures and status, and the detaching of a pool's LUNs
// before its volume goes away.
#include <algorithm>
#include <map>
#include <set>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {
namespace {

using detail::FromRow;
using detail::Ids;
using detail::Text;
using pellix::Fail;
using pellix::Ok;

}  // namespace

namespace {
// The figures taken from the dataset and the backing file; each one that cannot be read
// stays 0 and is logged.
void FillUsage(Service& s, const pellix::Context& ctx, const ISCSILun& row, LUN& lun, bool uncompressed) {
  const std::string id = Text(row.id);
  auto& drives = s.Drives();
  if (auto u = drives.GetUsage(ctx, row.storage_pool_id, row.drive_name)) {
    lun.usage_bytes = *u;
  } else {
    s.Log()->Warn("failed to get usage for LUN {}: {}", id, u.error());
  }
  if (auto b = drives.GetBackstoreUsage(row.storage_pool_id, row.drive_name)) {
    // The figure is capped at the LUN's quota: if the drive service reports 12 GB for a 10 GB LUN,
    // 10 GB is shown.
    lun.backstore_usage_bytes = std::min(*b, row.quota_gb * kBytesPerGB);
  } else {
    s.Log()->Warn("failed to get backstore usage for LUN {}: {}", id, b.error());
  }
  // Only thick LUNs are created with a reservation, so for the others reserved_bytes keeps its
  // default.
  if (row.provision_type == "thick") {
    if (auto r = drives.GetReserved(ctx, row.storage_pool_id, row.drive_name)) {
      lun.reserved_bytes = *r;
    } else {
      s.Log()->Warn("failed to get reserved for LUN {}: {}", id, r.error());
    }
  }
  if (uncompressed) {
    if (auto p = drives.GetProperties(ctx, row.storage_pool_id, row.drive_name, {"used", "logicalused"})) {
      // The outer check covers a failed call, this one a call that succeeded without properties.
      // The larger figure wins: used 4 and logicalused 6 give 6, while used 5 and logicalused 3
      // give 5.
      if (*p) lun.uncompressed_usage = std::max((*p)->used, (*p)->logicalused);
    } else {
      s.Log()->Warn("failed to get properties for LUN {}: {}", id, p.error());
    }
  }
}
}  // namespace

pellix::Result<LUN> Service::GetLUN(const pellix::Context& ctx, const Uuid& id) {
  deps_.logger->Debug("getting LUN: {}", Text(id));
  ISCSILun row;
  {
    // The block gives the connection back before the usage and status reads, which can be slow and
    // may need a connection of their own, as FillHostGroupIds does.
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(row, detail::RowByID(conn, ISCSILunTable(), id, kErrLUNNotFound, "LUN"));
  }
  // The fill methods work on lists, so the single LUN travels as a list of one. Unlike ListLUNs,
  // this path fills every expansion.
  std::vector<LUN> one{FromRow(row)};
  FillUsage(*this, ctx, row, one.front(), true);
  FillLUNStatus(ctx, one);
  FillHostGroupIds(ctx, one);
  FillActiveHostInitiators(ctx, one);
  // An element of a local vector is not moved implicitly on return, hence the explicit move.
  return std::move(one.front());
}

pellix::Result<std::optional<std::vector<LUN>>> Service::ListLUNs(const pellix::Context& ctx,
                                                                 const std::optional<ListLunsOptions>& given) {
  const ListLunsOptions opts = given.value_or(ListLunsOptions{});
  deps_.logger->Debug(
      "listing LUNs with options: poolID={}, expandActiveHostInitiators={}, expandHostGroupIds={}, expandStatus={}",
      opts.pool_id.value_or(""), opts.expand_active_host_initiators, opts.expand_host_group_ids, opts.expand_status);
  std::vector<ISCSILun> rows;
  {
    // The lambda gives the early returns of the macro a place to go, so a failed acquire and a
    // failed query share the logging and wrapping below. It also ends the connection's life before
    // the usage reads.
    auto read = [&]() -> pellix::Result<std::vector<ISCSILun>> {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      if (opts.pool_id) return tvorm::Find(conn, ISCSILunTable(), "WHERE storage_pool_id = $1", *opts.pool_id);
      return tvorm::Find(conn, ISCSILunTable(), "");
    };
    auto got = read();
    if (!got) {
      auto err = pellix::Wrapf(got.error(), "db list LUNs failed");
      deps_.logger->Error("list LUNs failed: {}", err);
      return Fail(std::move(err));
    }
    rows = std::move(*got);
  }
  std::vector<LUN> out;
  for (const auto& r : rows) {
    out.push_back(FromRow(r));
    // Usage is read LUN by LUN, so the cost of a listing grows with its length; the property read
    // is added only on request.
    FillUsage(*this, ctx, r, out.back(), opts.expand_uncompressed_usage);
  }
  // The expansions run once over the whole list, so each can read its source once and match the
  // results in memory.
  if (!out.empty()) {
    if (opts.expand_host_group_ids) FillHostGroupIds(ctx, out);
    if (opts.expand_active_host_initiators) FillActiveHostInitiators(ctx, out);
    if (opts.expand_status) FillLUNStatus(ctx, out);
  }
  deps_.logger->Debug("listed {} LUNs", out.size());
  return std::optional<std::vector<LUN>>(std::move(out));
}

void Service::FillLUNStatus(const pellix::Context& ctx, std::vector<LUN>& luns) {
  if (luns.empty()) return;
  std::map<std::string, std::string> pools;
  // If the pools cannot be read the map stays empty, and every LUN ends up as poolStorageNotFound.
  // DeleteLUN and UpdateLUN then refuse to act.
  if (auto all = deps_.pools->GetAllStoragePools()) {
    for (const auto& p : *all) pools[p.id] = p.status;
  } else {
    deps_.logger->Error("failed to get storage: {}", all.error());
  }
  std::set<std::string> names;
  if (auto got = configfs_.GetAllLUNNames(ctx)) {
    names.insert(got->begin(), got->end());
  } else {
    deps_.logger->Error("failed to get all LUN names: {}", got.error());
  }
  for (auto& l : luns) {
    // Later assignments override earlier ones, so the order is a ranking: a pool problem hides a
    // missing kernel object, which in turn hides optimal. A LUN without its object in a failed
    // pool reports poolFailed.
    if (l.status.empty()) l.status = "optimal";
    if (!names.contains(Text(l.id))) l.status = "configFSLUNMissing";
    auto p = pools.find(l.storage_pool_id);
    if (p == pools.end()) {
      l.status = "poolStorageNotFound";
      // There is no pool entry to look at, and p must not be dereferenced below.
      continue;
    }
    if (p->second == kPoolStatusFailed) {
      l.status = "poolFailed";
    } else if (p->second == kPoolStatusSuspended) {
      l.status = "poolSuspended";
    } else if (p->second == kPoolStatusStorageNotFound) {
      l.status = "poolStorageNotFound";
    }
  }
}

void Service::FillHostGroupIds(const pellix::Context& ctx, std::vector<LUN>& luns) {
  if (luns.empty()) return;
  std::vector<Uuid> ids;
  for (const auto& l : luns) ids.push_back(l.id);
  // The mappings of every LUN asked about, in one read.
  auto read = [&]() -> pellix::Result<std::vector<ISCSITargetLun>> {
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    return tvorm::Find(conn, ISCSITargetLunTable(), "WHERE lun_id = ANY($1)", ids);
  };
  auto rows = read();
  if (!rows) {
    // Host groups are an optional detail of a LUN, so a failed read leaves the lists as they were
    // and the caller still gets its LUNs.
    deps_.logger->Warn("failed to get host group IDs for LUNs {}: {}", Ids(ids), rows.error());
    return;
  }
  std::map<Uuid, std::vector<Uuid>> by_lun;
  // Rows (L1, A), (L1, B) and (L2, A) become L1 with A and B, and L2 with A.
  for (const auto& r : *rows) by_lun[r.lun_id].push_back(r.target_id);
  for (auto& l : luns) {
    if (auto it = by_lun.find(l.id); it != by_lun.end()) l.host_group_ids = it->second;
  }
}

void Service::FillActiveHostInitiators(const pellix::Context& ctx, std::vector<LUN>& luns) {
  // The outer optional starts out empty, meaning not read yet, and the Result inside keeps the
  // outcome. The same object goes into each call below, so it must stay outside the loop.
  std::optional<pellix::Result<std::optional<std::vector<SessionInfo>>>> sessions;  // read once for the list
  for (auto& l : luns) {
    if (auto a = GetActiveLUNInitiators(ctx, l.id, sessions)) {
      l.active_host_initiators = std::move(*a);
    } else {
      deps_.logger->Warn("failed to get active initiators for LUN {}: {}", Text(l.id), a.error());
    }
  }
}

pellix::Result<bool> Service::IsLunExists(const pellix::Context& ctx, const Uuid& id) {
  auto names = configfs_.GetAllLUNNames(ctx);
  if (!names) return Fail(pellix::Wrapf(names.error(), "failed to get all LUN names"));
  // Kernel LUN objects are named by the row's ID in text form, not by the user's name for the LUN.
  return std::ranges::find(*names, Text(id)) != names->end();
}

// Detaches the LUN without touching its dataset or backing file, which is the difference from
// DeleteLUN. It takes no op lock itself; UnmountLUNsByPoolID holds it around the calls.
pellix::Status Service::UnmountLUN(const pellix::Context& ctx, const ISCSILun& row) {
  const std::string id = Text(row.id);
  deps_.logger->Info("unmounting LUN: {}", id);
  auto exists = IsLunExists(ctx, row.id);
  if (!exists) return Fail(pellix::Wrapf(exists.error(), "failed to check if LUN exists"));
  // An object that is already gone is no error, so a detach that failed after this step can be
  // repeated.
  if (*exists) {
    if (auto st = targetcli_.DeleteLUN(ctx, id); !st) {
      return Fail(pellix::Wrapf(st.error(), "targetcli delete configFSLunName failed"));
    }
  }
  {
    PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
    // The row goes only after the kernel object: if the deletion above fails, the row remains and
    // the LUN can still be found for another try.
    if (auto n = tvorm::Delete(conn, ISCSILunTable(), row); !n) return Fail(pellix::Wrapf(n.error(), "db unmount LUN failed"));
  }
  if (auto st = targetcli_.SaveConfig(ctx); !st) return Fail(pellix::Wrapf(st.error(), "targetcli save config failed"));
  return Ok();
}

pellix::Status Service::UnmountLUNsByPoolID(const pellix::Context& ctx, const std::string& pool_id) {
  deps_.logger->Info("unmounting LUNs for pool: {}", pool_id);
  // Waits for the lock, where CreateLUN and UpdateLUN use the Try form.
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockBlocking(ctx));
  detail::Unlock unlock{release};
  auto work = [&]() -> pellix::Status {
    std::vector<ISCSILun> rows;
    {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      auto got = tvorm::Find(conn, ISCSILunTable(), "WHERE storage_pool_id = $1", pool_id);
      if (!got) return Fail(pellix::Wrapf(got.error(), "db get LUNs failed"));
      rows = std::move(*got);
    }
    for (const auto& r : rows) {
      // The first failure ends the loop. LUNs already detached stay detached, and since their rows
      // are gone, a repeated call picks up only the rest.
      if (auto st = UnmountLUN(ctx, r); !st) return Fail(pellix::Wrapf(st.error(), "failed to unmount LUN"));
    }
    deps_.logger->Info("unmounted {} LUNs from pool: {}", rows.size(), pool_id);
    return Ok();
  };
  // Running the steps through one lambda lets each failure, wherever it arises, pass the single
  // log line below.
  auto st = work();
  if (!st) deps_.logger->Error("unmount LUNs for pool: {} failed: {}", pool_id, st.error());
  return st;
}

pellix::Result<HostGroup> Service::GetHostGroup(const pellix::Context& ctx, const Uuid& id) {
  deps_.logger->Debug("getting host group: {}", Text(id));
  std::vector<ISCSITarget> one;
  {
    auto read = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      // The not-found error is passed on without a wrapper, while a failure to load the relations
      // gets its own context.
      PX_ASSIGN_OR_RETURN(auto got, detail::RowByID(conn, ISCSITargetTable(), id, kErrHostGroupNotFound, "iSCSI target"));
      one.push_back(std::move(got));
      if (auto st = LoadTargetRelations(conn, one); !st) return Fail(pellix::Wrapf(st.error(), "db get iSCSI target failed"));
      return Ok();
    };
    PX_TRY(read());
  }
  HostGroup hg = BuildHostGroup(one.front(), IPNetIfaceMap());
  if (auto st = FillNetworkInterfaceInUse(ctx, hg.target_iqn, hg.interfaces, hg.initiators); !st) {
    deps_.logger->Warn("failed to fill network interface usage for host group {}: {}", Text(id), st.error());
    // A fill that failed part way may have marked some interfaces already, so all are reset
    // instead of showing a partial answer.
    for (auto& n : hg.interfaces) n.in_use = false;
  }
  return hg;
}

pellix::Result<std::optional<std::vector<HostGroup>>> Service::ListHostGroups(const pellix::Context& ctx) {
  deps_.logger->Debug("listing host groups");
  std::vector<ISCSITarget> rows;
  {
    auto read = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto conn, deps_.db->Acquire(ctx));
      // Targets and relations are read over one connection, which is given back before the session
      // lookups below.
      PX_ASSIGN_OR_RETURN(rows, tvorm::Find(conn, ISCSITargetTable(), ""));
      return LoadTargetRelations(conn, rows);
    };
    if (auto st = read(); !st) return Fail(pellix::Wrapf(st.error(), "db list iSCSI targets failed"));
  }
  // The address map is built once and shared, so every host group in one answer is matched against
  // the same set of interfaces.
  const auto by_ip = IPNetIfaceMap();
  std::vector<HostGroup> out;
  for (const auto& t : rows) {
    HostGroup hg = BuildHostGroup(t, by_ip);
    // A failure affects this host group alone; the listing goes on with its interfaces shown as
    // not in use.
    if (auto st = FillNetworkInterfaceInUse(ctx, hg.target_iqn, hg.interfaces, hg.initiators); !st) {
      deps_.logger->Warn("failed to fill network interface usage for host group {}: {}", Text(t.id), st.error());
      for (auto& n : hg.interfaces) n.in_use = false;
    }
    out.push_back(std::move(hg));
  }
  deps_.logger->Debug("found {} host groups", out.size());
  return std::optional<std::vector<HostGroup>>(std::move(out));
}

}  // namespace tavix::iscsi

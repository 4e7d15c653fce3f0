/*
 * Binds the five record structs to their database tables and attaches dependent rows to host
 * groups. Each table function builds its description in a function-local static on the first call,
 * which C++ makes safe under concurrent first calls, and then returns that same object. The
 * descriptions drive the generic tvorm calls, so a struct field without a column here is neither
 * written nor read back. LoadTargetRelations uses three of them to fill the vectors that reading a
 * host group row leaves empty.
 */
#include "internal/iscsi/tables.h"

#include <map>

namespace tavix::iscsi {

// The key is the row's own id and not the pair of target_id and iqn, so code that changes or
// removes an entry needs that id.
const tvorm::Table<ISCSITargetACL>& ISCSITargetACLTable() {
  using R = ISCSITargetACL;
  static const tvorm::Table<R> t("iscsi_target_acls",
                                 {
                                     tvorm::Col<R>("id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::id),
                                     tvorm::Col<R>("target_id", &R::target_id),
                                     tvorm::Col<R>("iqn", &R::iqn),
                                     tvorm::Col<R>("os_type", &R::os_type),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

const tvorm::Table<ISCSITargetPortal>& ISCSITargetPortalTable() {
  using R = ISCSITargetPortal;
  static const tvorm::Table<R> t("iscsi_target_portals",
                                 {
                                     tvorm::Col<R>("target_id", tvorm::kPrimaryKey, &R::target_id),
                                     tvorm::Col<R>("ip_address", tvorm::kPrimaryKey, &R::ip_address),
                                     tvorm::Col<R>("port", &R::port),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

// Keyed by host group and logical index, so lun_id is a plain column: index 1 of a host group
// names one LUN, while one LUN can appear under several host groups.
const tvorm::Table<ISCSITargetLun>& ISCSITargetLunTable() {
  using R = ISCSITargetLun;
  static const tvorm::Table<R> t("iscsi_target_luns",
                                 {
                                     tvorm::Col<R>("target_id", tvorm::kPrimaryKey, &R::target_id),
                                     tvorm::Col<R>("lun_id", &R::lun_id),
                                     tvorm::Col<R>("logical_index", tvorm::kPrimaryKey, &R::logical_index),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

// The acls, portals and luns vectors have no column, so inserting a host group stores none of
// them; their rows are inserted through their own tables.
const tvorm::Table<ISCSITarget>& ISCSITargetTable() {
  using R = ISCSITarget;
  static const tvorm::Table<R> t("iscsi_targets",
                                 {
                                     tvorm::Col<R>("id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::id),
                                     tvorm::Col<R>("name", &R::name),
                                     tvorm::Col<R>("iqn", &R::iqn),
                                     tvorm::Col<R>("enabled", &R::enabled),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

// usage_bytes is left out on purpose: a LUN read through this table has it at 0 until other code
// sets it.
const tvorm::Table<ISCSILun>& ISCSILunTable() {
  using R = ISCSILun;
  static const tvorm::Table<R> t("iscsi_luns",
                                 {
                                     tvorm::Col<R>("id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::id),
                                     tvorm::Col<R>("name", &R::name),
                                     tvorm::Col<R>("drive_name", &R::drive_name),
                                     tvorm::Col<R>("storage_pool_id", &R::storage_pool_id),
                                     tvorm::Col<R>("quota_gb", &R::quota_gb),
                                     tvorm::Col<R>("provision_type", &R::provision_type),
                                     tvorm::Col<R>("data_sync", &R::data_sync),
                                     tvorm::Col<R>("record_size", &R::record_size),
                                     tvorm::Col<R>("compression_level", &R::compression_level),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

// Takes three queries however many host groups are passed, by sending all ids as one array and
// handing the rows out through a map. The vectors are emptied before the first query, so an error
// leaves them partly filled: if the portal query fails, the ACLs are there but portals and LUN
// mappings are empty. Should an id occur twice in the list, only the last element with it receives
// rows.
pellix::Status LoadTargetRelations(tvorm::db::Querier& q, std::vector<ISCSITarget>& targets) {
  if (targets.empty()) return pellix::Ok();
  std::vector<Uuid> ids;
  // Points into the caller's vector, so targets must not grow or be reordered while the rows are
  // being handed out.
  std::map<Uuid, ISCSITarget*> by_id;
  for (auto& t : targets) {
    // Makes a repeated call replace the earlier rows instead of appending them a second time.
    t.acls.clear();
    t.portals.clear();
    t.luns.clear();
    ids.push_back(t.id);
    by_id[t.id] = &t;
  }
  // The id breaks ties between entries with equal IQNs, which keeps the order repeatable.
  PX_ASSIGN_OR_RETURN(auto acls,
                      tvorm::Find(q, ISCSITargetACLTable(), "WHERE target_id = ANY($1) ORDER BY iqn, id", ids));
  // The query returns only rows whose target_id is in ids, so the lookup finds a pointer set above
  // and never inserts a null one. Appending in query order keeps each host group's list sorted.
  for (auto& a : acls) by_id[a.target_id]->acls.push_back(std::move(a));
  PX_ASSIGN_OR_RETURN(auto portals, tvorm::Find(q, ISCSITargetPortalTable(),
                                                "WHERE target_id = ANY($1) ORDER BY ip_address", ids));
  for (auto& p : portals) by_id[p.target_id]->portals.push_back(std::move(p));
  // The logical index is unique within a host group, so it settles the order without a second sort
  // column.
  PX_ASSIGN_OR_RETURN(auto luns, tvorm::Find(q, ISCSITargetLunTable(),
                                             "WHERE target_id = ANY($1) ORDER BY logical_index", ids));
  for (auto& l : luns) by_id[l.target_id]->luns.push_back(std::move(l));
  return pellix::Ok();
}

}  // namespace tavix::iscsi

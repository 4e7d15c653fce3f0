/*
 * Collects filters and optional columns, then builds, runs and decodes one UNION statement. The
 * setters append joins and conditions to two sets of strings: those ending in 1 for the
 * shared_drives half (alias d), those ending in 2 for the policies half (aliases p and u). Both
 * halves number their placeholders from the same parameter list. Run puts the text together, reads
 * the rows by column position and, where asked, fills in member and group lists with further
 * queries.
 */
#include "internal/drives/drive_query.h"

#include <unordered_map>

#include <fmt/format.h>

#include "internal/drives/permission.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

// Each condition gets its own parentheses because some contain OR: "a OR b" and "c" become "(a OR
// b) AND (c)". No conditions give "true", which keeps the text valid after both WHERE and AND.
std::string JoinAnd(const std::vector<std::string>& conds) {
  if (conds.empty()) return "true";
  std::string out;
  for (const auto& c : conds) out += (out.empty() ? "(" : " AND (") + c + ")";
  return out;
}

}  // namespace

// The placeholder number is the list's size after the append, so the first value is $1. Parameters
// are only ever appended, so a returned placeholder stays right and may be used several times, in
// either half.
std::string DriveQuery::Arg(std::string value) {
  params_.emplace_back(std::move(value));
  return fmt::format("${}", params_.size());
}

std::string DriveQuery::UserArg(const std::string& user_id) {
  auto id = tvorm::ParseUuid(user_id);
  if (!id) {
    // The error is only stored here, so that setters can still be chained. The nil UUID stands in
    // to give the caller a usable placeholder, and Run returns the error before any SQL is sent.
    invalid_ = pellix::Errorf("invalid user id {:?}", user_id);
    return Arg(tvorm::ToString(tvorm::kNilUuid)) + "::uuid";
  }
  if (*id == tvorm::kNilUuid) {  // the empty user reaches no drive, not even through groups
    conds1_.emplace_back("false");
    conds2_.emplace_back("false");
  }
  return Arg(tvorm::ToString(*id)) + "::uuid";
}

std::string UuidArray(std::span<const model::Uuid> ids) {
  std::string list = "{";
  // The size is above 1 once an id follows the brace, which is when a comma is needed. No ids give
  // "{}".
  for (const auto& id : ids) list += (list.size() > 1 ? "," : "") + tvorm::ToString(id);
  return list + "}";
}

DriveQuery& DriveQuery::SetDriveIDs(const std::vector<std::string>& ids) {
  std::vector<model::Uuid> parsed;
  for (const auto& id : ids) {
    // An id that is not a UUID names no drive.
    if (auto u = tvorm::ParseUuid(id)) parsed.push_back(*u);
  }
  // Also reached when ids were given but none of them parsed. Without the two false conditions the
  // filter would vanish and the query would return every drive.
  if (parsed.empty()) {
    conds1_.emplace_back("false");
    conds2_.emplace_back("false");
    return *this;
  }
  const std::string arr = Arg(UuidArray(parsed)) + "::uuid[]";
  conds1_.push_back("d.id = ANY(" + arr + ")");
  conds2_.push_back("p.id = ANY(" + arr + ")");
  return *this;
}

DriveQuery& DriveQuery::SetStoragePoolID(const std::string& pool_id) {
  const std::string a = Arg(pool_id);
  conds1_.push_back("d.storage_pool_id = " + a);
  conds2_.push_back("p.storage_pool_id = " + a);
  return *this;
}

// The halves store this differently: a status text on shared and USB drives, a boolean on personal
// profiles.
DriveQuery& DriveQuery::SetActiveOnly() {
  conds1_.emplace_back("d.status = 'active'");
  conds2_.emplace_back("p.enable");
  return *this;
}

DriveQuery& DriveQuery::SetNormalUserAndGroups(const std::string& user_id, const std::vector<model::Uuid>& groups) {
  const std::string user = UserArg(user_id);
  normal_user_ = true;
  if (groups.empty()) {
    // Without groups the inner join is itself the filter, since a drive where the user has no role
    // yields no row.
    joins1_ += " INNER JOIN shared_drives_users_roles AS sur ON sur.user_id = " + user + " AND sur.shared_drive_id = d.id";
  } else {
    // An inner join would lose drives reached only through a group, so both joins are outer and
    // the condition below asks for at least one match. A drive matched by several groups yields
    // several equal rows, which the UNION and DISTINCT in Run fold into one.
    joins1_ += " LEFT JOIN shared_drives_users_roles AS sur ON sur.user_id = " + user + " AND sur.shared_drive_id = d.id";
    joins1_ += " LEFT JOIN groups_drives_roles AS gdr ON gdr.group_id = ANY(" + Arg(UuidArray(groups)) +
               "::uuid[]) AND gdr.drive_id = d.id";
    conds1_.emplace_back("sur.user_id IS NOT NULL OR gdr.group_id IS NOT NULL");
  }
  conds2_.push_back("u.id = " + user);
  return *this;
}

DriveQuery& DriveQuery::SetUserAndGroups(const std::string& user_id, const std::vector<model::Uuid>& groups) {
  const std::string user = UserArg(user_id);
  // This join does not mention the drive. For a manager it therefore matches on every row, which
  // lets all shared and USB drives through the condition below.
  joins1_ += " LEFT JOIN groups_users AS manager_check ON manager_check.user_id = " + user +
             " AND manager_check.group_id = " + Arg(tvorm::ToString(model::kManagerGroupID)) + "::uuid";
  joins1_ += " LEFT JOIN shared_drives_users_roles AS role_check ON role_check.user_id = " + user +
             " AND role_check.shared_drive_id = d.id";
  std::string cond = "manager_check.user_id IS NOT NULL OR role_check.user_id IS NOT NULL";
  if (!groups.empty()) {
    joins1_ += " LEFT JOIN groups_drives_roles AS group_role_check ON group_role_check.group_id = ANY(" +
               Arg(UuidArray(groups)) + "::uuid[]) AND group_role_check.drive_id = d.id";
    cond += " OR group_role_check.group_id IS NOT NULL";
  }
  conds1_.push_back(cond);
  conds2_.push_back("u.id = " + user);
  return *this;
}

// Only the personal half is narrowed; shared and USB drives with a quota of 0 are still returned.
DriveQuery& DriveQuery::IgnoreZeroQuotaPersonalDrive() {
  conds2_.emplace_back("p.quota <> 0");
  return *this;
}

DriveQuery& DriveQuery::FilterNFSIsolated(bool isolated) {
  conds1_.push_back(std::string("d.nfs_isolated = ") + (isolated ? "true" : "false"));
  // Personal rows are reported as not isolated, so asking for isolated drives empties that half,
  // while asking for the others leaves it as it is.
  if (isolated) conds2_.emplace_back("false");
  return *this;
}

DriveQuery& DriveQuery::ExpandNormalUserRole() {
  // The join needs the alias sur, which SetNormalUserAndGroups adds. Called before it, or after
  // SetUserAndGroups alone, this does nothing and the role stays empty.
  if (normal_user_ && !role_) {
    role_ = true;
    joins1_ += " LEFT JOIN roles AS r ON r.id = sur.role_id";
  }
  return *this;
}

DriveQuery& DriveQuery::ExpandEncryptionStatus() {
  // A second call must not add the join again, because PostgreSQL rejects the same alias twice in
  // one FROM list. The other expansions that add joins are guarded in the same way.
  if (!encryption_) {
    encryption_ = true;
    joins1_ += " LEFT JOIN shared_drive_encryptions e ON e.shared_drive_id = d.id::text";
    joins2_ += " LEFT JOIN personal_drive_encryptions e ON e.policy_id = p.id::text";
  }
  return *this;
}

DriveQuery& DriveQuery::ExpandSnapshotEnabled() {
  if (!snapshot_) {
    snapshot_ = true;
    // Only the presence of a settings row counts: Run selects whether s.id is not null.
    joins1_ += " LEFT JOIN shared_drive_snapshot_settings s ON s.shared_drive_id = d.id";
    joins2_ += " LEFT JOIN personal_drive_snapshot_settings s ON s.user_id = u.id";
  }
  return *this;
}

DriveQuery& DriveQuery::ExpandMemberCount() {
  if (!member_count_) {
    member_count_ = true;
    // Members outside the managers group, per drive; the managers are added in the
    // select list, since they are members of every shared and USB drive.
    manager_arg_ = Arg(tvorm::ToString(model::kManagerGroupID)) + "::uuid";
    // Managers are left out here so that one who also holds a role on the drive is not counted
    // twice. With three other members and two managers, the drive's count is 3 + 2 = 5.
    joins1_ += " LEFT JOIN (SELECT shared_drive_id, COUNT(*) AS member_count FROM shared_drives_users_roles "
               "WHERE user_id NOT IN (SELECT user_id FROM groups_users WHERE group_id = " +
               manager_arg_ + ") GROUP BY shared_drive_id) mc ON mc.shared_drive_id = d.id";
  }
  return *this;
}

DriveQuery& DriveQuery::ExpandDeduplicationEverEnabled() {
  // Needs no join, as the value is a column of shared_drives; personal drives report false.
  dedup_ = true;
  return *this;
}

DriveQuery& DriveQuery::ExpandMembers() {
  members_ = true;
  return *this;
}

DriveQuery& DriveQuery::ExpandGroups() {
  groups_ = true;
  return *this;
}

// Maps each drive id to its row and attaches the fetched pairs through that map. The map holds
// pointers into `rows`, so the vector must not grow or be reordered meanwhile. It queries the
// database directly, even when the drive statement goes through a read cache.
pellix::Status DriveQuery::LoadLists(const pellix::Context& ctx, std::vector<DriveQueryResult>& rows,
                                     std::string_view sql, std::string_view what, bool members) {
  std::unordered_map<std::string, DriveQueryResult*> by_id;
  std::vector<model::Uuid> ids;
  for (auto& r : rows) {
    if (r.type == "personal") continue;
    auto id = tvorm::ParseUuid(r.id);
    if (!id) continue;
    by_id.emplace(r.id, &r);
    ids.push_back(*id);
  }
  // With only personal drives, or no rows at all, there is nothing to ask for and no query is
  // made.
  if (ids.empty()) return pellix::Ok();
  auto got = db_.Query(ctx, sql, UuidArray(ids));
  if (!got) return pellix::Fail(pellix::Wrapf(std::move(got).error(), "query {} failed", what));
  for (const auto& row : *got) {
    auto it = by_id.find(std::string(row[0].Text()));
    if (it == by_id.end()) continue;
    auto& list = members ? it->second->members : it->second->groups;
    list.push_back({.id = std::string(row[1].Text()), .role = std::string(row[2].Text())});
  }
  return pellix::Ok();
}

pellix::Result<std::vector<DriveQueryResult>> DriveQuery::Run(const pellix::Context& ctx, bool one) {
  if (invalid_) return pellix::Fail(pellix::Wrap(*invalid_, "find drives failed"));
  // A UNION needs the same number of columns with matching types in both halves. An optional
  // column must therefore be added here, in s2 and in the decoding below, under the same flag and
  // at the same place in the order.
  const std::string s1 =
      "d.id::text AS id, d.type, d.name AS name, d.on_disk_name AS on_disk_name, d.status AS status, "
      "d.storage_pool_id AS storage_pool_id, d.quota::bigint AS quota, d.usb, "
      "'00000000-0000-0000-0000-000000000000'::text AS owner_id, d.nfs_isolated, "
      "d.samba_recycle_enabled AS samba_recycle_enabled, d.acl_type AS acl_type" +
      std::string(role_ ? ", COALESCE(r.name, '') AS role" : "") +
      std::string(encryption_ ? ", COALESCE(e.status, 'unencrypted') AS encryption_status" : "") +
      std::string(snapshot_ ? ", s.id IS NOT NULL AS snapshot_enabled" : "") +
      (member_count_ ? ", COALESCE(mc.member_count, 0) + (SELECT COUNT(*) FROM groups_users WHERE group_id = " +
                           manager_arg_ + ") AS member_count"
                     : std::string()) +
      std::string(dedup_ ? ", d.deduplication_ever_enabled" : "");
  // Users are joined from the outside, so a profile applied to nobody still gives a row, named
  // after the profile. One applied to several users gives a row for each of them.
  const std::string s2 =
      "p.id::text, 'personal' AS type, COALESCE(u.username, p.name) AS name, '' AS on_disk_name, "
      "CASE WHEN p.enable THEN 'active' ELSE 'deactivated' END AS status, p.storage_pool_id AS storage_pool_id, "
      "p.quota::bigint, NULL::jsonb AS usb, u.id::text AS owner_id, false AS nfs_isolated, "
      "false AS samba_recycle_enabled, '' AS acl_type" +
      std::string(role_ ? ", '' AS role" : "") +
      std::string(encryption_ ? ", COALESCE(e.status, 'unencrypted') AS encryption_status" : "") +
      std::string(snapshot_ ? ", s.id IS NOT NULL AS snapshot_enabled" : "") +
      std::string(member_count_ ? ", 1::bigint AS member_count" : "") +
      std::string(dedup_ ? ", false AS deduplication_ever_enabled" : "");
  // The limit applies to the combined result, not to each half. There is no ORDER BY, so callers
  // cannot rely on the order of rows.
  const std::string sql = fmt::format(
      "SELECT DISTINCT d.* FROM ((SELECT {} FROM shared_drives d{} WHERE {}) UNION "
      "(SELECT {} FROM policies p LEFT JOIN users u ON u.applied_policy_id = p.id{} WHERE p.type = 'personal' AND {})) d{}",
      s1, joins1_, JoinAnd(conds1_), s2, joins2_, JoinAnd(conds2_), one ? " LIMIT 1" : "");

  auto rows = [&]() -> pellix::Result<pellix::database::Rows> {
    if (reads_) return reads_->Exec(ctx, sql, params_);
    PX_ASSIGN_OR_RETURN(auto conn, db_.Acquire(ctx));
    return conn.Exec(sql, params_);
  }();
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "find drives failed"));
  std::vector<DriveQueryResult> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    DriveQueryResult r;
    r.id = row[0].Text();
    r.type = row[1].Text();
    r.name = row[2].Text();
    r.on_disk_name = row[3].Text();
    r.status = row[4].Text();
    r.storage_pool_id = row[5].Text();
    // A null quota leaves the default of 0.
    if (!row[6].IsNull()) {
      auto q = row[6].Int();
      if (!q) return pellix::Fail(pellix::Wrap(std::move(q).error(), "find drives failed"));
      r.quota = *q;
    }
    // The personal half selects null here, so `usb` stays unset for those rows.
    if (!row[7].IsNull()) {
      model::DriveUSBInfo usb;
      auto decoded = tvorm::Codec<model::DriveUSBInfo>::Decode(row[7], usb);
      if (!decoded) return pellix::Fail(pellix::Wrap(std::move(decoded).error(), "find drives failed"));
      r.usb = std::move(usb);
    }
    r.owner_id = row[8].Text();
    r.nfs_isolated = row[9].Text() == "t";
    r.samba_recycle_enabled = row[10].Text() == "t";
    r.acl_type = row[11].Text();
    // Columns 0 to 11 are fixed and the optional ones follow without gaps. With only encryption
    // status and member count asked for, they are columns 12 and 13.
    std::size_t col = 12;
    if (role_) r.role = row[col++].Text();
    if (encryption_) r.encryption_status = row[col++].Text();
    if (snapshot_) r.snapshot_enabled = row[col++].Text() == "t";
    if (member_count_) {
      auto n = row[col++].Int();
      if (!n) return pellix::Fail(pellix::Wrap(std::move(n).error(), "find drives failed"));
      r.member_count = *n;
    }
    if (dedup_) r.deduplication_ever_enabled = row[col++].Text() == "t";
    out.push_back(std::move(r));
  }
  // Runs only once `out` is complete, since LoadLists keeps pointers to its elements.
  if (members_) {
    if (auto st = LoadLists(ctx, out,
                            "SELECT m.shared_drive_id::text, m.user_id::text, r.name FROM shared_drives_users_roles m "
                            "JOIN roles r ON r.id = m.role_id WHERE m.shared_drive_id = ANY($1::uuid[])",
                            "members", true);
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "callback failed"));
    }
  }
  if (groups_) {
    if (auto st = LoadLists(ctx, out,
                            "SELECT g.drive_id::text, g.group_id::text, r.name FROM groups_drives_roles g "
                            "JOIN roles r ON r.id = g.role_id WHERE g.drive_id = ANY($1::uuid[])",
                            "groups", false);
        !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "callback failed"));
    }
  }
  return out;
}

pellix::Result<std::vector<DriveQueryResult>> DriveQuery::Find(const pellix::Context& ctx) { return Run(ctx, false); }

// Takes a single row with no order defined, so the filters should narrow the query to one drive if
// it matters which is returned.
pellix::Result<DriveQueryResult> DriveQuery::Get(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto rows, Run(ctx, true));
  if (rows.empty()) return pellix::Fail(pellix::Wrap(kDriveNotFound, "find drives failed"));
  return std::move(rows.front());
}

}  // namespace tavix::drives

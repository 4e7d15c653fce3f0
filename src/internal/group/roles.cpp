/*
 * Keeps the roles that groups hold on drives in groups_drives_roles and works out which drives and
 * users a change touches. The two update methods of RoleStore turn a request into items, which
 * Apply runs one by one, each in its own transaction, so one failing item does not stop the rest.
 * After each item that succeeds, the caller's post function gets a record of the grants removed
 * and added. BuildEffectiveRoles joins role data of the kind Load returns with the groups'
 * members, and DiffEffectiveRoles compares two such results.
 */
#include "internal/group/roles.h"

#include <fmt/format.h>

#include "internal/model/group.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::group {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Formats ids for error texts: two ids give "[id1 id2]", none give "[]".
std::string List(const std::vector<Uuid>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(S(id));
  return fmt::format("[{}]", fmt::join(texts, " "));
}

pellix::Result<Uuid> UuidOf(const pellix::database::Field& v) { return tvorm::ParseUuid(v.Text()); }

// Reads the columns by position, so both RETURNING lists in Apply must keep the order group,
// drive, type, role. A NULL drive type is read as "shared".
pellix::Result<Grant> GrantOf(const pellix::database::Row& row) {
  Grant g;
  PX_ASSIGN_OR_RETURN(g.group_id, UuidOf(row[0]));
  PX_ASSIGN_OR_RETURN(g.drive_id, UuidOf(row[1]));
  g.drive_type = row[2].IsNull() ? "shared" : std::string(row[2].Text());
  PX_ASSIGN_OR_RETURN(g.role_id, UuidOf(row[3]));
  return g;
}

template <class Map>
bool SameRoles(const Map& a, const Map& b) {
  // With equal sizes one pass over a is enough: a key found only in b would mean that a has one b
  // lacks, which the loop catches.
  if (a.size() != b.size()) return false;
  for (const auto& [key, roles] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != roles) return false;
  }
  return true;
}

// Returns, in key order and without duplicates, the outer keys whose inner maps differ. A key
// missing on one side compares as an empty map, so a drive listed with no users equals a drive not
// listed at all.
template <class Outer, class Key>
std::vector<Key> Changed(const Outer& before, const Outer& after) {
  std::set<Key> keys;
  for (const auto& [k, _] : before) keys.insert(k);
  for (const auto& [k, _] : after) keys.insert(k);
  std::vector<Key> out;
  const typename Outer::mapped_type none;
  for (const auto& k : keys) {
    auto b = before.find(k);
    auto a = after.find(k);
    if (!SameRoles(b == before.end() ? none : b->second, a == after.end() ? none : a->second)) out.push_back(k);
  }
  return out;
}

}  // namespace

// Has three outcomes: a role id, an empty optional meaning "remove the role", or a kUnknownRole
// error. An empty name removes only if empty_removes is set. Names match exactly, so "Admin" is
// unknown.
pellix::Result<std::optional<Uuid>> ParseRole(std::string_view name, bool empty_removes) {
  if (name.empty()) {
    if (empty_removes) return std::optional<Uuid>();
    return pellix::Fail(pellix::Error(kUnknownRole, "role is empty"));
  }
  for (std::string_view known : {"admin", "owner", "editor", "viewer"}) {
    if (name == known) return std::optional<Uuid>(model::RoleID(name));
  }
  return pellix::Fail(pellix::Error(kUnknownRole, fmt::format("unknown role {:?}", std::string(name))));
}

pellix::Result<RoleData> RoleStore::Load(const pellix::Context& ctx) const {
  // The drives table is joined once per drive type, so for a 'usb' grant the columns of s are
  // NULL, and the other way round. A grant whose drive is missing or not active fails the WHERE
  // clause and is left out.
  auto rows = db_->Query(ctx,
                         "SELECT g.group_id::text, g.drive_id::text, g.drive_type, "
                         "CASE WHEN g.drive_type = 'shared' THEN s.name WHEN g.drive_type = 'usb' THEN u.name "
                         "ELSE 'Unknown' END, r.name "
                         "FROM groups_drives_roles g JOIN roles r ON r.id = g.role_id "
                         "LEFT JOIN shared_drives s ON g.drive_type = 'shared' AND s.id = g.drive_id "
                         "LEFT JOIN shared_drives u ON g.drive_type = 'usb' AND u.id = g.drive_id "
                         "WHERE (g.drive_type = 'shared' AND s.status = $1) OR (g.drive_type = 'usb' AND u.status = $2)",
                         std::string("active"), std::string("active"));
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "load group drive role data failed"));
  RoleData out;
  for (const auto& row : *rows) {
    PX_ASSIGN_OR_RETURN(Uuid group, UuidOf(row[0]));
    PX_ASSIGN_OR_RETURN(Uuid drive, UuidOf(row[1]));
    // An entry appears with a group's first loaded grant, so a group without a grant on an active
    // drive is absent from the map. The query sets no order, so callers must not rely on the order
    // of a group's items.
    out[group].push_back(DriveRoleItem{
        .drive = {.id = drive, .name = std::string(row[3].Text()), .type = std::string(row[2].Text())},
        .role = std::string(row[4].Text())});
  }
  return out;
}

pellix::Result<std::vector<Uuid>> RoleStore::AllGroupIDs(const pellix::Context& ctx) const {
  // Unlike Load this ignores the drive's state, so groups holding roles only on inactive drives
  // are listed too.
  auto rows = db_->Query(ctx, "SELECT DISTINCT group_id::text FROM groups_drives_roles");
  if (!rows) {
    return pellix::Fail(pellix::Wrap(std::move(rows).error(), "failed to get all group ids from groups_drives_roles"));
  }
  std::vector<Uuid> out;
  for (const auto& row : *rows) {
    PX_ASSIGN_OR_RETURN(Uuid id, UuidOf(row[0]));
    out.push_back(id);
  }
  return out;
}

pellix::Result<std::vector<Uuid>> RoleStore::DriveIDsByGroupIDs(const pellix::Context& ctx,
                                                               const std::vector<Uuid>& groups) const {
  if (groups.empty()) return std::vector<Uuid>{};
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // There is no DISTINCT, so a drive on which two of the groups hold a role comes back twice.
  return tvorm::Pluck<Uuid>(conn, "SELECT drive_id FROM groups_drives_roles WHERE group_id = ANY($1)", groups);
}

pellix::Status RoleStore::DeleteByGroups(const pellix::Context& ctx, const std::vector<Uuid>& groups) const {
  if (groups.empty()) return pellix::Ok();
  // The lambda gathers the failures of getting a connection and of the delete in one status, so
  // that both get the same wrapping below. Deleting no row is a success.
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(conn, "DELETE FROM groups_drives_roles WHERE group_id = ANY($1)", groups));
    (void)n;
    return pellix::Ok();
  }();
  if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete group drive roles for groups {} failed", List(groups)));
  return pellix::Ok();
}

pellix::Status RoleStore::DeleteByDrives(const pellix::Context& ctx, const std::vector<Uuid>& drives) const {
  // An empty list returns before a connection is taken.
  if (drives.empty()) return pellix::Ok();
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(conn, "DELETE FROM groups_drives_roles WHERE drive_id = ANY($1)", drives));
    (void)n;
    return pellix::Ok();
  }();
  if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete group drive roles for drives {} failed", List(drives)));
  return pellix::Ok();
}

// Role names are all parsed before Apply starts, so one unknown name fails the request with no row
// changed. With updates {d1: "editor", d2: ""} and removed {d3}, the items are d1 with editor,
// then d2 and d3 without a role. Removals come last, so a drive in both lists ends without a role.
pellix::Status RoleStore::UpdateGroupDriveRoles(const pellix::Context& ctx, const Uuid& group,
                                                const std::vector<UpdateDriveRole>& updates,
                                                const std::vector<Uuid>& removed, const Post& post) const {
  std::vector<Item> items;
  for (const auto& u : updates) {
    PX_ASSIGN_OR_RETURN(auto role, ParseRole(u.role, true));
    items.push_back({group, u.drive_id, role});
  }
  for (const auto& d : removed) items.push_back({group, d, std::nullopt});
  return Apply(ctx, items, nullptr, "create drive role failed", post);
}

pellix::Status RoleStore::UpdateDriveGroupRoles(const pellix::Context& ctx, const Uuid& drive,
                                                const std::vector<UpdateGroupRole>& updates,
                                                const std::vector<Uuid>& removed, const std::set<Uuid>& known,
                                                const Post& post) const {
  std::vector<Item> items;
  for (const auto& u : updates) {
    PX_ASSIGN_OR_RETURN(auto role, ParseRole(u.role, true));
    items.push_back({u.group_id, drive, role});
  }
  for (const auto& g : removed) items.push_back({g, drive, std::nullopt});
  // Passing the known groups makes Apply refuse items for other groups; the group-side method
  // passes null and skips that check.
  return Apply(ctx, items, &known, "create group role failed", post);
}

// Failures inside an item's transaction are collected and the loop goes on, while a failing post
// function ends the call at once.
pellix::Status RoleStore::Apply(const pellix::Context& ctx, const std::vector<Item>& items, const std::set<Uuid>* known,
                                std::string_view insert_error, const Post& post) const {
  std::vector<pellix::Error> failed;
  for (const auto& item : items) {
    ChangeRecord record;
    auto st = db_->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
      // Starting from an empty record keeps rows of an earlier run out of it, should this body run
      // more than once for an item.
      record = {};
      // The stored type comes from the drive's own row and not from the request. The lookup also
      // makes an item for an unknown drive fail before anything is deleted.
      auto drive = tx.QueryRow("SELECT type FROM shared_drives WHERE id = $1::uuid LIMIT 1", S(item.drive));
      if (!drive || !*drive) {
        pellix::Error cause = drive ? pellix::Error(pellix::database::kResourceNotFound) : std::move(drive).error();
        return pellix::Fail(pellix::Wrapf(std::move(cause), "get existing shared drive for drive: {} failed", S(item.drive)));
      }
      const std::string type((**drive)[0].Text());
      // Comes before the delete, so even a removal for a group outside the known set fails and
      // leaves its rows in place.
      if (known != nullptr && !known->contains(item.group)) {
        return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, fmt::format("group {} does not exist", S(item.group))));
      }
      // A role is replaced by delete and insert in one transaction. Changing viewer to editor
      // records the viewer grant as removed and the editor grant as added; setting the same role
      // again records it on both sides.
      auto gone = tx.Query(
          "DELETE FROM groups_drives_roles WHERE group_id = $1::uuid AND drive_id = $2::uuid "
          "RETURNING group_id::text, drive_id::text, drive_type, role_id::text",
          S(item.group), S(item.drive));
      if (!gone) return pellix::Fail(pellix::Wrap(std::move(gone).error(), "delete drive role failed"));
      for (const auto& row : *gone) {
        PX_ASSIGN_OR_RETURN(auto g, GrantOf(row));
        record.removed.push_back(std::move(g));
      }
      // Pure removal ends here. If no grant existed, the item still succeeds and post gets an
      // empty record.
      if (!item.role) return pellix::Ok();
      auto added = tx.Query(
          "INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id, created_at, updated_at) "
          "VALUES ($1::uuid, $2::uuid, $3, $4::uuid, now(), now()) "
          "RETURNING group_id::text, drive_id::text, drive_type, role_id::text",
          S(item.group), S(item.drive), type, S(*item.role));
      if (!added) return pellix::Fail(pellix::Wrap(std::move(added).error(), std::string(insert_error)));
      for (const auto& row : *added) {
        PX_ASSIGN_OR_RETURN(auto g, GrantOf(row));
        record.added.push_back(std::move(g));
      }
      return pellix::Ok();
    });
    if (!st) {
      failed.push_back(std::move(st).error());
      continue;
    }
    if (post) {
      // Runs after the transaction, so a failure here does not take the item back: items already
      // applied stay and later ones are not tried.
      if (auto p = post(record); !p) {
        return pellix::Fail(pellix::Wrap(std::move(p).error(), "trigger post function on updated failed"));
      }
    }
  }
  if (failed.empty()) return pellix::Ok();
  std::vector<std::string> texts;
  for (const auto& e : failed) texts.push_back(e.message());
  // Only the messages survive, one per line; the kinds of the single errors are lost. The same
  // error is returned when every item failed.
  return pellix::Fail(pellix::Error(kPartiallySucceeded, fmt::format("partially succeeded: {}", fmt::join(texts, "\n"))));
}

EffectiveRoles BuildEffectiveRoles(const GroupList& groups, const RoleData& roles) {
  EffectiveRoles out;
  for (const auto& g : groups) {
    auto it = roles.find(g.id);
    if (it == roles.end()) continue;
    for (const auto& item : it->second) {
      // Taken before the member check so that a drive with a grant gets an entry even when the
      // group has no member list.
      auto& users = out.drive_user[item.drive.id];
      if (!g.user_ids) continue;
      for (const auto& member : *g.user_ids) {
        // Roles from several groups add up: a user who is viewer through one group and editor
        // through another holds both on that drive. The two maps carry the same facts, keyed by
        // drive and by user, and must be filled together.
        users[member].insert(item.role);
        out.user_drive[member][item.drive.id].insert(item.role);
      }
    }
  }
  return out;
}

// Gives the drives as ids and the users as text. If a user goes from viewer to editor on one
// drive, that drive and that user are returned. If the user moves between groups that grant the
// same role there, neither is, because only the resulting roles are compared.
std::pair<std::vector<Uuid>, std::vector<std::string>> DiffEffectiveRoles(const EffectiveRoles& before,
                                                                         const EffectiveRoles& after) {
  std::vector<Uuid> drives = Changed<decltype(before.drive_user), Uuid>(before.drive_user, after.drive_user);
  std::vector<std::string> users;
  for (const auto& u : Changed<decltype(before.user_drive), Uuid>(before.user_drive, after.user_drive)) {
    users.push_back(S(u));
  }
  return {std::move(drives), std::move(users)};
}

}  // namespace tavix::group

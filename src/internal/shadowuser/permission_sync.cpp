/*
 * Builds the list of SMB permissions from the database and sends it as a whole. BuildPermissions
 * gathers users with their storage policy, adds their groups, lets the identity service's data
 * replace the stored data where it is available, and then emits drive users followed by shadow
 * accounts. SyncPermissions checks the dependencies, sends the list only if it was built
 * completely, and logs the outcome.
 */
#include "internal/shadowuser/permission_sync.h"

#include <map>

#include "internal/model/basic.h"
#include "internal/model/user.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shadowuser {

namespace {

// One user while the list is gathered. has_profile tells a missing policy from one that is
// disabled or has quota 0.
struct Row {
  model::User user;
  bool has_profile = false;
  bool profile_enabled = false;
  std::int64_t quota = 0;
};

bool LiveStatus(const std::string& s) { return s == model::kUserStatusActive || s == model::kUserStatusPending; }

// A login generated for an identity user without local credentials.
bool SystemName(const std::string& name) { return name.size() == 32 && name.starts_with("qxsys-"); }

}  // namespace

pellix::Result<std::vector<drive_config::client::SambaUserPermission>> BuildPermissions(const PermissionSyncDeps& d) {
  auto ctx = pellix::Context::Background();
  std::map<model::Uuid, Row> users;
  // The map sorts by id; this keeps the order of the query's rows for the output.
  std::vector<model::Uuid> order;
  {
    auto rows = d.db->Query(ctx,
                            "SELECT u.id::text, u.username, u.status, u.ad_logon_name, p.id IS NOT NULL, COALESCE(p.enable, false), "
                            "COALESCE(p.quota, 0) FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id");
    if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "get users"));
    for (const auto& r : *rows) {
      auto id = tvorm::ParseUuid(r[0].Text());
      if (!id) continue;
      Row row;
      row.user.id = *id;
      row.user.username = std::string(r[1].Text());
      row.user.status = std::string(r[2].Text());
      row.user.ad_logon_name = std::string(r[3].Text());
      // Set to an empty list, not left unset, because the group loop below dereferences it.
      row.user.group_ids = std::vector<model::Uuid>{};
      row.has_profile = r[4].Bool().value_or(false);
      row.profile_enabled = r[5].Bool().value_or(false);
      row.quota = r[6].Int().value_or(0);
      order.push_back(*id);
      users.emplace(*id, std::move(row));
    }
    auto groups = d.db->Query(ctx, "SELECT group_id::text, user_id::text FROM groups_users");
    if (!groups) return pellix::Fail(pellix::Wrapf(groups.error(), "get users"));
    for (const auto& r : *groups) {
      auto g = tvorm::ParseUuid(r[0].Text());
      auto u = tvorm::ParseUuid(r[1].Text());
      if (!g || !u) continue;
      // A membership whose user is not in the map is dropped.
      if (auto it = users.find(*u); it != users.end()) it->second.user.group_ids->push_back(*g);
    }
    if (d.identity_users) {
      auto identity = d.identity_users();
      if (!identity) return pellix::Fail(pellix::Wrapf(identity.error(), "get users"));
      // Holds pointers into *identity, so identity must stay alive and unchanged until the merge
      // loop ends.
      std::map<model::Uuid, const model::TavosUser*> by_id;
      for (const auto& t : *identity) by_id.emplace(t.id, &t);
      for (auto& [id, row] : users) {
        if (auto it = by_id.find(id); it != by_id.end()) {
          row.user.MergeTavosUser(*it->second);
        } else {
          // Such a user stays in the list with the stored status.
          d.log->Warn("drive user {} not found in tavos user", tvorm::ToString(id));
        }
      }
    }
  }
  std::vector<drive_config::client::SambaUserPermission> out;
  for (const auto& id : order) {
    const Row& row = users.at(id);
    const auto& u = row.user;
    if (!row.has_profile) d.log->Warn("failed to get personal drive status of user {}: no applied policy", tvorm::ToString(id));
    // A login needs a usable name: an AD logon name is enough by itself, otherwise the username
    // must be neither empty nor generated.
    const bool named = !u.ad_logon_name.empty() || (!u.username.empty() && !SystemName(u.username));
    // A personal drive needs a policy that is enabled with a quota other than 0; enabled with
    // quota 0 counts as none.
    out.push_back({u.username, LiveStatus(u.status) && named, row.has_profile && row.profile_enabled && row.quota != 0, u.IsManager()});
  }
  auto shadows = d.db->Query(ctx, "SELECT user_id::text FROM shadow_user_secrets");
  if (!shadows) return pellix::Fail(pellix::Wrapf(shadows.error(), "get shadow users"));
  for (const auto& r : *shadows) {
    auto id = tvorm::ParseUuid(r[0].Text());
    if (!id) continue;
    auto it = users.find(*id);
    if (it == users.end()) {
      d.log->Warn("original user of shadow user {} not found", tvorm::ToString(*id));
      continue;
    }
    // A shadow account follows its owner's status after the merge, without the name test, and
    // never has a personal drive of its own.
    out.push_back({model::GenShadowUsername(*id), LiveStatus(it->second.user.status), false, it->second.user.IsManager()});
  }
  return out;
}

pellix::Status SyncPermissions(const PermissionSyncDeps& d) {
  PX_TRY(d.Check());
  const auto& log = d.log ? d.log : pellix::logger::Discard();
  log->Info("syncing samba user groups");
  auto list = BuildPermissions(d);
  pellix::Status st = list ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Fail(list.error()));
  // A failed build sends nothing, so the receiver never gets a partial list.
  if (st) {
    if (auto sent = d.send(*list); !sent) st = pellix::Fail(pellix::Wrapf(sent.error(), "tvdc sync"));
  }
  if (!st) {
    log->Error("failed to sync samba user groups: {}", st.error());
    return st;
  }
  log->Info("finished syncing samba user groups");
  return pellix::Ok();
}

}  // namespace tavix::shadowuser

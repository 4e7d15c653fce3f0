#include "internal/drives/permission.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/drives/drive_query.h"
#include "internal/model/user.h"
#include "pellix/database/kept_per_thread.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

using model::Uuid;

class EmptyGroups final : public GroupLookup {
 public:
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid&) const override {
    return std::vector<Uuid>{};
  }
};

// What the decision needs to know of a drive.
struct DriveFacts {
  bool personal = false;
  bool acl_managed = false;
  Uuid owner{};  // personal drives only; nil when no user has the profile applied
};

using pellix::database::QueryRowThrough;
using pellix::database::QueryThrough;
using pellix::database::ReadCache;

pellix::Result<DriveFacts> ReadDrive(const pellix::Context& ctx, pellix::database::Service& db, ReadCache* reads,
                                     const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto shared,
                      QueryRowThrough(reads, db, ctx, "SELECT acl_type FROM shared_drives WHERE id = $1::uuid", id));
  if (shared) return DriveFacts{.personal = false, .acl_managed = (*shared)[0].Text() == "acl"};
  // A personal drive is a storage profile; its owner is the user that has it applied.
  // A profile applied to no user, or (inconsistently) to several, has no owner.
  PX_ASSIGN_OR_RETURN(auto rows, QueryThrough(reads, db, ctx,
                                              "SELECT u.id::text FROM policies p LEFT JOIN users u ON u.applied_policy_id = p.id "
                                              "WHERE p.id = $1::uuid AND p.type = 'personal' LIMIT 2",
                                              id));
  if (rows.empty()) return pellix::Fail(kDriveNotFound);
  DriveFacts facts{.personal = true};
  if (rows.size() == 1 && !rows[0][0].IsNull()) {
    auto owner = tvorm::ParseUuid(rows[0][0].Text());
    if (owner) facts.owner = *owner;
  }
  return facts;
}

template <typename... Args>
pellix::Result<bool> Exists(const pellix::Context& ctx, pellix::database::Service& db, ReadCache* reads,
                            std::string_view sql, const Args&... args) {
  PX_ASSIGN_OR_RETURN(auto row, QueryRowThrough(reads, db, ctx, sql, args...));
  return row.has_value();
}

bool IsFilePermission(const model::Permission& p) {
  return p == model::kPermissionViewFiles || p == model::kPermissionEditFiles || p == model::kPermissionDeleteFiles ||
         p == model::kPermissionUploadFiles || p == model::kPermissionDownloadFiles;
}

constexpr std::string_view kRoleHolds = "SELECT 1 FROM roles_permissions WHERE role_id = $1::uuid AND permission_id = $2::uuid";

// Whether the role holds every permission.
pellix::Result<bool> RoleHoldsAll(const pellix::Context& ctx, pellix::database::Service& db, ReadCache* reads,
                                  const Uuid& role, std::span<const model::Permission> perms) {
  for (const auto& p : perms) {
    PX_ASSIGN_OR_RETURN(bool held, Exists(ctx, db, reads, kRoleHolds, tvorm::ToString(role), p.String()));
    if (!held) return false;
  }
  return true;
}

}  // namespace

bool IsACLManagedDrive(const pellix::Context& ctx, pellix::database::Service& db, std::string_view name) {
  auto row = db.QueryRow(ctx, "SELECT acl_type FROM shared_drives WHERE lower(name) = lower($1) AND type = 'shared' "
                         "ORDER BY name <> $1, id LIMIT 1",
                         std::string(name));
  return row && *row && (**row)[0].Text() == "acl";
}

std::vector<model::Permission> ACLManagedEffectivePerms(const pellix::Context& ctx, pellix::database::Service& db,
                                                        std::string_view name, std::span<const model::Permission> perms) {
  std::vector<model::Permission> out(perms.begin(), perms.end());
  if (std::none_of(perms.begin(), perms.end(), IsFilePermission) || !IsACLManagedDrive(ctx, db, name)) return out;
  out.clear();
  bool folded = false;
  for (const auto& p : perms) {
    if (!IsFilePermission(p)) {
      out.push_back(p);
    } else if (!folded) {
      out.push_back(model::kPermissionViewFiles);
      folded = true;
    }
  }
  return out;
}

std::shared_ptr<const GroupLookup> NoGroups() { return std::make_shared<EmptyGroups>(); }

namespace {

// The decision once the ids are known. `asked_groups` tells whether the group service was
// asked: its answers move without the read cache hearing of it.
pellix::Result<bool> Decide(const pellix::Context& ctx, pellix::database::Service& db, const GroupLookup& groups,
                            const PermissionQuery& q, const Uuid* user, const Uuid* drive, bool& asked_groups) {
  const std::string user_text = tvorm::ToString(*user);
  const std::string drive_text = tvorm::ToString(*drive);

  auto facts = ReadDrive(ctx, db, q.reads, drive_text);
  if (!facts) return pellix::Fail(pellix::Wrap(std::move(facts).error(), "get drive failed"));

  // A deactivated user reaches no drive: not her own, not one she is a member of, not
  // one of her groups', whatever her roles say.
  auto off = Exists(ctx, db, q.reads, "SELECT 1 FROM users WHERE id = $1::uuid AND status = $2", user_text,
                    std::string(model::kUserStatusDeactivated));
  if (!off) return pellix::Fail(pellix::Wrap(std::move(off).error(), "check user status failed"));
  if (*off) return false;

  // Personal drives: the owner alone, whatever roles say.
  if (facts->personal) return facts->owner != tvorm::kNilUuid && facts->owner == *user;

  if (q.console_owner) return RoleHoldsAll(ctx, db, q.reads, model::kConsoleOwnerRoleID, q.permissions);

  auto manager = Exists(ctx, db, q.reads, "SELECT 1 FROM groups_users WHERE group_id = $1::uuid AND user_id = $2::uuid",
                        tvorm::ToString(model::kManagerGroupID), user_text);
  if (!manager) return pellix::Fail(pellix::Wrap(std::move(manager).error(), "check user is manager failed"));
  if (*manager) return RoleHoldsAll(ctx, db, q.reads, model::kAdminRoleID, q.permissions);

  std::optional<std::string> group_list;  // read once, when a member role does not decide
  for (model::Permission p : q.permissions) {
    if (q.fold_acl && facts->acl_managed && IsFilePermission(p)) p = model::kPermissionViewFiles;

    auto member = Exists(ctx, db, q.reads,
                         "SELECT 1 FROM shared_drives_users_roles m JOIN roles_permissions rp ON rp.role_id = m.role_id "
                         "WHERE m.shared_drive_id = $1::uuid AND m.user_id = $2::uuid AND rp.permission_id = $3::uuid",
                         drive_text, user_text, p.String());
    if (!member) return pellix::Fail(pellix::Wrap(std::move(member).error(), "check user shared drive permission failed"));
    if (*member) continue;

    if (!group_list) {
      asked_groups = true;
      auto ids = groups.GetGroupIDsByUserID(ctx, *user);
      if (!ids) return pellix::Fail(pellix::Wrap(std::move(ids).error(), "get group ids by user id failed"));
      group_list = UuidArray(*ids);
    }
    if (*group_list == "{}") return false;
    auto grant = Exists(ctx, db, q.reads,
                        "SELECT 1 FROM groups_drives_roles g JOIN roles_permissions rp ON rp.role_id = g.role_id "
                        "WHERE g.drive_id = $1::uuid AND g.group_id = ANY($2::uuid[]) AND rp.permission_id = $3::uuid",
                        drive_text, *group_list, p.String());
    if (!grant) return pellix::Fail(pellix::Wrap(std::move(grant).error(), "check group shared drive permission failed"));
    if (!*grant) return false;
  }
  return true;
}

// Decisions a thread made through one read cache, all read under one change state of the
// database: each holds while the cache reports no change since, so that a caller asking
// again and again (every request of a listing) reads no rows. A change of any row the
// cache covers drops them all, as it drops the cache's own answers.
struct DecisionHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using KeptDecisions = pellix::database::KeptPerThread<std::string, bool, DecisionHash>;
constexpr std::size_t kKeptDecisions = 256;

KeptDecisions& MyDecisions() {
  thread_local KeptDecisions mine(kKeptDecisions);
  return mine;
}

// The question as one key, written into a buffer the thread keeps: the two ids, the two
// switches and the permissions, as their bytes.
std::string_view DecisionKey(const Uuid& user, const Uuid& drive, const PermissionQuery& q) {
  thread_local std::string key;
  key.clear();
  key.append(reinterpret_cast<const char*>(user.data), user.size());
  key.append(reinterpret_cast<const char*>(drive.data), drive.size());
  key += q.console_owner ? '1' : '0';
  key += q.fold_acl ? '1' : '0';
  for (const auto& p : q.permissions) key.append(reinterpret_cast<const char*>(p.id.data), p.id.size());
  return key;
}

}  // namespace

pellix::Result<bool> CheckUserPermissions(const pellix::Context& ctx, pellix::database::Service& db,
                                          const GroupLookup& groups, const PermissionQuery& q) {
  if (q.permissions.empty()) return pellix::Fail(kNoPermissionAsked);
  auto user = tvorm::ParseUuid(q.user_id);
  if (!user || *user == tvorm::kNilUuid) return false;
  auto drive = tvorm::ParseUuid(q.drive_id);
  if (!drive) return pellix::Fail(pellix::Wrap(kDriveNotFound, "get drive failed"));
  bool asked_groups = false;
  if (!q.reads) return Decide(ctx, db, groups, q, &*user, &*drive, asked_groups);

  const pellix::database::ChangeState before = q.reads->Changes();
  KeptDecisions& mine = MyDecisions();
  const std::string_view key = DecisionKey(*user, *drive, q);
  if (const bool* kept = mine.Find(*q.reads, before, key)) return *kept;
  std::string asked(key);  // the buffer is the thread's, and the decision may use it again
  auto decided = Decide(ctx, db, groups, q, &*user, &*drive, asked_groups);
  // Kept only when every row it read came under the state it is kept under.
  if (!decided || asked_groups) return decided;
  bool value = *decided;
  mine.Keep(*q.reads, before, std::move(asked), std::move(value));
  return decided;
}

}  // namespace tavix::drives

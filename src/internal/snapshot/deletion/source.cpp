// The tracker's lookups over the daemon's database, drive facade, group lookup and the
// identity service.
#include "internal/drives/drive_query.h"
#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/snapshot/deletion/deletion.h"
#include "internal/utils/lookups.h"
#include "pellix/database/database.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::snapshot::deletion {

namespace {

// Returned by a lookup whose required service is null, before any other work is done.
const pellix::Sentinel kUnavailable{"snapshot deletion lookups are not configured", pellix::Kind::kUnavailable};

model::UserIDName NameOf(const model::TavosUser& u) {
  return {.id = u.id, .first_name = u.first_name, .last_name = u.last_name};
}

// Holds shared references to the four services, and each method checks just the ones it uses. A
// null service therefore disables only the lookups that depend on it: without the identity
// service, for example, Drives and IsManager still work.
class DatabaseSource final : public Source {
 public:
  DatabaseSource(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<const drives::Drives> drives,
                 std::shared_ptr<const drives::GroupLookup> groups, std::shared_ptr<zulmgo::Client> identity)
      : db_(std::move(db)), drives_(std::move(drives)), groups_(std::move(groups)), identity_(std::move(identity)) {}

  // Needs two sources to agree: the user must have a row in the users table, and the identity
  // service must know the same id, since the names come from there. Failure of either fails the
  // lookup, and with it the notice being built.
  pellix::Result<model::UserIDName> PersonalDriveOwner(const pellix::Context& ctx, const model::Uuid& user_id) override {
    if (!db_ || !identity_) return pellix::Fail(kUnavailable);
    // The user's record (the names are the identity service's, merged into it).
    auto row = db_->QueryRow(ctx, "SELECT id FROM users WHERE id = $1", tvorm::ToString(user_id));
    if (!row) return pellix::Fail(pellix::Wrap(row.error(), "get user detail"));
    // The query succeeding without a row is a separate case from the query failing, and is
    // reported as not found.
    if (!*row) return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "get user detail"));
    auto u = identity_->GetUser(tvorm::ToString(user_id));
    if (!u) return pellix::Fail(pellix::Wrap(u.error(), "get user from zulm"));
    model::UserIDName out{.id = user_id, .first_name = u->first_name, .last_name = u->last_name};
    return out;
  }

  pellix::Result<model::SharedDriveIDName> SharedDrive(const pellix::Context& ctx, const model::Uuid& drive_id) override {
    if (!drives_) return pellix::Fail(kUnavailable);
    auto d = drives_->GetDrive(ctx, tvorm::ToString(drive_id));
    if (!d) return pellix::Fail(pellix::Wrap(d.error(), "get shared drive"));
    return model::SharedDriveIDName{.id = drive_id, .name = d->name};
  }

  pellix::Result<bool> IsManager(const pellix::Context& ctx, const std::string& user_id) override {
    if (!db_) return pellix::Fail(kUnavailable);
    return utils::CheckManager(ctx, *db_, user_id);
  }

  pellix::Result<std::vector<model::Uuid>> GroupIDs(const pellix::Context& ctx, const std::string& user_id) override {
    // Unlike the other lookups, a missing service is no error here: the user simply counts as
    // belonging to no groups. The check comes before the parse, so in that case a malformed
    // user_id goes unreported too.
    if (!groups_) return std::vector<model::Uuid>{};
    // Malformed id text is returned as an error, which GetSnapshotDeletion logs before carrying on
    // without groups.
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(user_id));
    return groups_->GetGroupIDsByUserID(ctx, id);
  }

  pellix::Result<std::vector<VisibleDrive>> Drives(const pellix::Context& ctx, const std::string& user_id, bool manager,
                                                  const std::vector<model::Uuid>& groups) override {
    if (!db_) return pellix::Fail(kUnavailable);
    drives::DriveQuery q(*db_);
    // Passing false keeps the drives that are not NFS-isolated. It is set before the manager test,
    // so managers do not get isolated drives either.
    q.FilterNFSIsolated(false);
    // Restricts the query to what the user or the groups can reach. With empty groups, direct
    // roles still count.
    if (!manager) q.SetNormalUserAndGroups(user_id, groups);
    PX_ASSIGN_OR_RETURN(auto rows, q.Find(ctx));
    std::vector<VisibleDrive> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back({.id = r.id, .type = r.type, .owner_id = r.owner_id, .name = r.name});
    return out;
  }

  // The context is unused because the identity client's calls take none.
  pellix::Result<std::map<model::Uuid, model::UserIDName>> IdentityUsers(const pellix::Context&) override {
    if (!identity_) return pellix::Fail(kUnavailable);
    PX_ASSIGN_OR_RETURN(auto list, identity_->GetAllUsersWithCache());
    std::map<model::Uuid, model::UserIDName> out;
    // A null list gives an empty map, not an error; GetSnapshotDeletion then shows a manager the
    // counts with empty users.
    if (list) {
      for (const auto& u : *list) out[u.id] = NameOf(u);
    }
    return out;
  }

  // Asks the identity service alone, without the users table check that PersonalDriveOwner makes,
  // so it also works when there is no database.
  pellix::Result<model::UserIDName> IdentityUser(const pellix::Context&, const model::Uuid& user_id) override {
    if (!identity_) return pellix::Fail(kUnavailable);
    PX_ASSIGN_OR_RETURN(auto u, identity_->GetUser(tvorm::ToString(user_id)));
    return NameOf(u);
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<const drives::GroupLookup> groups_;
  std::shared_ptr<zulmgo::Client> identity_;
};

}  // namespace

// DatabaseSource is local to this file, so callers obtain it here and see it only as a Source.
std::shared_ptr<Source> NewDatabaseSource(std::shared_ptr<pellix::database::Service> db,
                                          std::shared_ptr<const drives::Drives> drives,
                                          std::shared_ptr<const drives::GroupLookup> groups,
                                          std::shared_ptr<zulmgo::Client> identity) {
  return std::make_shared<DatabaseSource>(std::move(db), std::move(drives), std::move(groups), std::move(identity));
}

}  // namespace tavix::snapshot::deletion

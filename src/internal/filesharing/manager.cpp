/*
 * Creates share links together with their console tokens, looks up who created a link, and removes
 * links in bulk. Creation goes from the duplicate check through the token request to the insert,
 * and a failed insert passes the token to the revoker. The removals by drive, creator or path each
 * build a SQL condition for RemoveWhere, which deletes the rows first and then revokes their
 * tokens and runs the hooks from what the delete returned. Removing every link has its own
 * transaction and its own set of hooks.
 */
#include "internal/filesharing/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/link.h"
#include "internal/filesharing/options.h"
#include "pkg/postgresext/postgresext.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

// store_ is declared before db_, so it is built while `db` still holds the service. Declaring db_
// ahead of store_ in the class would move the pointer away first and hand the store an empty one.
Manager::Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                 brevane::sharedtoken::Manager& tokens, Revoker& revoker, ManagerSettings settings,
                 std::function<model::Time()> now)
    : log_(log), store_(log, db), tokens_(tokens), db_(std::move(db)), revoker_(revoker), settings_(settings),
      now_(std::move(now)) {}

pellix::Result<std::string> Manager::CreateSharedToken(const pellix::Context& ctx, model::Time expires_at) {
  const model::Time now = now_();
  // The lifetime is worked out first, so a refused expiry never reaches the console.
  auto ttl = TokenTTL(expires_at, now);
  if (!ttl) {
    log_->Info("invalid ttl; expire time: {}, now: {}", model::FormatRFC3339(expires_at), model::FormatRFC3339(now));
    return pellix::Fail(ttl.error());
  }
  log_->Debug("create shared token with ttl {}, max connections {}", *ttl, kTokenMaxConnections);
  auto token = tokens_.Create(ctx, brevane::sharedtoken::Config{.TTL = *ttl, .MaxConnections = kTokenMaxConnections});
  if (!token) {
    log_->Error("failed to create shared token: {}", token.error());
    // The console's own error stays in the log; callers get kErrInternalError whatever the reason
    // was.
    return pellix::Fail(kErrInternalError);
  }
  return token;
}

pellix::Result<model::FileSharing> Manager::StoreNewLink(const pellix::Context& ctx, model::FileSharing link,
                                                         const std::vector<model::Uuid>& shared_with) {
  const ItemKey item{.shared_drive_id = link.shared_drive_id,
                     .creator = link.created_by.value_or(model::Uuid{}),
                     .resource_path = link.resource_path};
  // Two creations on one item can both find nothing here. The insert then decides, and the loser
  // leaves through the branch that revokes its token.
  PX_ASSIGN_OR_RETURN(auto existing, store_.ByItem(ctx, item));
  if (!existing.empty()) {
    log_->Warn("duplicated file-sharing link found, user {}, path {}", tvorm::ToString(item.creator), item.resource_path);
    return pellix::Fail(kErrDuplicatedFileSharing);
  }
  // Asked for after the duplicate check, so a second link refused there costs no token.
  PX_ASSIGN_OR_RETURN(link.token, CreateSharedToken(ctx, link.expires_at));
  if (link.max_upload_file_size == 0) link.max_upload_file_size = kDefaultUploadSize;
  if (link.size_limit_mode.empty()) link.size_limit_mode = std::string(kDefaultSizeLimitMode);
  auto id = store_.Insert(ctx, link, shared_with);
  if (!id) {
    // No link holds the token: it must not stay valid at the console.
    revoker_.Revoke(ctx, {link.token});
    return pellix::Fail(id.error());
  }
  auto stored = store_.GetByID(ctx, *id);
  if (!stored) log_->Error("failed to get file-sharing link after save: {}", stored.error());
  return stored;
}

pellix::Result<std::optional<model::User>> Manager::GetLinkCreator(const pellix::Context& ctx,
                                                                   std::string_view link_id) {
  auto id = tvorm::ParseUuid(link_id);
  if (!id) return pellix::Fail(pellix::Wrapf(id.error(), "invalid link id {}", model::Quote(link_id)));
  PX_ASSIGN_OR_RETURN(auto link, store_.GetByID(ctx, *id));
  return std::move(link.created_by_user);
}

pellix::Result<std::string> Manager::GetLinkCreatorID(const pellix::Context& ctx, std::string_view link_id) {
  PX_ASSIGN_OR_RETURN(auto creator, GetLinkCreator(ctx, link_id));
  return creator ? tvorm::ToString(creator->id) : std::string();
}

// `condition` is joined into the SQL as it stands, so it has to be fixed text, with values passed
// through `args`. `what` is used for log lines alone. A failed delete returns before any token is
// revoked or hook run, and a condition that matches nothing is a success.
pellix::Status Manager::RemoveWhere(const pellix::Context& ctx, const std::string& condition,
                                    std::vector<pellix::database::Param> args, const std::string& what) {
  // The inner function lets the macros return early into `removed`, so connection, query and scan
  // failures are all logged in one place. It also ends the scope of the connection before the
  // revoker and the hooks run.
  auto removed = [&]() -> pellix::Result<std::vector<model::FileSharing>> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // RETURNING gives back exactly the rows this statement deleted, so the tokens revoked below
    // cannot drift from the rows removed, as they could with a separate SELECT.
    PX_ASSIGN_OR_RETURN(auto rows, conn.Exec("DELETE FROM file_sharings WHERE " + condition + " RETURNING " +
                                                 model::FileSharingTable().select_list(),
                                             args));
    std::vector<model::FileSharing> out;
    PX_TRY(tvorm::detail::ScanAll(conn, model::FileSharingTable(), rows, out));
    return out;
  }();
  if (!removed) {
    log_->Error("failed to delete file-sharing links {}: {}", what, removed.error());
    return pellix::Fail(removed.error());
  }
  if (removed->empty()) return {};
  log_->Info("deleted {} file-sharing link(s) {}", removed->size(), what);
  std::vector<std::string> tokens;
  for (const auto& link : *removed) tokens.push_back(link.token);
  revoker_.Revoke(ctx, tokens);
  for (const auto& link : *removed) {
    for (const auto& hook : del_hooks_) hook(link);
  }
  return {};
}

pellix::Status Manager::DeleteAllFileSharings(const pellix::Context& ctx) {
  std::vector<std::string> tokens;
  auto st = db_->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // The row locks keep other transactions from changing or deleting these rows until this one
    // ends, so the tokens read here are still theirs at the delete.
    auto locked = tvorm::Pluck<std::string>(tx, "SELECT token FROM file_sharings FOR UPDATE");
    if (!locked) return pellix::Fail(pellix::Wrap(locked.error(), "select tokens failed"));
    tokens = std::move(*locked);
    if (auto del = tvorm::Exec(tx, "DELETE FROM file_sharings WHERE 1 = 1"); !del) {
      return pellix::Fail(pellix::Wrap(del.error(), "delete file sharings failed"));
    }
    return {};
  });
  // After a failed transaction the links are still there, so neither the hooks nor the revoker may
  // act on the tokens collected.
  if (!st) return st;
  log_->Info("deleted all file-sharing links: {} link(s) removed", tokens.size());
  for (const auto& hook : del_all_hooks_) hook();
  revoker_.Revoke(ctx, tokens);
  return {};
}

// One list serves both columns. Comparing as text means an id that is no UUID matches nothing
// instead of failing a cast, but ids must be in the lower-case form PostgreSQL prints.
pellix::Status Manager::DeleteFileSharingByDriveIDs(const pellix::Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return RemoveWhere(ctx, "shared_drive_id::text = ANY($1::text[]) OR policy_id::text = ANY($1::text[])",
                     tvorm::Params(ids), fmt::format("for drive IDs [{}]", fmt::join(ids, " ")));
}

pellix::Status Manager::DeleteFileSharingsByCreator(const pellix::Context& ctx, const model::Uuid& user) {
  return RemoveWhere(ctx, "created_by = $1", tvorm::Params(user), "created by user " + tvorm::ToString(user));
}

pellix::Status Manager::DeletePDFileSharingsByUserID(const pellix::Context& ctx, const model::Uuid& user) {
  // A NULL shared_drive_id is what marks a link as lying on a personal drive.
  return RemoveWhere(ctx, "created_by = $1 AND shared_drive_id IS NULL", tvorm::Params(user),
                     "on the personal drive of user " + tvorm::ToString(user));
}

pellix::Status Manager::DeleteSDFileSharings(const pellix::Context& ctx, const std::vector<model::Uuid>& drives) {
  if (drives.empty()) return {};
  std::vector<std::string> ids;
  for (const auto& d : drives) ids.push_back(tvorm::ToString(d));
  return RemoveWhere(ctx, "shared_drive_id::text = ANY($1::text[])", tvorm::Params(ids),
                     fmt::format("for shared drives [{}]", fmt::join(ids, " ")));
}

pellix::Status Manager::DeleteFileSharingsByTrashedPath(const pellix::Context& ctx,
                                                        const std::optional<model::Uuid>& shared_drive,
                                                        const model::Uuid& owner, std::string_view path) {
  std::string p(path);
  if (p.starts_with('/')) p.erase(0, 1);
  // The drive root, "/" or "", removes nothing.
  if (p.empty()) return {};
  // Only the item and what lies below it: "docs" takes "docs/a" but not "docs2".
  const std::string below = postgresext::EscapeLike(p) + "/%";
  // The equality takes the raw path and LIKE the escaped one. For "my_docs" the underscore is
  // matched literally, so "my_docs/a" goes and "myxdocs/a" stays.
  const std::string match = "(resource_path = $2 OR resource_path LIKE $3 ESCAPE '\\')";
  // `match` has $2 and $3 fixed for the path, so $1 must be the drive or the owner in both
  // branches.
  if (shared_drive) {
    return RemoveWhere(ctx, "shared_drive_id = $1 AND " + match, tvorm::Params(*shared_drive, p, below),
                       "for trashed path " + p);
  }
  return RemoveWhere(ctx, "created_by = $1 AND shared_drive_id IS NULL AND " + match, tvorm::Params(owner, p, below),
                     "for trashed path " + p);
}

}  // namespace tavix::filesharing

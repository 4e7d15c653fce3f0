/*
 * Reads, locks and inserts share-link rows and fills in the rows they refer to. Each link read
 * goes through LoadRelations on the same connection or transaction that fetched it. The plain
 * reads let go of their connection before they log or answer, while a locked read hands its open
 * transaction to the caller, and with it the row lock. Database errors are logged here and mostly
 * replaced by sentinels; ByItem, and Insert for errors other than a duplicate, pass on the
 * original.
 */
#include "internal/filesharing/store.h"

#include <fmt/format.h>

#include "internal/filesharing/errors.h"
#include "internal/model/group.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "pkg/postgresext/postgresext.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace db = pellix::database;
using model::FileSharing;
using model::Uuid;

namespace {

std::string LinkName(std::string_view column, const std::string& value) {
  // A token names a link's access: it never goes to the log.
  if (column == "token") return "file-sharing link by token";
  return "file-sharing link " + value;
}

}  // namespace

// Clears the relations first, so a link filled before keeps nothing stale when it is loaded again.
// A referenced row that is not found leaves its field empty and is not an error; a failed query is
// returned, with the link then only partly filled. The link's id has to be set, since the
// shared-with users are looked up by it.
pellix::Status Store::LoadRelations(db::Querier& q, FileSharing& link) const {
  link.created_by_user.reset();
  link.shared_drive.reset();
  link.shared_with_users.clear();
  if (link.created_by) {
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(q, model::UserTable(), "WHERE id = $1", *link.created_by));
    if (!users.empty()) {
      auto& user = users.front();
      // A nil id means there is no profile to look up. The profile has to go into the user before
      // the user is moved into the link.
      if (!user.applied_policy_id.is_nil()) {
        PX_ASSIGN_OR_RETURN(auto profiles, tvorm::Find(q, model::PolicyTable(), "WHERE id = $1", user.applied_policy_id));
        if (!profiles.empty()) user.applied_policy = std::move(profiles.front());
      }
      link.created_by_user = std::move(user);
    }
  }
  if (link.shared_drive_id) {
    PX_ASSIGN_OR_RETURN(auto drives, tvorm::Find(q, model::SharedDriveTable(), "WHERE id = $1", *link.shared_drive_id));
    if (!drives.empty()) link.shared_drive = std::move(drives.front());
  }
  PX_ASSIGN_OR_RETURN(link.shared_with_users,
                      tvorm::Find(q, model::UserTable(),
                                  "WHERE id IN (SELECT user_id FROM file_sharings_users WHERE file_sharing_id = $1) "
                                  "ORDER BY username",
                                  link.id));
  return {};
}

// The column name becomes part of the SQL text, so it must be a fixed name, as the "id" and
// "token" of the two callers are; the value is bound as a parameter. `what` is the wording for the
// log, which for a token leaves the value out.
pellix::Result<FileSharing> Store::Get(const pellix::Context& ctx, std::string_view column, const std::string& value,
                                       const std::string& what) const {
  auto found = [&]() -> pellix::Result<std::vector<FileSharing>> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto links, tvorm::Find(conn, model::FileSharingTable(),
                                                fmt::format("WHERE {} = $1 LIMIT 1", column), value));
    for (auto& link : links) PX_TRY(LoadRelations(conn, link));
    return links;
  }();
  if (!found) {
    log_->Error("failed to get {}: {}", what, found.error());
    return pellix::Fail(kErrFailedToGetFileSharing);
  }
  if (found->empty()) {
    log_->Info("{} not found", what);
    return pellix::Fail(kErrFileSharingNotFound);
  }
  return std::move(found->front());
}

pellix::Result<FileSharing> Store::GetByID(const pellix::Context& ctx, const Uuid& id) const {
  return Get(ctx, "id", tvorm::ToString(id), LinkName("id", tvorm::ToString(id)));
}

pellix::Result<FileSharing> Store::GetByToken(const pellix::Context& ctx, const std::string& token) const {
  return Get(ctx, "token", token, LinkName("token", token));
}

// Sets the lock timeout, selects the row FOR UPDATE and loads the relations, all in one
// transaction. Under PostgreSQL's default isolation a select that had to wait returns the row as
// the other transaction committed it: a counter raised from 0 to 1 meanwhile is read as 1.
pellix::Result<LockedLink> Store::Lock(const pellix::Context& ctx, std::string_view column, const std::string& value,
                                       const std::string& what) const {
  auto tx = db_->Begin(ctx);
  if (!tx) {
    log_->Error("failed to start transaction: {}", tx.error());
    return pellix::Fail(kErrInternalError);
  }
  log_->Debug("transaction started");
  // Each failure after a successful Begin goes through this, so the transaction ends at once. The
  // rollback's own status is dropped: the caller gets the error that led here.
  const auto fail = [&](const pellix::Error& err) -> pellix::Error {
    log_->Debug("an error has occurred when locking the file-sharing link, rollback transaction");
    (void)tx->Rollback();
    return err;
  };
  // SET takes no bound parameters, so the number is formatted in: 5 seconds gives '5s'. LOCAL ends
  // with the transaction, so the timeout does not stay on the connection for its next use.
  if (auto st = tvorm::Exec(*tx, fmt::format("SET LOCAL lock_timeout = '{}s'", kLockTimeout.count())); !st) {
    log_->Error("failed to set lock timeout: {}", st.error());
    return pellix::Fail(fail(kErrInternalError));
  }
  auto links = tvorm::Find(*tx, model::FileSharingTable(),
                           fmt::format("WHERE {} = $1 LIMIT 1 FOR UPDATE OF file_sharings", column), value);
  if (links && !links->empty()) {
    if (auto st = LoadRelations(*tx, links->front()); !st) links = pellix::Fail(st.error());
  }
  if (!links) {
    log_->Error("failed to get {}: {}", what, links.error());
    return pellix::Fail(fail(kErrInternalError));
  }
  if (links->empty()) {
    log_->Info("{} not found", what);
    return pellix::Fail(fail(kErrFileSharingNotFound));
  }
  return LockedLink{std::move(*tx), std::move(links->front())};
}

pellix::Result<LockedLink> Store::LockByID(const pellix::Context& ctx, const Uuid& id) const {
  return Lock(ctx, "id", tvorm::ToString(id), LinkName("id", tvorm::ToString(id)));
}

pellix::Result<LockedLink> Store::LockByToken(const pellix::Context& ctx, const std::string& token) const {
  return Lock(ctx, "token", token, LinkName("token", token));
}

pellix::Result<std::vector<FileSharing>> Store::ByItem(const pellix::Context& ctx, const ItemKey& item) const {
  auto found = [&]() -> pellix::Result<std::vector<FileSharing>> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // The creator in the key counts for a personal drive only, where the same path may exist once
    // for each user; a shared drive's item is found whoever asks. The id breaks ties between links
    // created at the same moment.
    pellix::Result<std::vector<FileSharing>> links =
        item.shared_drive_id
            ? tvorm::Find(conn, model::FileSharingTable(),
                          "WHERE shared_drive_id = $1 AND resource_path = $2 ORDER BY created_at, id",
                          *item.shared_drive_id, item.resource_path)
            : tvorm::Find(conn, model::FileSharingTable(),
                          "WHERE shared_drive_id IS NULL AND created_by = $1 AND resource_path = $2 "
                          "ORDER BY created_at, id",
                          item.creator, item.resource_path);
    if (!links) return links;
    for (auto& link : *links) {
      PX_TRY(LoadRelations(conn, link));
      // Only the loaded drive is dropped; shared_drive_id keeps its value.
      link.shared_drive.reset();
    }
    return links;
  }();
  if (!found) {
    log_->Error("failed to get file-sharing link by path {}, user {}: {}", item.resource_path,
                tvorm::ToString(item.creator), found.error());
  }
  return found;
}

pellix::Result<std::vector<FileSharing>> Store::Find(const pellix::Context& ctx, const std::string& clause,
                                                    std::vector<db::Param> args) const {
  auto found = [&]() -> pellix::Result<std::vector<FileSharing>> {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    std::string sql = "SELECT " + model::FileSharingTable().select_list() + " FROM file_sharings " + clause;
    PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(sql, args));
    std::vector<FileSharing> out;
    PX_TRY(tvorm::detail::ScanAll(conn, model::FileSharingTable(), rows, out));
    for (auto& link : out) PX_TRY(LoadRelations(conn, link));
    return out;
  }();
  if (!found) {
    log_->Error("failed to get file-sharing links: {}", found.error());
    return pellix::Fail(kErrFailedToGetFileSharing);
  }
  return found;
}

// Takes the link by value because it resets what a new row must not inherit: the id, the access
// count and the revocation. tvorm::Insert fills in link.id, which the shared-with rows and the
// result then use. A failure on a shared-with row undoes the link as well.
pellix::Result<Uuid> Store::Insert(const pellix::Context& ctx, FileSharing link,
                                   const std::vector<Uuid>& shared_with) const {
  link.id = Uuid{};
  link.accessed_times = 0;
  link.revoked_at = model::kZeroTime;
  auto st = db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(tvorm::Insert(tx, model::FileSharingTable(), link));
    for (const auto& user : shared_with) {
      // A user listed twice gives one row instead of failing the transaction.
      PX_TRY(tvorm::Exec(tx, "INSERT INTO file_sharings_users (file_sharing_id, user_id) VALUES ($1, $2) "
                             "ON CONFLICT DO NOTHING",
                         link.id, user));
    }
    return {};
  });
  if (!st) {
    // A unique-key violation of either kind ends here, so a token already in use is reported as a
    // duplicate just like a second link on the item.
    if (postgresext::IsDuplicatedKeyErr(st.error())) {
      log_->Warn("duplicated file-sharing link found, user {}, path {}",
                 link.created_by ? tvorm::ToString(*link.created_by) : std::string("<none>"), link.resource_path);
      return pellix::Fail(kErrDuplicatedFileSharing);
    }
    log_->Error("failed to save file-sharing link: {}", st.error());
    return pellix::Fail(st.error());
  }
  return link.id;
}

}  // namespace tavix::filesharing

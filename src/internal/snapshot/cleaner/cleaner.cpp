/*
 * Deletes drive snapshots together with the thumbnail, streaming and metadata folders kept for
 * them, and records in the database the ids still to be removed. Personal and shared drives run
 * through the same code, with a flag choosing the table and the wording of the logs. A direct
 * deletion records the ids that failed; a legacy deletion reads the recorded ids of one drive,
 * tries them again and drops the rows of those that went. Both do the work in Remove, which runs
 * the registered hooks before each snapshot still on disk is deleted.
 */
#include "internal/snapshot/cleaner/cleaner.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/snapshot/path/path.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/fileio/beneath.h"
#include "pkg/osext/remove.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::cleaner {
namespace {

// The most ids one INSERT of AddRemovals carries: 250 ids go in as 100, 100 and 50.
constexpr std::size_t kBatch = 100;

// Table and column names cannot be bound as query parameters, so they are formatted into the SQL
// text. They must therefore stay constants of this code; ids are always bound.
struct Table {
  std::string_view name;
  std::string_view key;
};
Table TableOf(bool personal) {
  return personal ? Table{"personal_drive_snapshot_removals", "user_id"}
                  : Table{"shared_drive_snapshot_removals", "shared_drive_id"};
}

// One id that cannot be read or parsed fails the whole list, so callers never work on a partial
// one.
pellix::Result<std::vector<model::Uuid>> ReadIds(const pellix::database::Rows& rows) {
  std::vector<model::Uuid> ids;
  for (const auto& row : rows) {
    PX_ASSIGN_OR_RETURN(auto text, row[0].String());
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(text));
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> Texts(const std::vector<model::Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

// Removes the folder `rel` (relative to the service directory) with everything in it;
// nothing is followed through a link and a missing folder is no failure.
pellix::Status RemoveBeneath(int root, const std::string& rel) {
  // "a/b/c" splits into the parent "a/b" and the name "c"; a path without a slash has the empty
  // parent, which stands for the root itself.
  auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto dir = pellix::fileio::OpenDirBeneath(root, parent, pellix::fileio::Links::kNone);
  if (!dir) {
    // Without the parent there is nothing left to remove, which lets a removal be repeated after
    // an earlier one got part of the way.
    if (pellix::Is(dir.error(), pellix::kNotFound)) return pellix::Ok();
    return pellix::Fail(std::move(dir).error());
  }
  return osext::RemoveAllAt(dir->get(), name);
}

}  // namespace

// Records ids as awaiting removal, one row for each id through unnest. An id already recorded
// keeps its row and its created_at, so recording it again does no harm. An empty list runs no
// query. Unless the caller's querier is inside a transaction, batches written before a failing one
// stay.
pellix::Status AddRemovals(pellix::database::Querier& q, bool personal, const model::Uuid& drive_id,
                           const std::vector<model::Uuid>& ids) {
  const auto t = TableOf(personal);
  const std::string sql = fmt::format(
      "INSERT INTO {} (id, created_at, updated_at, {}) SELECT x, now(), now(), $2::uuid FROM unnest($1::uuid[]) AS x "
      "ON CONFLICT DO NOTHING",
      t.name, t.key);
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    std::vector<model::Uuid> batch(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kBatch)));
    PX_TRY(q.Query(sql, tvorm::Codec<std::vector<model::Uuid>>::Encode(batch), tvorm::ToString(drive_id)));
  }
  return pellix::Ok();
}

// Oldest first; rows of one INSERT share the same now(), so the id settles their order.
pellix::Result<std::vector<model::Uuid>> DriveRemovals(pellix::database::Querier& q, bool personal,
                                                       const model::Uuid& drive_id) {
  const auto t = TableOf(personal);
  PX_ASSIGN_OR_RETURN(auto rows, q.Query(fmt::format("SELECT id::text FROM {} WHERE {} = $1::uuid ORDER BY created_at, id",
                                                     t.name, t.key),
                                         tvorm::ToString(drive_id)));
  return ReadIds(rows);
}

// The drive must match as well as the id, so a call for one drive cannot drop the rows of another.
pellix::Status DropRemovals(pellix::database::Querier& q, bool personal, const model::Uuid& drive_id,
                            const std::vector<model::Uuid>& ids) {
  if (ids.empty()) return pellix::Ok();
  const auto t = TableOf(personal);
  PX_TRY(q.Query(fmt::format("DELETE FROM {} WHERE {} = $2::uuid AND id = ANY($1::uuid[])", t.name, t.key),
                 tvorm::Codec<std::vector<model::Uuid>>::Encode(ids), tvorm::ToString(drive_id)));
  return pellix::Ok();
}

pellix::Result<std::set<model::Uuid>> AllRemovals(pellix::database::Querier& q, bool personal) {
  PX_ASSIGN_OR_RETURN(auto rows, q.Query(fmt::format("SELECT id::text FROM {}", TableOf(personal).name)));
  PX_ASSIGN_OR_RETURN(auto ids, ReadIds(rows));
  return std::set<model::Uuid>(ids.begin(), ids.end());
}

namespace {

// Each id given to Remove ends up in either removed or failed. Whenever failed has an entry, err
// holds the joined reasons.
struct Outcome {
  std::vector<model::Uuid> removed;
  std::vector<model::Uuid> failed;
  std::optional<pellix::Error> err;
};

class Cleaner final : public ResourceCleaner {
 public:
  Cleaner(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<SnapshotDeleter> deleter,
          pellix::logger::LoggerPtr logger)
      : db_(std::move(db)), deleter_(std::move(deleter)), logger_(logger ? logger : pellix::logger::Discard()) {}

  pellix::Status AddPDSnapshotResourceTargets(pellix::database::Querier& q, const model::Uuid& user_id,
                                              const std::vector<model::Uuid>& ids) override {
    return AddTargets(q, true, user_id, ids);
  }
  pellix::Status AddSDSnapshotResourceTargets(pellix::database::Querier& q, const model::Uuid& drive_id,
                                              const std::vector<model::Uuid>& ids) override {
    return AddTargets(q, false, drive_id, ids);
  }
  // Hooks add up over calls and run in the order they were added, whereas SetPreAnnounceFn
  // replaces the earlier function.
  void AddSnapshotResourceDeleteHooks(std::vector<SnapshotResourceDeleteFn> hooks) override {
    std::lock_guard lock(mu_);
    for (auto& h : hooks) hooks_.push_back(std::move(h));
  }
  void SetPreAnnounceFn(PreAnnounceFn fn) override {
    std::lock_guard lock(mu_);
    pre_announce_ = std::move(fn);
  }
  pellix::Status DeletePDSnapshotResources(const model::Uuid& user_id, const drivepath::PathHelper& ph, bool prioritized,
                                           bool deferred, const std::vector<model::Uuid>& ids) override {
    return DeleteResources(true, user_id, ph, prioritized, deferred, ids);
  }
  pellix::Status DeleteSDSnapshotResources(const model::Uuid& drive_id, const drivepath::PathHelper& ph, bool prioritized,
                                           bool deferred, const std::vector<model::Uuid>& ids) override {
    return DeleteResources(false, drive_id, ph, prioritized, deferred, ids);
  }
  pellix::Status DeleteLegacyPDSnapshotResources(const model::Uuid& user_id, const drivepath::PathHelper& ph) override {
    return DeleteLegacy(true, user_id, ph);
  }
  pellix::Status DeleteLegacySDSnapshotResources(const model::Uuid& drive_id, const drivepath::PathHelper& ph) override {
    return DeleteLegacy(false, drive_id, ph);
  }
  pellix::Result<std::set<model::Uuid>> GetPDSnapshotResourceTargets(pellix::database::Querier& q) override {
    return AllRemovals(q, true);
  }
  pellix::Result<std::set<model::Uuid>> GetSDSnapshotResourceTargets(pellix::database::Querier& q) override {
    return AllRemovals(q, false);
  }

 private:
  static std::string_view Kind(bool personal) { return personal ? "personal drive" : "shared drive"; }
  static std::string Name(bool personal, const drivepath::PathHelper& ph) {
    return personal ? ph.Username() : ph.SharedDriveName();
  }

  // Writes through the caller's querier rather than a connection of its own, so the rows share the
  // fate of any transaction the caller has open.
  pellix::Status AddTargets(pellix::database::Querier& q, bool personal, const model::Uuid& drive_id,
                            const std::vector<model::Uuid>& ids) {
    auto st = AddRemovals(q, personal, drive_id, ids);
    if (!st) logger_->Error("failed to add {} snapshot removals: {}", Kind(personal), st.error());
    return st;
  }

  // Does the deletion for both the direct and the legacy calls. It touches no table: the callers
  // decide from the Outcome which ids to record or drop.
  Outcome Remove(bool personal, const model::Uuid& drive_id, const drivepath::PathHelper& ph, bool prioritized,
                 bool deferred, const std::vector<model::Uuid>& ids) {
    Outcome out;
    std::vector<SnapshotResourceDeleteFn> hooks;
    PreAnnounceFn announce;
    {
      // The callbacks are copied and then called without the lock, so a slow hook blocks no
      // registration and a hook may itself register another without deadlock. One added meanwhile
      // takes effect from the next call.
      std::lock_guard lock(mu_);
      hooks = hooks_;
      announce = pre_announce_;
    }
    // Announced before any work, so the count covers all ids given, including those that fail
    // later.
    if (deferred && !ids.empty() && announce) announce(tvorm::ToString(drive_id), static_cast<int>(ids.size()));
    // All paths are built before the first deletion. If the second of three ids has no valid path,
    // all three are reported as failed and nothing has been deleted. It also keeps paths[i]
    // matched to ids[i] below.
    std::vector<path::SnapshotPath> paths;
    for (const auto& id : ids) {
      auto sph = ph.ToSnapshotPath(tvorm::ToString(id));
      auto sp = sph ? path::NewSnapshotPath(*sph) : pellix::Result<path::SnapshotPath>(pellix::Fail(sph.error()));
      if (!sp) {
        out.failed = ids;
        out.err = std::move(sp).error();
        return out;
      }
      paths.push_back(std::move(*sp));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& sp = paths[i];
      std::vector<pellix::Error> errs;
      const std::string dir = sp.DrivePath()->SnapshotPath();
      struct stat st {};
      // A snapshot no longer on disk skips the hooks and the deleter, but its service folders are
      // still cleared. A retry can so finish an id whose snapshot went the first time while a
      // folder did not.
      if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
        for (const auto& hook : hooks) {
          // A failing hook stops neither the other hooks nor the deletion, but its error still
          // makes the id count as failed.
          if (auto r = hook(dir); !r) errs.push_back(std::move(r).error());
        }
        const std::string name = deferred ? tvdc::snapshot::DeferredDeletionName(prioritized, personal, drive_id) : "";
        if (auto r = deleter_->DeleteSnapshot(dir, deferred, name); !r) errs.push_back(std::move(r).error());
      }
      auto root = pellix::fileio::OpenRoot(sp.ServiceDir());
      if (!root) {
        // No service directory means no folders to clear, which is no failure.
        if (!pellix::Is(root.error(), pellix::kNotFound)) errs.push_back(std::move(root).error());
      } else {
        for (const auto& rel : {sp.ThumbnailRelDir(), sp.StreamingRelDir(), sp.MetadataRelDir()}) {
          if (auto r = RemoveBeneath(root->get(), rel); !r) errs.push_back(std::move(r).error());
        }
      }
      // An id counts as removed only when every step succeeded. A single failed folder puts it in
      // failed, and a later attempt goes through all the steps again.
      if (errs.empty()) {
        out.removed.push_back(ids[i]);
        continue;
      }
      out.failed.push_back(ids[i]);
      auto e = pellix::Wrapf(pellix::Join(std::move(errs)), "delete snapshot {} resources err", tvorm::ToString(ids[i]));
      // Errors gather over the ids, so one bad snapshot does not keep the rest from being deleted.
      out.err = out.err ? pellix::Join({std::move(*out.err), std::move(e)}) : std::move(e);
    }
    return out;
  }

  pellix::Status DeleteResources(bool personal, const model::Uuid& drive_id, const drivepath::PathHelper& ph,
                                 bool prioritized, bool deferred, const std::vector<model::Uuid>& ids) {
    auto out = Remove(personal, drive_id, ph, prioritized, deferred, ids);
    const std::string name = Name(personal, ph);
    if (out.err) logger_->Error("failed to delete snapshot resources of {} {}: {}", Kind(personal), name, *out.err);
    if (!out.removed.empty()) {
      logger_->Info("snapshot resources of {} {} are removed, snapshotIDs: {}", Kind(personal), name, Texts(out.removed));
    }
    if (!out.failed.empty()) {
      logger_->Error("snapshot resources of {} {} are failed to delete, snapshotIDs: {}", Kind(personal), name,
                     Texts(out.failed));
      // Recording the failed ids is what lets DeleteLegacy find them later. If the recording fails
      // too, that is only logged, and the caller still gets the deletion error.
      auto conn = db_->Acquire(pellix::Context::Background());
      pellix::Status st = conn ? AddRemovals(*conn, personal, drive_id, out.failed) : pellix::Fail(conn.error());
      if (!st) logger_->Error("failed to add {} snapshot removals: {}", Kind(personal), st.error());
    }
    if (out.err) return pellix::Fail(std::move(*out.err));
    return pellix::Ok();
  }

  // Tries again what is recorded for one drive, whether added as a target or left by a failed
  // deletion. With nothing recorded it deletes nothing and succeeds.
  pellix::Status DeleteLegacy(bool personal, const model::Uuid& drive_id, const drivepath::PathHelper& ph) {
    const std::string name = Name(personal, ph);
    auto conn = db_->Acquire(pellix::Context::Background());
    if (!conn) {
      logger_->Error("failed to get legacy snapshots of {} {}: {}", Kind(personal), name, conn.error());
      return pellix::Fail(std::move(conn).error());
    }
    auto ids = DriveRemovals(*conn, personal, drive_id);
    if (!ids) {
      logger_->Error("failed to get legacy snapshots of {} {}: {}", Kind(personal), name, ids.error());
      return pellix::Fail(std::move(ids).error());
    }
    // Legacy removals are always deferred and never prioritized.
    auto out = Remove(personal, drive_id, ph, false, true, *ids);
    if (out.err) logger_->Error("failed to delete snapshot resources of {} {}: {}", Kind(personal), name, *out.err);
    if (!out.removed.empty()) {
      logger_->Info("legacy snapshot resources of {} {} are removed, snapshotIDs: {}", Kind(personal), name,
                    Texts(out.removed));
    }
    // Only the ids removed lose their rows; failed ones stay recorded for the next call. If
    // dropping the rows fails, it is logged without failing the call, and the next call takes up
    // those ids again.
    if (auto st = DropRemovals(*conn, personal, drive_id, out.removed); !st) {
      logger_->Error("failed to remove {} snapshot removals: {}", Kind(personal), st.error());
    }
    if (out.err) return pellix::Fail(std::move(*out.err));
    return pellix::Ok();
  }

  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<SnapshotDeleter> deleter_;
  pellix::logger::LoggerPtr logger_;
  // Guards hooks_ and pre_announce_; the other members are not reassigned after construction.
  std::mutex mu_;
  std::vector<SnapshotResourceDeleteFn> hooks_;
  PreAnnounceFn pre_announce_;
};

}  // namespace

std::shared_ptr<ResourceCleaner> NewResourceCleaner(std::shared_ptr<pellix::database::Service> db,
                                                    std::shared_ptr<SnapshotDeleter> deleter,
                                                    pellix::logger::LoggerPtr logger) {
  return std::make_shared<Cleaner>(std::move(db), std::move(deleter), std::move(logger));
}

}  // namespace tavix::snapshot::cleaner

#include "tavix-drive-config/client/client.h"

namespace tavix::snapshot::cleaner {
namespace {
// Carries out deletions through the drive configuration client, turning the deferred flag and the
// name into its options.
class ClientDeleter final : public SnapshotDeleter {
 public:
  explicit ClientDeleter(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status DeleteSnapshot(const std::string& dir, bool deferred, const std::string& name) override {
    namespace dc = drive_config::client;
    // An immediate deletion passes no options, and its name is ignored. A deferred one passes the
    // custom name only when it is not empty.
    dc::OptionList opts;
    if (deferred) {
      opts.push_back(dc::WithDeferredDeletion());
      if (!name.empty()) opts.push_back(dc::WithCustomDeferredDeletionName(name));
    }
    return c_->DriveSnapshotDelete(pellix::Context::Background(), dir, opts);
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};
}  // namespace

std::shared_ptr<SnapshotDeleter> NewClientDeleter(std::shared_ptr<drive_config::client::Client> client) {
  return std::make_shared<ClientDeleter>(std::move(client));
}
}  // namespace tavix::snapshot::cleaner

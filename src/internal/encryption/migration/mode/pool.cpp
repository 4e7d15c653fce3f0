/*
 * Brings one pool from "ready" to "started" in a fixed order: make its work folders, read its
 * encrypted drives and their snapshots from the database, hand these to the manager's Init, then
 * start the pool. The first failing step ends the sequence, and its error decides between a start
 * with the migration barred and no start. The pool id is the only input to the queries, which
 * share two base SELECTs so that drives, users and snapshots are chosen by the same condition.
 */
#include "internal/encryption/migration/mode/pool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/tvpath/servicepath.h"
#include "pkg/osext/classify.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

// mkdir -p with 0700 for the folders it makes.
pellix::Status MakeDir(const std::string& path) {
  std::string sofar;
  std::size_t pos = 0;
  // Makes one prefix per round, shortest first. The search begins at pos + 1, which steps over a
  // leading slash: "/a/b" gives "/a", then "/a/b" when find returns npos and substr takes the
  // whole text. A folder that exists already is fine, so the call can be repeated.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    sofar = path.substr(0, pos);
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return pellix::Failf("mkdir {}: {}", sofar, std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the last component is checked here. A
  // file higher up makes the next mkdir fail instead. An empty path makes nothing above and fails
  // at this stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pellix::Failf("mkdir {}: not a directory", path);
  return pellix::Ok();
}

pellix::Status InitMigrationDir(const std::string& pool_id) {
  const std::string base = tvpath::GetServicePathByStoragePoolID(pool_id).String() + "/" + std::string(kMigrationTmpDir);
  if (auto st = MakeDir(base + "/validation"); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create snapshot validation dir"));
  }
  if (auto st = MakeDir(base + "/recovery"); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create snapshot recovery dir"));
  }
  return pellix::Ok();
}

// Reads rows of one or two uuid columns, with pool_id bound as $1. For a one-column query the
// second uuid stays value-initialized and the caller ignores it. One value that does not parse
// fails the whole read, so no partial list is returned.
pellix::Result<std::vector<std::pair<Uuid, Uuid>>> Pairs(const pellix::Context& ctx, pellix::database::Service& db,
                                                         std::string_view sql, const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, sql, pool_id));
  std::vector<std::pair<Uuid, Uuid>> out;
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto a, tvorm::ParseUuid(r[0].Text()));
    Uuid b{};
    if (r.size() > 1) {
      PX_ASSIGN_OR_RETURN(b, tvorm::ParseUuid(r[1].Text()));
    }
    out.emplace_back(a, b);
  }
  return out;
}

// The encrypted personal drives (storage profiles) and shared drives of the pool.
constexpr std::string_view kPersonalSQL =
    "SELECT e.policy_id FROM personal_drive_encryptions e JOIN policies p ON p.id::text = e.policy_id "
    "WHERE p.storage_pool_id = $1 AND e.status = 'encrypted' ORDER BY e.created_at, e.id";
// The id after created_at breaks ties, so rows made at the same instant keep one order.
constexpr std::string_view kSharedSQL =
    "SELECT e.shared_drive_id FROM shared_drive_encryptions e JOIN shared_drives d ON d.id::text = e.shared_drive_id "
    "WHERE d.storage_pool_id = $1 AND e.status = 'encrypted' ORDER BY e.created_at, e.id";

}  // namespace

pellix::Result<EncryptedDrives> GetEncryptedDrives(const pellix::Context& ctx, pellix::database::Service& db,
                                                   const std::string& pool_id) {
  EncryptedDrives out;
  auto personal = Pairs(ctx, db, kPersonalSQL, pool_id);
  if (!personal) return pellix::Fail(pellix::Wrap(std::move(personal).error(), "get drive encryptions"));
  auto shared = Pairs(ctx, db, kSharedSQL, pool_id);
  if (!shared) return pellix::Fail(pellix::Wrap(std::move(shared).error(), "get drive encryptions"));
  for (const auto& [id, _] : *personal) out.personal.push_back(id);
  for (const auto& [id, _] : *shared) out.shared.push_back(id);

  // Personal encryptions name a storage profile while personal snapshots name a user, so this map
  // links the two. The base SELECT is cut before " ORDER BY" to serve as the subquery; its $1
  // keeps its number, so the one bound pool_id still fits.
  auto users = Pairs(ctx, db,
                     "SELECT id::text, applied_policy_id::text FROM users WHERE applied_policy_id::text IN (" +
                         std::string(kPersonalSQL.substr(0, kPersonalSQL.find(" ORDER BY"))) + ")",
                     pool_id);
  if (!users) return pellix::Fail(pellix::Wrap(std::move(users).error(), "storageProfileIDs to userIDs"));
  for (const auto& [user, profile] : *users) out.user_to_profile[user] = profile;

  auto pd = Pairs(ctx, db,
                  "SELECT s.id::text, s.user_id::text FROM personal_drive_snapshots s JOIN users u ON u.id = s.user_id "
                  "WHERE u.applied_policy_id::text IN (" +
                      std::string(kPersonalSQL.substr(0, kPersonalSQL.find(" ORDER BY"))) + ") ORDER BY s.created_at, s.id",
                  pool_id);
  if (!pd) {
    return pellix::Fail(
        pellix::Wrap(pellix::Wrap(std::move(pd).error(), "get personal drive snapshots"), "get snapshots"));
  }
  for (const auto& [id, user] : *pd) {
    // Just the id and the owner are filled in; the other fields keep their defaults.
    model::PersonalDriveSnapshot s;
    s.id = id;
    s.user_id = user;
    out.personal_snapshots.push_back(std::move(s));
  }
  auto sd = Pairs(ctx, db,
                  "SELECT s.id::text, s.shared_drive_id::text FROM shared_drive_snapshots s "
                  "WHERE s.shared_drive_id::text IN (" +
                      std::string(kSharedSQL.substr(0, kSharedSQL.find(" ORDER BY"))) + ") ORDER BY s.created_at, s.id",
                  pool_id);
  if (!sd) {
    return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(sd).error(), "get shared drive snapshots"), "get snapshots"));
  }
  for (const auto& [id, drive] : *sd) {
    model::SharedDriveSnapshot s;
    s.id = id;
    s.shared_drive_id = drive;
    out.shared_snapshots.push_back(std::move(s));
  }
  return out;
}

pellix::Status PreparePool(const pellix::Context& ctx, pellix::database::Service& db, Manager& mgr,
                           const std::string& pool_id, const pellix::logger::Logger& logger) {
  pellix::Status result = InitMigrationDir(pool_id);
  if (!result) {
    logger.Error("init migration dir of storage pool {}: {}", pool_id, result.error());
  } else {
    auto drives = GetEncryptedDrives(ctx, db, pool_id);
    // Both arms of the conditional must have one type, hence the explicit Status around the
    // database failure.
    result = drives ? mgr.Init(pool_id, drives->personal, drives->shared, drives->personal_snapshots,
                               drives->user_to_profile, drives->shared_snapshots)
                    : pellix::Status(pellix::Fail(std::move(drives).error()));
    if (!result) logger.Error("init encrypt mode manager for storage pool {}: {}", pool_id, result.error());
  }
  // Starting comes last, because registrations are let through from then on and the mode list must
  // be in place by that time.
  if (result) {
    mgr.Start(pool_id);
    logger.Info("start encrypt mode mgr for storage pool {} successfully", pool_id);
    return result;
  }
  // Both conditions must hold: the list was not written, and the cause was a full device. The
  // failure is still returned after this limited start, so an error result does not by itself mean
  // the pool is stopped.
  if (pellix::Is(result.error(), kErrMigrationListNotSet) && osext::IsNoSpaceLeftOnDevice(&result.error())) {
    mgr.Start(pool_id, {ProhibitedOperationOption({std::string(kOpEncryptionMigration)})});
    logger.Info("start encrypt mode mgr for storage pool {} with encryption migration prohibited", pool_id);
  } else {
    logger.Warn("skip starting encrypt mode mgr for storage pool {}", pool_id);
  }
  return result;
}

}  // namespace tavix::encryption::migration::mode

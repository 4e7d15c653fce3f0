/*
 * Decides from row counts whether shared drives rule out an encryption or password change. Each
 * check binds its drives or its pool to a count query, passes a failed lookup on with a note of
 * what was being checked, and answers a count above zero with a refusal. Nothing is kept between
 * calls. The header helper stands apart: it works on the text alone and needs no database.
 */
#include "internal/api/encryption/checks.h"

#include "internal/api/encryption/errors.h"
#include "internal/drives/drive_query.h"

namespace tavix::api::encryption {

namespace {

// A WORM drive: a configuration that is there and is no JSON null.
constexpr std::string_view kIsWorm = "worm IS NOT NULL AND jsonb_typeof(worm::jsonb) <> 'null'";

// A query that yields no row counts as 0 and so refuses nothing; a lookup error passes up bare,
// for the caller to wrap.
pellix::Result<std::int64_t> Count(const pellix::Context& ctx, pellix::database::Service& db, const std::string& sql,
                                   const std::string& arg) {
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, sql, arg));
  if (!row) return std::int64_t{0};
  return (*row)[0].Int();
}

}  // namespace

pellix::Status CheckNFSBlocksEncryption(const pellix::Context& ctx, pellix::database::Service& db,
                                        const std::vector<model::Uuid>& shared_drives) {
  if (shared_drives.empty()) return pellix::Ok();
  // The whole list travels as one text argument that the SQL casts to uuid[], so the statement is
  // the same for one drive or fifty.
  const std::string ids = drives::UuidArray(shared_drives);
  auto exported =
      Count(ctx, db, "SELECT count(*) FROM nfs_shared_drive_rules WHERE shared_drive_id = ANY($1::uuid[])", ids);
  if (!exported) return pellix::Fail(pellix::Wrap(exported.error(), "check NFS export"));
  if (*exported > 0) return pellix::Fail(kErrDriveNFSExported);
  // IS TRUE counts a NULL flag as not isolated.
  auto isolated =
      Count(ctx, db, "SELECT count(*) FROM shared_drives WHERE id = ANY($1::uuid[]) AND nfs_isolated IS TRUE", ids);
  if (!isolated) return pellix::Fail(pellix::Wrap(isolated.error(), "check NFS isolated"));
  if (*isolated > 0) return pellix::Fail(kErrDriveNFSIsolated);
  return pellix::Ok();
}

pellix::Status CheckWormBlocksSecurityChange(const pellix::Context& ctx, pellix::database::Service& db,
                                             const std::vector<model::Uuid>& shared_drives,
                                             const pellix::Sentinel& refusal) {
  if (shared_drives.empty()) return pellix::Ok();
  auto worm = Count(ctx, db,
                    "SELECT count(*) FROM shared_drives WHERE id = ANY($1::uuid[]) AND " + std::string(kIsWorm),
                    drives::UuidArray(shared_drives));
  if (!worm) return pellix::Fail(pellix::Wrap(worm.error(), "check WORM drive"));
  if (*worm > 0) return pellix::Fail(refusal);
  return pellix::Ok();
}

pellix::Status CheckWormBlocksPasswordChange(const pellix::Context& ctx, pellix::database::Service& db,
                                             std::string_view pool_id) {
  // The join drops drives without an encryption row. A WORM drive still 'decrypting' blocks the
  // change just as an 'encrypted' one does.
  auto worm = Count(ctx, db,
                    "SELECT count(*) FROM shared_drives sd JOIN shared_drive_encryptions e ON e.shared_drive_id = sd.id::text "
                    "WHERE sd.storage_pool_id = $1 AND sd." + std::string(kIsWorm) +
                        " AND e.status IN ('encrypted', 'encrypting', 'decrypting')",
                    std::string(pool_id));
  if (!worm) return pellix::Fail(pellix::Wrap(worm.error(), "check WORM drive in pool"));
  if (*worm > 0) return pellix::Fail(kErrWormEncryptedDriveInPool);
  return pellix::Ok();
}

std::string TokenOfHeader(std::string_view value) {
  constexpr std::string_view kBearer = "Bearer ";
  // Exactly one blank goes with the prefix: "Bearer  abc" becomes " abc", and "Bearer " (7
  // characters, above the limit of 6) becomes empty.
  if (value.size() > kBearer.size() - 1 && value.starts_with(kBearer)) value.remove_prefix(kBearer.size());
  // The prefix with nothing after it, its blank lost to the header's trimming, carries no token.
  if (value == kBearer.substr(0, kBearer.size() - 1)) return std::string();
  return std::string(value);
}

}  // namespace tavix::api::encryption

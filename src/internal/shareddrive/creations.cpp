/*
 * Stores the progress of each creation as one row, which Begin inserts, DatasetMade marks and End
 * deletes, in that order. List reads back the rows that never reached End, so the undo knows each
 * drive's pool, folder and whether its dataset was noted. Every method runs a single statement and
 * wraps a database error with the step that failed.
 */
#include "internal/shareddrive/creations.h"

#include <fmt/format.h>

#include "internal/shareddrive/shareddrive.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {

pellix::Status CreationJournal::Begin(const pellix::Context& ctx, const UnfinishedCreation& c) const {
  // The key column holds the lowercased name, so "Team" and "TEAM" both give "team" and collide,
  // while dir_name keeps the spelling needed to find the folder. Leaving the check to the insert
  // means two simultaneous callers cannot both pass it.
  auto r = db_->Query(ctx,
                      "INSERT INTO shared_drive_creations (drive_id, storage_pool_id, dir_name, dir_key) "
                      "VALUES ($1::uuid, $2, $3, LOWER($3))",
                      tvorm::ToString(c.drive_id), c.storage_pool_id, c.dir_name);
  if (r) return pellix::Ok();
  if (tvorm::IsUniqueViolation(r.error())) {
    return pellix::Fail(pellix::Error(kErrDirectoryNameConflict, fmt::format("directory name conflict: [{}]", c.dir_name)));
  }
  return pellix::Fail(pellix::Wrap(r.error(), "recorded shared drive creation err"));
}

pellix::Status CreationJournal::DatasetMade(const pellix::Context& ctx, const tvorm::Uuid& id) const {
  // An id without a row updates nothing and still counts as success.
  auto r = db_->Query(ctx, "UPDATE shared_drive_creations SET created_dataset = true WHERE drive_id = $1::uuid",
                      tvorm::ToString(id));
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "recorded shared drive dataset err"));
  return pellix::Ok();
}

pellix::Status CreationJournal::End(const pellix::Context& ctx, const tvorm::Uuid& id) const {
  // Deleting a row that is already gone succeeds too, so End can be repeated.
  auto r = db_->Query(ctx, "DELETE FROM shared_drive_creations WHERE drive_id = $1::uuid", tvorm::ToString(id));
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "ended shared drive creation record err"));
  return pellix::Ok();
}

pellix::Result<std::vector<UnfinishedCreation>> CreationJournal::List(const pellix::Context& ctx,
                                                                     const std::string& pool_id) const {
  auto rows = db_->Query(ctx,
                         "SELECT drive_id::text, storage_pool_id, dir_name, created_dataset FROM shared_drive_creations "
                         "WHERE $1 = '' OR storage_pool_id = $1 ORDER BY created_at, drive_id",
                         pool_id);
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "listed unfinished shared drive creations err"));
  std::vector<UnfinishedCreation> out;
  for (const auto& row : *rows) {
    // One row that does not parse fails the whole list, not just that entry.
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(row[0].Text()));
    PX_ASSIGN_OR_RETURN(auto made, row[3].Bool());
    out.push_back({.drive_id = id,
                   .storage_pool_id = std::string(row[1].Text()),
                   .dir_name = std::string(row[2].Text()),
                   .created_dataset = made});
  }
  return out;
}

}  // namespace tavix::shareddrive

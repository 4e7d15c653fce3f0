#include "internal/filesharing/repairs.h"

#include <vector>

#include "pellix/logger/failure.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

void SingleLinkPerFileMigration(const pellix::Context& ctx, const pellix::logger::LoggerPtr& log,
                                pellix::database::Service& db, brevane::sharedtoken::Manager& tokens) {
  std::vector<std::string> held;
  auto st = db.WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    if (auto del = tvorm::Exec(tx, "DELETE FROM file_sharings_users_migrate_single_link_per_file"); !del) {
      return pellix::Fail(pellix::Wrap(del.error(), "delete from file_sharings_users migrate table"));
    }
    // Row order: the order the rows were moved in.
    auto got = tvorm::Pluck<std::string>(
        tx, "WITH gone AS (DELETE FROM file_sharings_migrate_single_link_per_file RETURNING ctid, token) "
            "SELECT COALESCE(token, '') FROM gone ORDER BY ctid");
    if (!got) return pellix::Fail(pellix::Wrap(got.error(), "delete from file_sharings migration table"));
    held = std::move(*got);
    return {};
  });
  if (!st) {
    pellix::logger::Failed(*log, ctx, "failed to migrate database for single-link-per-file: {}", st.error());
    return;
  }
  std::vector<pellix::Error> failures;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].empty()) continue;
    if (auto r = tokens.Revoke(ctx, held[i]); !r) {
      failures.push_back(pellix::Wrapf(r.error(), "token {} of {}", i + 1, held.size()));
    }
  }
  log->Warn("revoke token for single-link-per-file migration: {}",
            failures.empty() ? std::string("<nil>") : pellix::Join(std::move(failures)).message());
}

void OrphanedCreatorMigration(const pellix::Context& ctx, const pellix::logger::LoggerPtr& log,
                              pellix::database::Service& db, const std::string& owner_id) {
  if (owner_id.empty()) {
    log->Warn("orphaned creator migration skipped: owner ID is empty");
    return;
  }
  std::int64_t changed = 0;
  auto st = db.WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    auto n = tvorm::Exec(tx,
                         "UPDATE file_sharings f SET created_by = $1::uuid, updated_at = now() "
                         "WHERE NOT EXISTS (SELECT 1 FROM users u WHERE u.id = f.created_by)",
                         owner_id);
    if (!n) return pellix::Fail(pellix::Wrap(n.error(), "update file_sharings with orphaned creator"));
    changed = *n;
    return {};
  });
  if (!st) {
    pellix::logger::Failed(*log, ctx, "failed to migrate file_sharings with orphaned creator: {}", st.error());
    return;
  }
  if (changed == 0) {
    log->Info("orphaned creator migration completed, no orphaned file sharings found");
  } else {
    log->Info("migrated {} file sharings with orphaned creators to console owner {}", changed, owner_id);
  }
}

}  // namespace tavix::filesharing

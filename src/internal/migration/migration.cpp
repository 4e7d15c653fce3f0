/*
 * Gives access to the compiled-in SQL: numbered migrations are parsed into a versioned list, while
 * staging scripts are run directly, in name order, within one WithTx call.
 */
#include "internal/migration/migration.h"

#include <algorithm>

#include "internal/migration/embedded.h"

namespace tavix::migration {

pellix::Result<std::vector<pellix::database::Migration>> Numbered() {
  return pellix::database::ParseMigrations(NumberedFiles());
}

std::int64_t LatestVersion() {
  auto all = Numbered();
  // Zero stands for both an empty list and a parse error. The last entry is taken as the newest,
  // which relies on ascending order.
  return all && !all->empty() ? all->back().version : 0;
}

pellix::Status ApplyScripts(pellix::database::Service& db, const pellix::Context& ctx,
                            std::span<const pellix::database::MigrationFile> files) {
  std::vector<pellix::database::MigrationFile> scripts;
  std::copy_if(files.begin(), files.end(), std::back_inserter(scripts),
               [](const auto& f) { return f.name.ends_with(".sql"); });
  // Names compare as text, so "10_a.sql" runs before "2_a.sql".
  std::sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return db.WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    for (const auto& f : scripts) {
      // The first failing script ends the run, and its name goes into the error.
      if (auto st = tx.ExecScript(f.content); !st) {
        return pellix::Fail(pellix::Wrapf(std::move(st).error(), "apply staging/{}", f.name));
      }
    }
    return pellix::Ok();
  });
}

pellix::Status ApplyStaging(pellix::database::Service& db, const pellix::Context& ctx) {
  return ApplyScripts(db, ctx, StagingFiles());
}

}  // namespace tavix::migration

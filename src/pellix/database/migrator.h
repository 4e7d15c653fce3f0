// Numbered schema migrations.
//
// A migration is a pair of scripts named "<version>_<title>.up.sql" and
// "<version>_<title>.down.sql". The version reached is kept in the table
// schema_migrations (version bigint primary key, dirty boolean), one row.
//
// Each script runs in one transaction together with the update of that row, so a
// failing script leaves the previous version in place, clean. A version found dirty
// (left by an older runner that did not work this way) is taken back to the version
// before it and its script is run again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::database {

inline constexpr Sentinel kNoChange{"no change"};
inline constexpr Sentinel kUnknownVersion{"no migration for version", Kind::kNotFound};

struct Migration {
  std::int64_t version = 0;
  std::string title;
  std::string up;
  std::string down;
};

// A named script, e.g. {"000001_settings.up.sql", "CREATE TABLE ..."}.
struct MigrationFile {
  std::string_view name;
  std::string_view content;
};

// Pairs the files into migrations sorted by version. Names that do not match the
// pattern are ignored; a version with two up (or two down) files is an error.
[[nodiscard]] Result<std::vector<Migration>> ParseMigrations(std::span<const MigrationFile> files);
// The same for the files of a folder.
[[nodiscard]] Result<std::vector<Migration>> LoadMigrations(const std::filesystem::path& dir);

class Migrator {
 public:
  struct Version {
    std::int64_t version = 0;  // 0: nothing applied yet
    bool dirty = false;
  };

  Migrator(std::shared_ptr<Service> db, std::vector<Migration> migrations, std::int64_t target_version,
           logger::LoggerPtr logger);

  // The recorded version (creating the version table when missing).
  [[nodiscard]] Result<Version> GetVersion(const Context& ctx);
  // Brings the schema to the target version; being there already is success.
  [[nodiscard]] Status EnsureMigrations(const Context& ctx);
  // Moves to `version` step by step; kNoChange when already there.
  [[nodiscard]] Status Migrate(const Context& ctx, std::int64_t version);
  // Records `version` as current and clean without running anything.
  [[nodiscard]] Status Force(const Context& ctx, std::int64_t version);

  std::int64_t target_version() const { return target_; }
  const std::vector<Migration>& migrations() const { return migrations_; }

 private:
  [[nodiscard]] Status Step(const Context& ctx, const Migration& m, bool up, std::int64_t new_version);
  const Migration* Find(std::int64_t version) const;

  std::shared_ptr<Service> db_;
  std::vector<Migration> migrations_;
  std::int64_t target_;
  logger::LoggerPtr logger_;
};

}  // namespace pellix::database

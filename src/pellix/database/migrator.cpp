/*
 * Parses script files into migrations and moves a database between their versions, one transaction
 * a step. A Migrator sorts its migrations by version, since its walks depend on that order.
 * EnsureMigrations reads the recorded version, clears a dirty one with Force, then calls Migrate,
 * which reads the version again and runs Step for the scripts between it and the goal. The state
 * they share is the row in schema_migrations, so finished steps outlive a later failure.
 */
#include "pellix/database/migrator.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace pellix::database {

Result<std::vector<Migration>> ParseMigrations(std::span<const MigrationFile> files) {
  std::map<std::int64_t, Migration> byVersion;
  // Kept apart from the script text so that an empty file still counts as present when duplicates
  // and missing up files are looked for.
  std::map<std::int64_t, std::pair<bool, bool>> seen;  // up, down
  for (const MigrationFile& f : files) {
    // <digits>_<title>.(up|down).sql
    std::string_view name = f.name;
    auto underscore = name.find('_');
    if (underscore == 0 || underscore == std::string_view::npos) continue;
    bool up = name.ends_with(".up.sql");
    if (!up && !name.ends_with(".down.sql")) continue;
    std::string_view digits = name.substr(0, underscore);
    // The suffixes hold no underscore, so the first one lies before them and the length cannot
    // wrap. "2_two.down.sql" has 14 characters and its underscore at 1: 14 - 1 - 1 - 9 leaves 3,
    // "two".
    std::string_view title = name.substr(underscore + 1, name.size() - underscore - 1 - (up ? 7 : 9));
    std::int64_t version = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // from_chars passes over all the digits even on overflow, so "1a_x.up.sql" is skipped here
    // while a number too large for 64 bits goes on to the error below.
    if (end != digits.data() + digits.size()) continue;
    if (ec != std::errc()) return Failf("migration {}: version out of range", name);
    if (version <= 0) return Failf("migration {}: versions start at 1", name);
    Migration& mig = byVersion[version];
    if (!mig.title.empty() && mig.title != title) {
      return Failf("migration {}: version {} has two titles ({} and {})", name, version, mig.title, title);
    }
    mig.version = version;
    mig.title = std::string(title);
    bool& flag = up ? seen[version].first : seen[version].second;
    if (flag) return Failf("migration {}: version {} has two {} files", name, version, up ? "up" : "down");
    flag = true;
    (up ? mig.up : mig.down) = std::string(f.content);
  }
  std::vector<Migration> out;
  for (auto& [version, mig] : byVersion) {
    if (!seen[version].first) return Failf("migration {}_{}: no up file", version, mig.title);
    out.push_back(std::move(mig));
  }
  return out;
}

Result<std::vector<Migration>> LoadMigrations(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> contents;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return Failf("read {}: cannot open", it->path().string());
    std::ostringstream text;
    text << in.rdbuf();
    contents.emplace_back(it->path().filename().string(), text.str());
  }
  // A folder that cannot be opened ends the loop at once and arrives here, instead of passing for
  // a folder without migrations.
  if (ec) return Failf("list migrations in {}: {}", dir.string(), ec.message());
  std::vector<MigrationFile> files;
  // The views point into contents, so they are taken only once it is full: growing the vector
  // could move the strings under them. ParseMigrations copies the text, so its result outlives
  // both vectors.
  for (const auto& [name, text] : contents) files.push_back({name, text});
  return ParseMigrations(files);
}

Migrator::Migrator(std::shared_ptr<Service> db, std::vector<Migration> migrations, std::int64_t target_version,
                   logger::LoggerPtr logger)
    : db_(std::move(db)), migrations_(std::move(migrations)), target_(target_version), logger_(std::move(logger)) {
  if (!logger_) logger_ = logger::Discard();
  std::sort(migrations_.begin(), migrations_.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
}

const Migration* Migrator::Find(std::int64_t version) const {
  for (const auto& m : migrations_) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

Result<Migrator::Version> Migrator::GetVersion(const Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(conn.ExecScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)"));
  PX_ASSIGN_OR_RETURN(auto rows, conn.Query("SELECT version, dirty FROM schema_migrations ORDER BY version DESC LIMIT 1"));
  // Version 0 is stored as no row at all: Record inserts nothing for it.
  if (rows.empty()) return Version{};
  PX_ASSIGN_OR_RETURN(std::int64_t version, rows[0][0].Int());
  PX_ASSIGN_OR_RETURN(bool dirty, rows[0][1].Bool());
  return Version{version, dirty};
}

namespace {

Status Record(Querier& q, std::int64_t version) {
  PX_TRY(q.Query("DELETE FROM schema_migrations"));
  if (version > 0) PX_TRY(q.Query("INSERT INTO schema_migrations (version, dirty) VALUES ($1, false)", version));
  return Ok();
}

}  // namespace

Status Migrator::Force(const Context& ctx, std::int64_t version) {
  PX_TRY(GetVersion(ctx));  // makes sure the table exists
  // The number is not checked against the migrations: forcing 9 where the highest is 4 succeeds,
  // and Migrate then refuses to start from it.
  return db_->WithTx(ctx, [&](Tx& tx) { return Record(tx, version); });
}

Status Migrator::Step(const Context& ctx, const Migration& m, bool up, std::int64_t new_version) {
  const std::string& script = up ? m.up : m.down;
  std::string file = fmt::format("{}_{}.{}.sql", m.version, m.title, up ? "up" : "down");
  // An empty down script counts as missing and is refused before a transaction starts; an empty up
  // script is let through.
  if (!up && script.empty()) return Failf("migration {}: no down file", file);
  auto st = db_->WithTx(ctx, [&](Tx& tx) -> Status {
    PX_TRY(tx.ExecScript(script));
    return Record(tx, new_version);
  });
  if (!st) return Fail(Wrapf(std::move(st).error(), "migration {}", file));
  return Ok();
}

Status Migrator::Migrate(const Context& ctx, std::int64_t version) {
  if (version != 0 && Find(version) == nullptr) return Fail(Error(kUnknownVersion, fmt::format("no migration for version {}", version)));
  PX_ASSIGN_OR_RETURN(Version cur, GetVersion(ctx));
  if (cur.version == version) return Fail(kNoChange);
  if (cur.version != 0 && Find(cur.version) == nullptr) {
    return Fail(Error(kUnknownVersion, fmt::format("database is at version {}, which no migration here knows", cur.version)));
  }
  if (cur.version < version) {
    // From 1 to 4 with versions 1, 2 and 4 this runs 2, then 4. Each step commits alone, so if 4
    // fails the database stays at 2.
    for (const auto& m : migrations_) {
      if (m.version > cur.version && m.version <= version) PX_TRY(Step(ctx, m, true, m.version));
    }
    return Ok();
  }
  for (auto it = migrations_.rbegin(); it != migrations_.rend(); ++it) {
    if (it->version > cur.version || it->version <= version) continue;
    auto next = std::next(it);
    // The version recorded is the next lower one known, not the number minus one: undoing 4
    // records 2, and undoing the lowest records 0.
    PX_TRY(Step(ctx, *it, false, next == migrations_.rend() ? 0 : next->version));
  }
  return Ok();
}

Status Migrator::EnsureMigrations(const Context& ctx) {
  auto cur = GetVersion(ctx);
  if (!cur) {
    logger_->Error("Get migrator version failed: {}", cur.error());
    return Fail(std::move(cur).error());
  }
  logger_->Debug("database migration: currentVersion={} dirty={} targetVersion={}", cur->version, cur->dirty, target_);
  if (cur->dirty) {
    // The dirty version's script did not finish: go back to the version before it
    // and run that script again.
    std::int64_t previous = 0;
    // Ascending order makes the last match the nearest lower version: among 1, 2 and 4, dirty at 4
    // gives 2 and dirty at 1 gives 0.
    for (const auto& m : migrations_) {
      if (m.version < cur->version) previous = m.version;
    }
    logger_->Warn("database schema is dirty at version {}, forcing to version {} before migrating", cur->version,
                  previous);
    // Commits before the script runs again, so if that run fails the version before it stays
    // recorded as clean.
    if (auto st = Force(ctx, previous); !st) {
      logger_->Error("Force set migrator version failed: {}", st.error());
      return st;
    }
    cur->version = previous;
  }
  if (cur->version != target_) {
    logger_->Info("starting database migration: {} from v{} to v{}", target_ < cur->version ? "downgrading" : "upgrading",
                  cur->version, target_);
  }
  auto st = Migrate(ctx, target_);
  if (!st && Is(st.error(), kNoChange)) {
    logger_->Info("database schema already at v{}, no migration needed", target_);
    return Ok();
  }
  if (!st) {
    logger_->Error("Migrate failed: {}", st.error());
    return st;
  }
  logger_->Info("database migration completed: now at v{}", target_);
  return Ok();
}

}  // namespace pellix::database

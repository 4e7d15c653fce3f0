// The task manager's volume migrations: installations from before the pool databases
// carry their tasks, backup states and versions only in the main database. Three
// numbered steps copy them out to the pools once; the main database's key-value store
// records the last step done, so each step runs once per installation. Every write is
// an upsert or an insert that keeps existing rows, so a step can be rerun safely.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "pkg/keyval/keyval.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace {

namespace fs = std::filesystem;

pellix::Context Bg() { return pellix::Context::Background(); }

// A backup version joined with its backup state, scanned straight into the pool's form.
const tvorm::Table<VolumeSnapshot>& SnapshotRowTable() {
  using R = VolumeSnapshot;
  static const tvorm::Table<R> t("m365_snapshots", {
                                                       tvorm::Col<R>("entity_type", &R::entity_type),
                                                       tvorm::Col<R>("entity_id", &R::entity_id),
                                                       tvorm::Col<R>("service", &R::service),
                                                       tvorm::Col<R>("version", &R::version),
                                                       tvorm::Col<R>("created_at", &R::created_at),
                                                   });
  return t;
}

constexpr std::string_view kSnapshotQuery =
    "SELECT bs.entity_type, bs.entity_id, bs.service, s.version, s.created_at FROM m365_snapshots s "
    "INNER JOIN m365_task_service_backup_states bs ON bs.id = s.backup_state_id WHERE bs.task_id = $1";

pellix::Status JoinErrors(const std::vector<pellix::Error>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return pellix::Fail(errors.front());
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.message();
  }
  return pellix::Fail(pellix::Error(std::move(text)));
}

}  // namespace

pellix::Result<int> TaskManager::GetVolumeMigrationVersion() {
  keyval::DBKeyVal kv(store_->GetDB());
  auto v = kv.Get<int>(Bg(), kVolumeMigrationVersionKey);
  if (!v) {
    if (pellix::Is(v.error(), tvorm::kRecordNotFound)) return 0;
    return pellix::Fail(std::move(v).error());
  }
  return *v;
}

void TaskManager::StartVolumeMigration(const pellix::Context& ctx) {
  auto [child, cancel] = pellix::WithCancel(ctx);
  {
    std::lock_guard lock(volume_migration_mu_);
    volume_migration_cancel_ = cancel;
  }
  volume_migration_.Start([this, child = std::move(child)] { RunVolumeMigrationWithRetry(child); });
}

void TaskManager::WaitVolumeMigration() { volume_migration_.JoinAll(); }

void TaskManager::RunVolumeMigrationWithRetry(const pellix::Context& ctx) {
  if (auto v = GetVolumeMigrationVersion(); !v) {
    logger_->Warn("volume migration: failed to get current version: {}", v.error().message());
  } else if (*v >= kVolumeMigrationTarget) {
    return;
  }
  auto wait = std::chrono::duration_cast<pellix::clock::Duration>(std::chrono::seconds(2));
  const auto max_wait = std::chrono::duration_cast<pellix::clock::Duration>(std::chrono::seconds(30));
  for (int attempt = 1;; ++attempt) {
    if (ctx.Done()) return;
    auto st = ApplyVolumeMigrations();
    if (st) return;
    logger_->Warn("volume migration attempt {} failed: {}, retrying in {}", attempt, st.error().message(),
                  std::chrono::duration_cast<std::chrono::seconds>(wait));
    if (!clock_->Sleep(ctx, wait)) return;
    wait = std::min(wait * 2, max_wait);
  }
}

pellix::Status TaskManager::ApplyVolumeMigrations() {
  auto current = GetVolumeMigrationVersion();
  if (!current) return pellix::Fail(pellix::Wrap(std::move(current).error(), "get current migration version"));
  auto step = [this](int i) {
    switch (i) {
      case 1:
        return RunVolumeMigrationV1();
      case 2:
        return RunVolumeMigrationV2();
      default:
        return RunVolumeMigrationV3();
    }
  };
  keyval::DBKeyVal kv(store_->GetDB());
  for (int i = *current + 1; i <= kVolumeMigrationTarget; ++i) {
    logger_->Info("running volume migration v{}", i);
    if (auto st = step(i); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), fmt::format("volume migration v{}", i)));
    }
    if (auto st = kv.Store(Bg(), kVolumeMigrationVersionKey, i); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), fmt::format("volume migration v{}: persist version", i)));
    }
    logger_->Info("volume migration v{} completed", i);
  }
  return {};
}

pellix::Status TaskManager::ForEachTaskDir(
    int step, const std::function<pellix::Status(const fs::path& pool, const fs::path& task_dir,
                                                 const M365BackupTask& task)>& work) {
  auto tasks = store_->ListTasks();
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks).error(), "list tasks"));
  std::vector<pellix::Error> errors;
  for (const auto& task : *tasks) {
    const std::string id = tvorm::ToString(task.id);
    auto pool = resolve_pool_path_(task.storage_pool_id);
    if (!pool) continue;  // the pool is not on this system: nothing to copy to
    const fs::path dir = *pool / ".m365_backups" / "tasks" / id;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // never initialised on this pool
      const std::string why = std::error_code(errno, std::generic_category()).message();
      logger_->Warn("volume migration v{}: task {}: stat task path: {}", step, id, why);
      errors.push_back(pellix::Error(fmt::format("task {}: stat task path: {}", id, why)));
      continue;
    }
    if (auto s = work(*pool, dir, task); !s) errors.push_back(std::move(s).error());
  }
  return JoinErrors(errors);
}

pellix::Status TaskManager::RunVolumeMigrationV1() {
  return ForEachTaskDir(1, [this](const fs::path& pool, const fs::path&, const M365BackupTask& task) -> pellix::Status {
    if (console_backup_) console_backup_->MigrateOneTask(pool, task);
    return {};
  });
}

namespace {

// Opens the task database, copies what `read` gives with `write`, closes it again; the
// step's messages name what is copied.
template <typename Read, typename Write>
pellix::Status CopyToTaskDB(const pellix::logger::LoggerPtr& logger, int step, std::string_view what,
                            const fs::path& task_dir, const std::string& id,
                            const std::vector<safesqlite::Option>& sqlite_options, Read&& read, Write&& write) {
  auto db = TaskVolumeDB::Open(task_dir / "task.db", {}, sqlite_options);
  if (!db) {
    logger->Warn("volume migration v{}: task {}: open volume db: {}", step, id, db.error().message());
    return pellix::Fail(pellix::Wrap(std::move(db).error(), fmt::format("task {}: open volume db", id)));
  }
  auto close = [&] { (void)(*db)->Close(); };
  auto rows = read();
  if (!rows) {
    close();
    logger->Warn("volume migration v{}: task {}: query {}: {}", step, id, what, rows.error().message());
    return pellix::Fail(pellix::Wrap(std::move(rows).error(), fmt::format("task {}: query {}", id, what)));
  }
  auto st = write(**db, *rows);
  close();
  if (!st) {
    logger->Warn("volume migration v{}: task {}: write {}: {}", step, id, what, st.error().message());
    return pellix::Fail(pellix::Wrap(std::move(st).error(), fmt::format("task {}: write {}", id, what)));
  }
  return {};
}

}  // namespace

pellix::Status TaskManager::RunVolumeMigrationV2() {
  return ForEachTaskDir(2, [this](const fs::path&, const fs::path& dir, const M365BackupTask& task) {
    return CopyToTaskDB(
        logger_, 2, "backup states", dir, tvorm::ToString(task.id), sqlite_options_,
        [&]() -> pellix::Result<std::vector<VolumeBackupState>> {
          PX_ASSIGN_OR_RETURN(auto conn, store_->GetDB()->Acquire(Bg()));
          PX_ASSIGN_OR_RETURN(auto states, tvorm::Find(conn, BackupStateTable(), "WHERE task_id = $1", task.id));
          std::vector<VolumeBackupState> out;
          out.reserve(states.size());
          for (const auto& s : states) out.push_back(s.ToVolumeBackupState());
          return out;
        },
        [](TaskVolumeDB& db, const std::vector<VolumeBackupState>& rows) { return db.WriteBackupStates(rows); });
  });
}

pellix::Status TaskManager::RunVolumeMigrationV3() {
  return ForEachTaskDir(3, [this](const fs::path&, const fs::path& dir, const M365BackupTask& task) {
    return CopyToTaskDB(
        logger_, 3, "snapshots", dir, tvorm::ToString(task.id), sqlite_options_,
        [&]() -> pellix::Result<std::vector<VolumeSnapshot>> {
          PX_ASSIGN_OR_RETURN(auto conn, store_->GetDB()->Acquire(Bg()));
          return tvorm::Query(conn, SnapshotRowTable(), kSnapshotQuery, task.id);
        },
        [](TaskVolumeDB& db, const std::vector<VolumeSnapshot>& rows) { return db.WriteSnapshots(rows); });
  });
}

}  // namespace tavix::m365backup

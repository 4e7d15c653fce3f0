// ConsoleBackup: keeps every task's configuration in its pool's volume database and
// rebuilds tasks, their backup states and versions in the main database from a pool's
// files after the main database was lost or replaced (a console restore, a pool moved to
// a new console). It holds no state of its own: the VolumeDBManager serialises opens,
// SQLite serialises writers to one file and the main database's keys resolve concurrent
// upserts.
#pragma once

#include <filesystem>
#include <memory>

#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/volumedb.h"

namespace tavix::m365backup {

class ConsoleBackup {
 public:
  ConsoleBackup(std::shared_ptr<TaskStore> store, std::shared_ptr<VolumeDBManager> volumes,
                pellix::logger::LoggerPtr logger);

  // `pool` is the pool's service directory throughout.
  [[nodiscard]] pellix::Status StoreTaskConfig(const M365BackupTask& task, const std::filesystem::path& pool);
  [[nodiscard]] pellix::Status DeleteTaskConfig(const std::filesystem::path& pool, const Uuid& task_id);
  // StoreTaskConfig for a task whose directory exists; failures are logged.
  void MigrateOneTask(const std::filesystem::path& pool, const M365BackupTask& task);
  // Recreates every task of the pool's volume database; true when a task row was
  // inserted or overwritten. Never fails: trouble is logged.
  bool RestoreFromVolumeDB(const std::filesystem::path& pool);
  bool RestoreOneTask(const std::filesystem::path& pool, M365BackupTask task);

  [[nodiscard]] const std::shared_ptr<VolumeDBManager>& Volumes() const { return volumes_; }

  static std::filesystem::path VolumeDBPath(const std::filesystem::path& pool);
  static std::filesystem::path TaskDir(const std::filesystem::path& pool, const Uuid& task_id);

 private:
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  pellix::logger::LoggerPtr logger_;

};

}  // namespace tavix::m365backup

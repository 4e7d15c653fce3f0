/*
 * Writes one backup document from the sections of the registered services and later restores it
 * into the database, keeping a record of how each restore ended. Backup asks the services in turn
 * for their sections over one shared connection, and a failure runs the cancel functions gathered
 * so far. Restore checks the document's versions, then hands the sections back either in one
 * transaction or in a must-succeed phase followed by a best-effort one. PostRestore is a separate
 * entry point that reads the document again, raises the schema, applies staging migrations and
 * runs the appended steps. Services and post-restore steps have to be appended before these calls,
 * since each call walks the lists as they stand.
 */
#include "internal/backup/service.h"

#include <cmath>
#include <filesystem>

#include "internal/backup/metadata.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::backup {

namespace {

// The folder's own path, for the services that are handed a path (the configuration
// service writes its file beside the document): the opened folder when there is one.
std::string RealDir(int dir_fd, const std::string& dir) {
  // A negative descriptor means no folder was opened, so the given path is used as it is.
  if (dir_fd < 0) return dir;
  std::error_code ec;
  // On Linux this link names the folder the descriptor refers to now, so the result stays right
  // even if the folder was renamed after it was opened. If the link can't be read, the given path
  // is the fallback.
  auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec);
  return ec ? dir : real.string();
}

// Runs the gathered cancel functions in the order they were added, skipping empty ones. The list
// is emptied afterwards, so a second call with it does nothing.
void RunUndo(std::vector<data::CancelFunc>& undo) {
  for (auto& step : undo)
    if (step) step();
  undo.clear();
}

}  // namespace

pellix::Status ResultManager::SaveRestoreResult(const pellix::Error* err) {
  // A partial restore counts as a success, yet its message is still stored. A null error gives
  // is_success true and a NULL message, kErrPartialRestore gives true with a message, and any
  // other error gives false with a message.
  const bool success = err == nullptr || pellix::Is(*err, brevane::backup::kErrPartialRestore);
  std::optional<std::string> message;
  if (err) message = err->message();
  auto res = db_->Query(pellix::Context::Background(),
                        "INSERT INTO system_restore_results (id, created_at, updated_at, is_success, error_message) "
                        "VALUES ($1::uuid, now(), now(), $2, $3)",
                        tvorm::ToString(tvorm::NewUuid()), success, message);
  if (!res) return pellix::Fail(std::move(res).error());
  return pellix::Ok();
}

// Reads the newest row only, so a later result overrides an earlier one. An empty table yields
// true together with kNoRestoreRecord, so a caller has to look at the error as well as the flag to
// tell "never restored" from "restored".
std::pair<bool, std::optional<pellix::Error>> ResultManager::IsLastRestoreSuccess() {
  auto row = db_->QueryRow(pellix::Context::Background(),
                           "SELECT is_success FROM system_restore_results ORDER BY created_at DESC LIMIT 1");
  if (!row) return {false, std::move(row).error()};
  if (!row->has_value()) return {true, pellix::Error(kNoRestoreRecord)};
  auto ok = (**row)[0].Bool();
  if (!ok) return {false, std::move(ok).error()};
  return {*ok, std::nullopt};
}

pellix::Result<std::vector<std::string>> StoragePoolProvider::GetPoolIDs() {
  // Without a query function the list is empty and there is no error, so the metadata step simply
  // has no pools to write to.
  if (!fn_) return std::vector<std::string>{};
  auto ids = fn_();
  if (!ids) return pellix::Fail(pellix::Wrap(std::move(ids).error(), "query storage pool IDs"));
  return ids;
}

// The comma expression makes Check run on the options before they are moved into the member;
// swapping the two would check a moved-from object. The discard logger lets the other methods log
// without testing for null.
ConfigBackupService::ConfigBackupService(ServiceOptions options)
    : o_((pellix::MustHave(options.Check()), std::move(options))) {
  if (!o_.logger) o_.logger = pellix::logger::Discard();
}

// The order of appending is the order in which services are backed up and restored, so a service
// that relies on another's restored rows has to come after it.
void ConfigBackupService::Append(std::vector<std::shared_ptr<data::Service>> services) {
  for (auto& s : services) services_.push_back(std::move(s));
}

void ConfigBackupService::AppendPostRestore(std::vector<PostRestoreFunc> steps) {
  for (auto& s : steps) post_restore_.push_back(std::move(s));
}

pellix::Status ConfigBackupService::Backup(const brevane::backup::BackupOption& option) {
  ::tavix::backup::Backup doc{.version = 1, .migration_version = o_.migration_version};
  std::vector<data::CancelFunc> undo;
  PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(pellix::Context::Background()));
  const data::BackupOption opt{
      .with_full_data = option.with_full_data, .dir = RealDir(option.dir_fd, option.dir), .timestamp = option.timestamp};
  // If the third service fails, the cancel functions of the first two run and no document is
  // written.
  for (const auto& svc : services_) {
    auto res = svc->Backup(opt, conn);
    if (!res) {
      RunUndo(undo);
      return pellix::Fail(std::move(res).error());
    }
    // Only services with a data record get a section under their name. Restore looks sections up
    // by the same name, so renaming a service makes its section in existing documents unfindable.
    if (svc->HasDataRecord()) doc.records[svc->Name()] = std::move(res->section);
    o_.logger->Debug("service {} backup created", svc->Name());
    if (res->cancel) undo.push_back(std::move(res->cancel));
  }
  if (auto w = WriteDocument(doc, option.dir_fd, option.dir); !w) {
    o_.logger->Error("failed to write backup config file: {}", w.error());
    RunUndo(undo);
    return w;
  }
  // Runs only once the document is written. It returns nothing, so trouble with the metadata is
  // logged and the backup still succeeds.
  if (o_.metadata_provider && o_.storage_info_provider) WriteDiskMetadata(option.timestamp, option.dir);
  o_.logger->Info("app backup created successfully");
  return pellix::Ok();
}

void ConfigBackupService::WriteDiskMetadata(std::chrono::system_clock::time_point timestamp, const std::string& dir) {
  // Zero stands for "no timestamp found in the folder path"; the entry is still written, with
  // tavcore_created_at left at 0.
  const auto stamp = ParseTavcoreCreatedAt(dir);
  if (stamp == 0) o_.logger->Warn("no tavcore backup timestamp in backup dir {}, recording drive timestamp only", dir);
  auto ids = o_.storage_info_provider->GetPoolIDs();
  if (!ids) {
    o_.logger->Warn("failed to get storage pool IDs for backup metadata: {}", ids.error());
    return;
  }
  auto& m = *o_.metadata_provider;
  // The identifier is generated inside the loop, so the same backup has a different backup_id on
  // each pool. A pool that can't be written is logged and the next one is still tried.
  for (const auto& id : *ids) {
    BackupHistoryEntry entry{.backup_id = tvorm::ToString(tvorm::NewUuid()),
                             .created_at = timestamp,
                             .mac = m.MAC(),
                             .console_device_id = m.ConsoleDeviceID(),
                             .console_name = m.ConsoleName(),
                             .console_model = m.ConsoleModel(),
                             .hardware_id = m.HardwareID(),
                             .firmware_version = m.FirmwareVersion(),
                             .app_version = m.AppVersion(),
                             .tavcore_created_at = stamp};
    const std::string service_dir =
        o_.service_dir ? o_.service_dir(id) : tvpath::GetServicePathByStoragePoolID(id).String();
    if (auto w = WriteDiskMetadataToPool(service_dir, entry, o_.logger); !w)
      o_.logger->Warn("failed to write backup metadata to pool {}: {}", id, w.error());
  }
}

pellix::Status ConfigBackupService::Restore(const brevane::backup::RestoreOption& option) {
  auto outcome = RestoreOutcome(option);
  // The result is saved for failures as well as successes. An error while saving is only logged,
  // so the caller gets the outcome of the restore itself.
  if (o_.result_saver) {
    auto saved = o_.result_saver->SaveRestoreResult(outcome ? nullptr : &outcome.error());
    if (!saved) o_.logger->Error("failed to save restore result: {}", saved.error());
  }
  return outcome;
}

pellix::Status ConfigBackupService::RestoreOutcome(const brevane::backup::RestoreOption& option) {
  auto doc = ReadDocument(option.dir_fd, option.dir);
  if (!doc) {
    o_.logger->Error("failed to read backup config file: {}", doc.error());
    return pellix::Fail(std::move(doc).error());
  }
  if (doc->version != 1) return pellix::Fail(kUnsupportedVersion);
  // Documents from a newer schema are refused: with an own version of 40, a document of 42 fails
  // while 38 or 40 goes on. An own version of 0 turns the check off.
  if (o_.migration_version > 0 && doc->migration_version > o_.migration_version) {
    o_.logger->Error("backup config file is of migration version {}, newer than {}", doc->migration_version,
                     o_.migration_version);
    return pellix::Fail(kUnsupportedMigrationVersion);
  }
  if (o_.is_setup && o_.is_setup()) {
    // The must-succeed phase commits before the best-effort phase begins. A failure in the second
    // phase therefore leaves the first phase's rows in place and is reported as
    // kErrPartialRestore, while a failure in the first returns at once.
    PX_TRY(RestoreInOneTransaction(option, *doc, true));
    if (!RestoreBestEffort(option, *doc)) return pellix::Fail(brevane::backup::kErrPartialRestore);
    return pellix::Ok();
  }
  return RestoreInOneTransaction(option, *doc, false);
}

pellix::Status ConfigBackupService::RestoreInOneTransaction(const brevane::backup::RestoreOption& option,
                                                            const ::tavix::backup::Backup& doc,
                                                            bool must_succeed_phase) {
  PX_ASSIGN_OR_RETURN(auto tx, o_.db->Begin(pellix::Context::Background()));
  std::vector<data::CancelFunc> undo;
  // Shared exit for a failing service: the transaction is rolled back first, then the cancel
  // functions of the services already restored are run.
  auto fail = [&](pellix::Error err) {
    (void)tx.Rollback();
    RunUndo(undo);
    return pellix::Fail(std::move(err));
  };
  data::RestoreOption opt{.dir = RealDir(option.dir_fd, option.dir), .mode = data::RestoreDuringSetup{}};
  if (must_succeed_phase) opt.mode = data::RestoreAfterSetup{data::RestorePhase::kMustSucceed};
  const std::size_t n = services_.size();
  // Counting from 1 makes the last service report 100: three services give 33, 67 and 100. A
  // skipped service reports nothing but keeps its place, so with four services and the second
  // skipped the values are 25, 75 and 100.
  for (std::size_t k = 1; k <= n; ++k) {
    const auto& svc = services_[k - 1];
    const std::string* section = doc.Section(svc->Name());
    // A missing section is not an error, so a document made before a service existed can still be
    // restored. A service without a data record is called anyway, with an empty section.
    if (svc->HasDataRecord() && !section) {
      o_.logger->Warn("record for {} data service not found", svc->Name());
      continue;
    }
    auto res = svc->Restore(opt, tx, section ? std::string_view(*section) : std::string_view());
    if (!res) {
      if (must_succeed_phase)
        return fail(pellix::Wrapf(std::move(res).error(), "must-succeed phase restore {} failed", svc->Name()));
      return fail(std::move(res).error());
    }
    if (*res) undo.push_back(std::move(*res));
    if (must_succeed_phase) {
      o_.logger->Debug("must-succeed phase: service {} restored", svc->Name());
    } else {
      o_.logger->Debug("service {} backup imported", svc->Name());
    }
    // Reported in order on this thread; the framework's reporter is cheap and drops
    // values that do not rise.
    if (option.progress)
      option.progress->Update(static_cast<int>(std::lround(100.0 * static_cast<double>(k) / static_cast<double>(n))));
  }
  if (auto c = tx.Commit(); !c) {
    if (must_succeed_phase) {
      o_.logger->Error("must-succeed phase commit failed: {}", c.error());
    } else {
      o_.logger->Error("failed to commit transaction: {}", c.error());
    }
    RunUndo(undo);
    return c;
  }
  // After the commit the restored state is final, so the cancel functions are dropped without
  // being run.
  undo.clear();
  if (must_succeed_phase) {
    o_.logger->Info("must-succeed phase restore completed successfully");
  } else {
    o_.logger->Info("app backup imported successfully");
  }
  return pellix::Ok();
}

// Gives each service its own transaction, so one failure undoes only that service's rows and the
// loop goes on. The return value is false if at least one service failed to begin, restore or
// commit.
bool ConfigBackupService::RestoreBestEffort(const brevane::backup::RestoreOption& option,
                                            const ::tavix::backup::Backup& doc) {
  bool ok = true;
  const data::RestoreOption opt{.dir = RealDir(option.dir_fd, option.dir),
                                .mode = data::RestoreAfterSetup{data::RestorePhase::kBestEffort}};
  for (const auto& svc : services_) {
    const std::string* section = doc.Section(svc->Name());
    // Skipped without a warning, because the must-succeed phase has already logged the missing
    // section; it doesn't make the restore partial.
    if (svc->HasDataRecord() && !section) continue;
    auto tx = o_.db->Begin(pellix::Context::Background());
    if (!tx) {
      o_.logger->Warn("best-effort phase: service {} restore failed: {}", svc->Name(), tx.error());
      ok = false;
      continue;
    }
    auto res = svc->Restore(opt, *tx, section ? std::string_view(*section) : std::string_view());
    if (!res) {
      (void)tx->Rollback();
      o_.logger->Warn("best-effort phase: service {} restore failed: {}", svc->Name(), res.error());
      ok = false;
      continue;
    }
    if (auto c = tx->Commit(); !c) {
      (void)tx->Rollback();
      o_.logger->Warn("best-effort phase: service {} commit failed: {}", svc->Name(), c.error());
      ok = false;
      continue;
    }
    o_.logger->Debug("best-effort phase: service {} restored", svc->Name());
  }
  o_.logger->Info("best-effort phase restore completed");
  return ok;
}

// Returns nothing, so failures show up only in the log and, for a failed migration, in a saved
// result. An unreadable document skips the migration alone; staging and the appended steps still
// run, in that order.
void ConfigBackupService::PostRestore(const brevane::backup::RestoreOption& option) {
  auto doc = ReadDocument(option.dir_fd, option.dir);
  if (!doc) {
    o_.logger->Warn("post restore: failed to read backup config file: {}", doc.error());
  } else {
    o_.logger->Info("post restore: migrating from {} to {}, bk", doc->migration_version, o_.migration_version);
    // The restored rows were written into the tables of the current schema, whatever the
    // document's version: going down to it would run down files over them (dropping what
    // was just restored), and forcing a version would leave the schema and its record
    // apart. The schema is only brought up to this daemon's version, and a failure is a
    // partial restore.
    if (o_.migrator && o_.migration_version > 0 && doc->migration_version <= o_.migration_version) {
      const auto target = static_cast<std::int64_t>(o_.migration_version);
      // A schema already at the version has nothing to do: that is no failure.
      if (auto st = o_.migrator->Migrate(pellix::Context::Background(), target);
          !st && !pellix::Is(st.error(), pellix::database::kNoChange)) {
        o_.logger->Error("post restore: migrating to {} failed: {}", target, st.error());
        if (o_.result_saver) {
          const pellix::Error partial(brevane::backup::kErrPartialRestore);
          // This adds a newer row rather than changing the one Restore saved, so it becomes the
          // latest result: is_success stays true, with the partial-restore message beside it.
          if (auto saved = o_.result_saver->SaveRestoreResult(&partial); !saved) {
            o_.logger->Error("failed to save restore result: {}", saved.error());
          }
        }
      }
    }
  }
  if (o_.apply_staging) {
    if (auto s = o_.apply_staging(); !s) o_.logger->Error("post restore: failed to apply staging migrations: {}", s.error());
  }
  for (const auto& step : post_restore_)
    if (step) step();
  o_.logger->Info("all post restore functions are finished");
}

}  // namespace tavix::backup

// The daemon's part of the console's configuration backup: the backup service handed to
// the framework, its record services in their fixed order, the post-restore steps the
// other entries collected, and the per-pool backup folder made when a pool is ready.
#include "cmd/tavix-drive/subsystems/config_backup.h"

#include <algorithm>
#include <filesystem>

#include "internal/backup/records.h"
#include "internal/backup/service.h"
#include "internal/features/hardware.h"
#include "internal/migration/migration.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "internal/usb/usb.h"
#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

// Sections "migration", "manifest" and "backup".
struct ConfigBackupSettings {
  // 0 stands for "not set"; NewConfigBackup then takes the migrator's target version.
  std::uint64_t migration_version = 0;  // migration.version
  std::string app_version;              // manifest.version
  std::string dir;                      // backup.dir: the per-pool backup folder's name

  static pellix::Result<ConfigBackupSettings> From(const brevane::application::Config& root) {
    ConfigBackupSettings s;
    const auto v = root.GetInt("migration.version", 0);
    // Must come before the cast: -1 turned into an unsigned 64-bit number would become the largest
    // version there is.
    if (v < 0) return pellix::Fail(pellix::Errorf("migration.version: {} is below 0", v));
    s.migration_version = static_cast<std::uint64_t>(v);
    s.app_version = root.GetString("manifest.version");
    s.dir = root.GetString("backup.dir");
    // The name is joined below each pool's service path, so it has to be one path component:
    // "a/b", "." and ".." are refused. An empty name passes and later means that no pool folder is
    // made.
    if (s.dir.find('/') != std::string::npos || s.dir == "." || s.dir == "..")
      return pellix::Fail(pellix::Errorf("backup.dir: {:?} is no folder name", s.dir));
    return s;
  }
};

// Describes the console to the backup service. Apart from the version, which is fixed at
// construction, the values are asked for anew at each call. It keeps a reference to the
// application, which must outlive it.
class SystemMetadata final : public backup::MetadataProvider {
 public:
  SystemMetadata(brevane::application::Application& app, std::string app_version)
      : app_(app), app_version_(std::move(app_version)) {}
  std::string AppVersion() override { return app_version_; }
  std::string ConsoleDeviceID() override { return app_.SystemManager().DeviceID(); }
  std::string ConsoleModel() override { return Hw().ShortName; }
  std::string ConsoleName() override { return app_.SystemManager().ConsoleName(); }
  std::string FirmwareVersion() override { return Hw().FWVersion; }
  std::string HardwareID() override { return Hw().UUID; }
  std::string MAC() override { return app_.SystemManager().ConsoleMac(); }

 private:
  // When the hardware cannot be read, a default-constructed record takes its place, so model,
  // firmware version and hardware id fall back to that record's field values instead of reporting
  // an error.
  brevane::hardware::Hardware Hw() { return app_.HardwareManager().Hardware().value_or(brevane::hardware::Hardware{}); }
  brevane::application::Application& app_;
  std::string app_version_;
};

// Lets the backup service reach the configuration service through its client. The client may be
// null; both calls then return an error. They run on the background context, so no cancellation
// from the caller reaches them.
class ConfigService final : public backup::data::SystemBackup {
 public:
  explicit ConfigService(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status DriveBackup(const std::string& path) override {
    if (!c_) return pellix::Fail(pellix::Error("the configuration service is not configured"));
    return c_->DriveBackup(pellix::Context::Background(), path);
  }
  pellix::Status DriveRestore(const std::string& path) override {
    if (!c_) return pellix::Fail(pellix::Error("the configuration service is not configured"));
    return c_->DriveRestore(pellix::Context::Background(), path);
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// Carries only the entry's name. The work is wired up in NewConfigBackup and lives on in the
// server and the pool callback.
class ConfigBackup final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "configbackup"; }
};

}  // namespace

// Sorts a copy of the steps by their place in kPostRestoreOrder. For a name not in that list, find
// returns the end, so its rank equals the list's length and it sorts after every listed step.
std::vector<PostRestoreStep> OrderPostRestore(std::vector<PostRestoreStep> steps) {
  auto rank = [](const PostRestoreStep& step) {
    return static_cast<std::size_t>(std::ranges::find(kPostRestoreOrder, step.name) - kPostRestoreOrder.begin());
  };
  // The sort has to be stable: steps of equal rank, such as several unlisted ones, stay in the
  // order they were registered.
  std::ranges::stable_sort(steps, {}, rank);
  return steps;
}

// Has to run after the entries that add to w.post_restore: the steps are copied once below, and
// one added later would not reach the service.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewConfigBackup(Wiring& w) {
  // Without a configuration an empty one is read, which gives version 0 and empty strings. A bad
  // value makes the whole entry fail.
  PX_ASSIGN_OR_RETURN(auto settings, ConfigBackupSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  auto log = w.app.Logger("backup");
  auto db = w.app.DBService();
  auto results = std::make_shared<backup::ResultManager>(log, db);
  // The query runs whenever the pool ids are asked for, not now, so pools added later are
  // included. A failed query is passed on as the error.
  auto pools = std::make_shared<backup::StoragePoolProvider>([db]() -> pellix::Result<std::vector<std::string>> {
    PX_ASSIGN_OR_RETURN(auto rows, db->Query(pellix::Context::Background(), "SELECT id FROM storage_pools"));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) ids.emplace_back(rows[i][0].Text());
    return ids;
  });
  // The callbacks below capture this reference and so refer to the application itself, not to
  // anything local to this function; the application must outlive the service.
  auto& app = w.app;
  // Without migration.version the schema goes to the newest migration the program
  // carries, and so does the schema after a restore.
  if (settings.migration_version == 0 && app.DBMigrator())
    settings.migration_version = static_cast<std::uint64_t>(std::max<std::int64_t>(0, app.DBMigrator()->target_version()));
  auto service = std::make_shared<backup::ConfigBackupService>(backup::ServiceOptions{
      .logger = log,
      .db = db,
      .migrator = app.DBMigrator(),
      .is_setup = [&app] { return app.SystemManager().IsSetup(); },
      .result_saver = results,
      .migration_version = settings.migration_version,
      .apply_staging = [db] { return migration::ApplyStaging(*db, pellix::Context::Background()); },
      .metadata_provider = std::make_shared<SystemMetadata>(app, settings.app_version),
      .storage_info_provider = pools,
  });
  service->Append(backup::NewRecordServices(backup::RecordDeps{
      .logger = log,
      .device_id = [&app] { return app.SystemManager().DeviceID(); },
      .system = std::make_shared<ConfigService>(w.tvdc),
      .has_usb_storage =
          [hw = w.hardware_features] { return hw && hw->Has(features::HardwareFeature::kUSBDrive); },
      // The USB drive rows follow the storage attached now, on the restore's transaction.
      .sync_usb_drives = w.usb ? std::function<pellix::Status(pellix::database::Querier&)>(
                                     [usb = w.usb](pellix::database::Querier& q) -> pellix::Status {
                                       auto [ctx, cancel] =
                                           pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2));
                                       // The status is kept first, then cancel releases the
                                       // two-minute timer on success and failure alike.
                                       auto st = usb->SyncUSBDriveStatusOn(ctx, q).error;
                                       cancel();
                                       return st;
                                     })
                               : nullptr,
      .has_hardware_feature =
          [hw = w.hardware_features](int f) { return hw && hw->Has(static_cast<features::HardwareFeature>(f)); },
  }));
  // The steps the entries before this one registered, in the console's order.
  std::vector<backup::PostRestoreFunc> steps;
  std::string names;
  // OrderPostRestore returns its own vector, so moving the functions out of it leaves
  // w.post_restore intact.
  for (auto& step : OrderPostRestore(w.post_restore)) {
    if (std::ranges::find(kPostRestoreOrder, step.name) == kPostRestoreOrder.end()) {
      log->Warn("post-restore step {:?} has no place in the fixed order; it runs last", step.name);
    }
    // Joins the names in running order for the log line, as in "first, second".
    names += (names.empty() ? "" : ", ") + step.name;
    steps.push_back(std::move(step.run));
  }
  log->Info("post-restore steps: {}", names);
  service->AppendPostRestore(std::move(steps));
  // The service is handed over only now, with its record services and post-restore steps already
  // in place.
  w.servers.backup->SetBackupService(service);

  // Without pools neither branch applies; with pools but no folder name, the callback is recorded
  // as skipped together with the reason.
  if (w.pools && settings.dir.empty()) w.registered->Skip("config_backup.pool-ready", "no backup folder is set");
  if (w.pools && !settings.dir.empty()) {
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("config_backup.pool-ready", [log, name = settings.dir](const pellix::Context&,
                                                                                    const multipool::StoragePoolReadyData& pool) {
          const auto dir = pellix::path::Join({tvpath::GetServicePathByStoragePoolID(pool.id).String(), name});
          std::error_code ec;
          // A folder that already exists is no error, so a pool may become ready repeatedly.
          // Missing parents are created too.
          std::filesystem::create_directories(dir, ec);
          // Replaces the mode with owner-only access (0700), also on a folder that was already
          // there. Both steps share ec, so this one is skipped after a failed creation and its
          // error is kept for the log.
          if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
          if (ec) log->Error("failed to create file system backup dir {}: {}", dir, ec.message());
        })});
  }
  return std::make_unique<ConfigBackup>();
}

}  // namespace tavix::cmd::subsystems

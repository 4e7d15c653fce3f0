// Usage statistics on a schedule: the daily usage report (features and report traces,
// on `analytics.report.schedule`), and the file-type census of every active shared drive
// and every enabled personal drive with a quota (`analytics.fileTypes.schedule`), walked
// at the lowest priority and kept as the single row of `file_type_stats`.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pkg/storage/service.h"
#include "internal/analytics/filetypes.h"
#include "internal/acl/resolver.h"
#include "internal/acl/sidmap/sidmap.h"
#include "internal/analytics/routine.h"
#include "internal/encryption/migration/analytics/analytics.h"
#include "pkg/protect/m365backup/service/service.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvpath/drivepath.h"
#include "internal/userservice/userservice.h"
#include "pellix/path/path.h"

namespace tavix::cmd::subsystems {

namespace {

// The drive's folder, cleaned, when it stays inside its pool's service folder.
std::optional<std::string> Confined(const tvpath::DrivePath& drive, const pellix::logger::LoggerPtr& log) {
  const std::string root = pellix::path::Clean(drive.GetServicePath().String());
  const std::string path = pellix::path::Clean(drive.String());
  if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') return path;
  log->Warn("file types: drive folder {:?} is outside {:?}, skipped", path, root);
  return std::nullopt;
}

class UsageStats final : public subsystem::Subsystem {
 public:
  UsageStats(std::shared_ptr<analytics::Routine> routine, std::string report_schedule,
             std::shared_ptr<analytics::FileTypeCollector> file_types, std::string file_types_schedule)
      : routine_(std::move(routine)),
        report_schedule_(std::move(report_schedule)),
        file_types_(std::move(file_types)),
        file_types_schedule_(std::move(file_types_schedule)) {}
  std::string_view Name() const override { return "usagestats"; }
  std::vector<cron::SpecJob> Jobs() override {
    return {{.name = "analytics report",
             .spec = report_schedule_,
             .add_error = "add analytics report cronjob err",
             .run = [r = routine_](const pellix::Context& ctx) { r->SendMetrics(ctx); }},
            {.name = "analytics collect file types",
             .spec = file_types_schedule_,
             .add_error = "add analytics collect file types cronjob err",
             .run = [c = file_types_](const pellix::Context& ctx) { c->Collect(ctx); }}};
  }

 private:
  std::shared_ptr<analytics::Routine> routine_;
  std::string report_schedule_;
  std::shared_ptr<analytics::FileTypeCollector> file_types_;
  std::string file_types_schedule_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewUsageStats(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto log = w.app.Logger("analyticsRoutine");
  analytics::FileTypeOptions o{.log = log, .db = w.app.DBService()};
  std::shared_ptr<shareddrive::Manager> shared = w.shared_drives;
  o.shared_paths = [shared, log](const pellix::Context& ctx) -> pellix::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (!shared) return out;
    PX_ASSIGN_OR_RETURN(auto drives, shared->GetSharedDrives(ctx, {.status = std::string(model::kSharedDriveActive)}));
    for (const auto& d : drives) {
      auto path = tvpath::NewSharedDrivePath(d.storage_pool_id, d.on_disk_name.empty() ? d.name : d.on_disk_name);
      if (auto p = Confined(*path, log)) out.push_back(std::move(*p));
    }
    return out;
  };
  std::shared_ptr<userservice::UserService> users = w.user_service;
  o.personal_paths = [users, log](const pellix::Context&) -> pellix::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    if (!users) return out;
    PX_ASSIGN_OR_RETURN(auto drives, users->GetPersonalDrives({.without_no_quota = true, .enable = true}));
    for (const auto& d : drives) {
      auto path = tvpath::NewPersonalDrivePath(d.storage_profile.storage_pool_id, d.user.username);
      if (auto p = Confined(*path, log)) out.push_back(std::move(*p));
    }
    return out;
  };
  analytics::RoutineOptions ro{
      .log = log,
      .db = w.app.DBService(),
      .deliver = {.framework = &w.app.AnalyticsManager(), .retry_limit = root.GetInt("analytics.report.retryLimit", 0)}};
  if (auto storage = w.storage) ro.storage = [storage] { return storage->GetStorage(); };
  ro.acl_error_list_path = [](std::string_view pool, std::string_view relative) { return acl::ErrorListPath(pool, relative); };
  // The encryption-mode migration's figures, from the migrator and the mode registry.
  if (w.encryption_migrator && w.encryption_mode) {
    auto agg = encryption::migration::analytics::NewAggregator(
        encryption::migration::analytics::MigratorSummary(w.encryption_migrator),
        encryption::migration::analytics::ModeLists(w.encryption_mode));
    ro.encryption_migration = [agg](const pellix::Context& ctx) -> pellix::Result<analytics::MigrationFigures> {
      PX_ASSIGN_OR_RETURN(auto r, agg->Get(ctx));
      analytics::MigrationFigures f{.need_migration = r.need_migration,
                                    .report = {.drive_count = r.drive_count, .snapshot_count = r.snapshot_count}};
      if (r.last_migration) {
        f.report.status = r.last_migration->status;
        f.report.personal_drive_failed_error_codes = r.last_migration->personal_drive_failed_error_codes;
        f.report.shared_drive_failed_error_codes = r.last_migration->shared_drive_failed_error_codes;
      }
      return f;
    };
  }
  if (auto m365 = w.m365_backup) {
    ro.m365_tasks = [m365]() -> pellix::Result<std::vector<analytics::M365TaskFacts>> {
      PX_ASSIGN_OR_RETURN(auto tasks, m365->ListTasks());
      std::vector<analytics::M365TaskFacts> out;
      for (const auto& t : tasks) {
        analytics::M365TaskFacts f{.encryption = t.encryption_enabled, .secondary_backup = t.cloud_backup_enabled};
        for (auto s : t.services.ToSlice()) {
          if (s == m365backup::M365Service::kDrive) ++f.drive_services;
          if (s == m365backup::M365Service::kMailbox) ++f.mailbox_services;
        }
        if (const auto& p = t.retention_policy) {
          f.retention = analytics::M365TaskFacts::Retention{.keep_count = p->keep_count, .keep_days = p->keep_days};
          if (p->gfs) f.retention->gfs = std::array<int, 4>{p->gfs->days, p->gfs->weeks, p->gfs->months, p->gfs->years};
        }
        out.push_back(std::move(f));
      }
      return out;
    };
  }
  if (auto sids = w.sid_mapper) {
    ro.trusted_domains = [sids](const pellix::Context& ctx) { return sids->TrustedDomainCount(ctx); };
  }
  auto routine = std::make_shared<analytics::Routine>(std::move(ro));
  return std::make_unique<UsageStats>(std::move(routine), AnalyticsReportSchedule(w),
                                      std::make_shared<analytics::FileTypeCollector>(std::move(o)),
                                      root.GetString("analytics.fileTypes.schedule"));
}

}  // namespace tavix::cmd::subsystems

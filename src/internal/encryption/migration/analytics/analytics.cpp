/*
 * Builds the migration report from two sources, the migrator's summary and the hybrid-mode lists.
 * The summary is read first and decides whether the lists are read at all. A failure in any read
 * is returned in place of the report. The small adapters at the end forward to the real migrator
 * and mode manager, so the aggregator depends only on the two narrow interfaces and can be run on
 * fakes.
 */
#include "internal/encryption/migration/analytics/analytics.h"

namespace tavix::encryption::migration::analytics {
namespace {

class aggregator final : public Aggregator {
 public:
  aggregator(std::shared_ptr<SummarySource> migrator, std::shared_ptr<HybridLists> modes)
      : migrator_(std::move(migrator)), modes_(std::move(modes)) {}

  pellix::Result<MigrationReport> Get(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto summary, migrator_->GetDriveMigrationSummary(ctx));
    // With nothing to migrate the report stays at its defaults, with zero counts and no
    // last_migration, and the lists are not read.
    if (!summary.need_migration) return MigrationReport{};
    PX_ASSIGN_OR_RETURN(auto drives, modes_->GetHybridModeDrives());
    PX_ASSIGN_OR_RETURN(auto snapshots, modes_->GetHybridModeSnapshots());
    MigrationReport out;
    out.drive_count = static_cast<std::int64_t>(drives.personal.size() + drives.shared.size());
    // Counts map entries, one per drive: a single drive with three hybrid snapshots adds 1, not 3.
    out.snapshot_count = static_cast<std::int64_t>(snapshots.personal.size() + snapshots.shared.size());
    out.need_migration = true;
    MigrationResult result;
    // This is tested before summary.migrating, so a run in progress with no earlier result is
    // still reported as pending.
    if (!summary.last_migration) {
      result.status = std::string(kStatusPending);
    } else {
      const auto& last = *summary.last_migration;
      // A current run outranks the last result; success is consulted only when nothing is
      // migrating.
      result.status = std::string(summary.migrating ? kStatusInProgress
                                  : last.success    ? kStatusSucceeded
                                                    : kStatusFailed);
      for (const auto& f : last.failed_personal_drive_migration) {
        // Failures without a code are skipped, so a list can be shorter than the number of failed
        // drives.
        if (!f.error_code.empty()) result.personal_drive_failed_error_codes.push_back(f.error_code);
      }
      for (const auto& f : last.failed_shared_drive_migration) {
        if (!f.error_code.empty()) result.shared_drive_failed_error_codes.push_back(f.error_code);
      }
    }
    out.last_migration = std::move(result);
    return out;
  }

 private:
  std::shared_ptr<SummarySource> migrator_;
  std::shared_ptr<HybridLists> modes_;
};

class modeLists final : public HybridLists {
 public:
  explicit modeLists(mode::ManagerPtr m) : m_(std::move(m)) {}
  pellix::Result<mode::DriveIDMap> GetHybridModeDrives() override { return m_->GetHybridModeDrives(); }
  pellix::Result<mode::DriveIDSnapshotIDMap> GetHybridModeSnapshots() override { return m_->GetHybridModeSnapshots(); }

 private:
  mode::ManagerPtr m_;
};

class migratorSummary final : public SummarySource {
 public:
  explicit migratorSummary(std::shared_ptr<EncryptedDriveMigrator> m) : m_(std::move(m)) {}
  pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(const pellix::Context& ctx) override {
    return m_->GetDriveMigrationSummary(ctx);
  }

 private:
  std::shared_ptr<EncryptedDriveMigrator> m_;
};

}  // namespace

std::shared_ptr<SummarySource> MigratorSummary(std::shared_ptr<EncryptedDriveMigrator> migrator) {
  return std::make_shared<migratorSummary>(std::move(migrator));
}

AggregatorPtr NewAggregator(std::shared_ptr<SummarySource> migrator, std::shared_ptr<HybridLists> modes) {
  return std::make_shared<aggregator>(std::move(migrator), std::move(modes));
}

std::shared_ptr<HybridLists> ModeLists(mode::ManagerPtr modes) { return std::make_shared<modeLists>(std::move(modes)); }

}  // namespace tavix::encryption::migration::analytics

// The encryption-mode migration's part of the daily analytics report: how many drives,
// and drives with snapshots, are still in hybrid mode, and how the last migration ended.
//
//   auto agg = analytics::NewAggregator(migrator, modes);
//   PX_ASSIGN_OR_RETURN(auto report, agg->Get(ctx));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/migration/migrator.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/model/encryption.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::encryption::migration::analytics {

using MigrationStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in-progress";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

struct MigrationResult {
  MigrationStatus status;
  std::vector<std::string> personal_drive_failed_error_codes;
  std::vector<std::string> shared_drive_failed_error_codes;
  bool operator==(const MigrationResult&) const = default;
};

struct MigrationReport {
  std::int64_t drive_count = 0;
  std::int64_t snapshot_count = 0;  // drives with hybrid-mode snapshots
  bool need_migration = false;
  std::optional<MigrationResult> last_migration;
  bool operator==(const MigrationReport&) const = default;
};

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  [[nodiscard]] virtual pellix::Result<MigrationReport> Get(const pellix::Context& ctx) = 0;
};
using AggregatorPtr = std::shared_ptr<Aggregator>;

// What the report reads: the migrator's summary and the registry's hybrid lists.
class SummarySource {
 public:
  virtual ~SummarySource() = default;
  [[nodiscard]] virtual pellix::Result<model::DriveMigrationSummary> GetDriveMigrationSummary(
      const pellix::Context& ctx) = 0;
};
class HybridLists {
 public:
  virtual ~HybridLists() = default;
  [[nodiscard]] virtual pellix::Result<mode::DriveIDMap> GetHybridModeDrives() = 0;
  [[nodiscard]] virtual pellix::Result<mode::DriveIDSnapshotIDMap> GetHybridModeSnapshots() = 0;
};

[[nodiscard]] AggregatorPtr NewAggregator(std::shared_ptr<SummarySource> migrator, std::shared_ptr<HybridLists> modes);
// The migrator itself as the summary's source.
[[nodiscard]] std::shared_ptr<SummarySource> MigratorSummary(std::shared_ptr<EncryptedDriveMigrator> migrator);
// The registry itself as the lists' source.
[[nodiscard]] std::shared_ptr<HybridLists> ModeLists(mode::ManagerPtr modes);

}  // namespace tavix::encryption::migration::analytics

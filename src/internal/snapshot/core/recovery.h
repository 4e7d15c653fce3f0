// Brings the snapshot rows of one pool's drives into line with the snapshot folders on
// the pool (after a configuration restore, or once a pool is up again): rows without a
// folder are deleted; folders without a row get one ("Recovered from the Previous
// System") and, when the drive has no setting yet, a default setting; the WORM locks of
// shared-drive snapshots follow the service's holds; drives now above their maximum are
// reported with their oldest snapshots, and nothing is deleted for them. The clean-up of
// a pool deletes the rows without folders and finishes pending resource removals.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/snapshot_overview.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/metadata.h"
#include "internal/snapshot/core/worm_reconcile.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/required.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot::core {

inline constexpr std::string_view kRecoveredDescription = "Recovered from the Previous System";
// The total of every drive's maximum that setting changes keep to.
inline constexpr std::int64_t kMaxSnapshotsSum = 4096;

// The maximum of a default setting made for n recovered snapshots, given the total of
// every drive's maximum so far.
[[nodiscard]] std::int64_t DefaultMaxSnapshots(std::int64_t n, std::int64_t sum, bool personal);

// What a pool's snapshot recovery works with; the snapshot manager fills it from its own deps.
// Required: db, cleaner (Check, when the recovery is made).
struct RecoveryDeps {
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr logger;  // null: nothing logged
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;  // the snapshots already being deleted
  bool zfs = false;
  // The configuration service's hold query (shared drives; absent: no reconciliation).
  HoldGetFn holds;
  std::chrono::milliseconds db_timeout = std::chrono::seconds(5);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("snapshot::core::RecoveryDeps", {PX_MEMBER(db), PX_MEMBER(cleaner)});
  }
};

class SnapshotsRecoverCore final : public SnapshotsCleanupCore {
 public:
  SnapshotsRecoverCore(RecoveryDeps deps, bool personal, std::string pool_id);
  std::string DriveType() const override { return personal_ ? "personal drive" : "shared drive"; }
  std::string StoragePoolID() const override { return pool_id_; }
  [[nodiscard]] pellix::Result<std::vector<model::SnapshotMismatchDetails>> RecoverSnapshots();
  pellix::Status CleanupSnapshots() override;

  struct Drive {
    model::Uuid id{};
    std::string name;  // user name or drive name
    bool worm = false;
  };

 private:
  struct Loaded {
    std::vector<Drive> drives;
    std::vector<model::Uuid> rows;
    std::set<model::Uuid> with_rows;  // the drives that have rows
  };
  [[nodiscard]] pellix::Result<Loaded> Load();
  [[nodiscard]] pellix::Status RemoveRedundant(const Loaded& l);
  [[nodiscard]] pellix::Status AddFromFolders(const Loaded& l, const std::set<model::Uuid>& targets);
  [[nodiscard]] pellix::Status Insert(const Drive& d, const std::vector<std::pair<model::Uuid, model::Time>>& rows);
  [[nodiscard]] pellix::Result<std::vector<model::SnapshotMismatchDetails>> Excess(const Loaded& l);
  [[nodiscard]] pellix::Result<std::string> SnapshotRoot(const Drive& d) const;

  RecoveryDeps deps_;
  bool personal_;
  std::string pool_id_;
};

}  // namespace tavix::snapshot::core

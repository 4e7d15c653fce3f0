// Retention of one user's drive backup: when the backup core drops versions, the rows
// and objects that only the dropped versions between two kept ones could reach are
// deleted, in batches; the repository then releases the chunks no other object uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/repository/v2/bucket.h"

namespace tavix::protect::m365backup::onedrive {

inline constexpr int kRetentionBatch = 200;

class RetentionManager {
 public:
  RetentionManager(std::unique_ptr<OneDriveDB> db, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger);

  // Deletes the superseded rows with from < version < to and their objects. The caller
  // passes neighbouring kept versions (0 below the oldest). Objects go before their
  // rows, so a failure part way is picked up again by a later call.
  [[nodiscard]] pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from,
                                                        std::uint64_t to);
  // The logical size of every kept file version.
  [[nodiscard]] pellix::Result<std::int64_t> GetTotalSize() { return db_->GetTotalSize(); }
  [[nodiscard]] pellix::Status Close() { return db_->Close(); }

 private:
  std::unique_ptr<OneDriveDB> db_;
  repository::v2::Bucket bucket_;
  pellix::logger::LoggerPtr logger_;
};

// Opens the user's catalogue: "open database: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<RetentionManager>> OpenRetentionManager(
    const std::filesystem::path& db_path, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger,
    const OpenOptions& options = {});

}  // namespace tavix::protect::m365backup::onedrive

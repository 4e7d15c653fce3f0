#include "pkg/protect/m365backup/onedrive/retention.h"

namespace tavix::protect::m365backup::onedrive {

RetentionManager::RetentionManager(std::unique_ptr<OneDriveDB> db, repository::v2::Bucket bucket,
                                   pellix::logger::LoggerPtr logger)
    : db_(std::move(db)), bucket_(std::move(bucket)), logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

pellix::Result<std::unique_ptr<RetentionManager>> OpenRetentionManager(const std::filesystem::path& db_path,
                                                                       repository::v2::Bucket bucket,
                                                                       pellix::logger::LoggerPtr logger,
                                                                       const OpenOptions& options) {
  OpenOptions opts = options;
  if (!opts.logger) opts.logger = logger;
  auto db = OpenDatabase(db_path, opts);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open database"));
  return std::make_unique<RetentionManager>(std::move(*db), std::move(bucket), std::move(logger));
}

pellix::Status RetentionManager::DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from,
                                                          std::uint64_t to) {
  std::int64_t total = 0;
  for (;;) {
    PX_TRY(ctx.Check());
    auto rows = db_->GetDeletableItemsInVersionRange(from, to, kRetentionBatch);
    if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "get items to delete in range ({}, {})", from, to));
    if (rows->empty()) {
      if (total > 0) logger_->Info("completed deletion for range ({}, {}), total objects: {}", from, to, total);
      return pellix::Ok();
    }
    for (const auto& r : *rows) {
      const std::string id = ItemObjectID(r.item_id, r.version);
      if (auto st = bucket_.Delete(ctx, id); !st && !pellix::Is(st.error(), repository::v2::kErrObjectNotFound)) {
        return pellix::Fail(pellix::Wrapf(st.error(), "delete object {}", id));
      }
    }
    if (auto st = db_->DeleteItems(*rows); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete item versions"));
    total += static_cast<std::int64_t>(rows->size());
    logger_->Info("deleted {} objects so far in range ({}, {}) (batch: {})", total, from, to, rows->size());
  }
}

}  // namespace tavix::protect::m365backup::onedrive

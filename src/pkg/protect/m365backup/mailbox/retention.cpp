#include "pkg/protect/m365backup/mailbox/retention.h"

#include "pkg/protect/m365backup/mailbox/backup.h"

namespace tavix::protect::m365backup::mailbox {

RetentionManager::RetentionManager(std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket,
                                   pellix::logger::LoggerPtr logger)
    : db_(std::move(db)), bucket_(std::move(bucket)), logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

pellix::Result<std::unique_ptr<RetentionManager>> OpenRetentionManager(const std::filesystem::path& db_path,
                                                                       repository::v2::Bucket bucket,
                                                                       pellix::logger::LoggerPtr logger) {
  auto db = openDatabase(db_path, logger);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open database"));
  return std::make_unique<RetentionManager>(std::move(*db), std::move(bucket), std::move(logger));
}

pellix::Status RetentionManager::DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from,
                                                          std::uint64_t to) {
  std::uint64_t total = 0;
  while (true) {
    PX_TRY(ctx.Check());
    auto messages = db_->GetDeletableMessagesInVersionRange(from, to, kRetentionBatch);
    if (!messages) {
      return pellix::Fail(pellix::Wrapf(messages.error(), "get deletable messages in range ({}, {})", from, to));
    }
    std::vector<FolderVersion> folders;
    if (messages->size() < static_cast<std::size_t>(kRetentionBatch)) {
      auto f = db_->GetDeletableFolderVersionsInVersionRange(from, to,
                                                             kRetentionBatch - static_cast<int>(messages->size()));
      if (!f) return pellix::Fail(pellix::Wrapf(f.error(), "get deletable folders in range ({}, {})", from, to));
      folders = std::move(*f);
    }
    if (messages->empty() && folders.empty()) {
      if (total > 0) logger_->Info("completed deletion for range ({}, {}), total objects: {}", from, to, total);
      return pellix::Ok();
    }
    // Objects before rows: a call stopped here leaves rows whose objects may be gone,
    // which the next call deletes again without failing.
    for (const auto& m : *messages) {
      std::string key = MessageObjectID(m.Version, m.MessageID);
      if (auto st = bucket_.Delete(ctx, key); !st && !pellix::Is(st.error(), repository::v2::kErrObjectNotFound)) {
        return pellix::Fail(pellix::Wrapf(st.error(), "delete message object {}", key));
      }
    }
    for (const auto& f : folders) {
      std::string key = FolderObjectID(f.Version, f.FolderID);
      if (auto st = bucket_.Delete(ctx, key); !st && !pellix::Is(st.error(), repository::v2::kErrObjectNotFound)) {
        return pellix::Fail(pellix::Wrapf(st.error(), "delete folder object {}", key));
      }
    }
    if (auto st = db_->DeleteMessageVersions(*messages); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete message versions"));
    }
    if (auto st = db_->DeleteFolderVersions(folders); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete folder versions"));
    }
    total += messages->size() + folders.size();
    logger_->Info("deleted {} objects so far in range ({}, {}) (batch: {} messages + {} folders)", total, from, to,
                  messages->size(), folders.size());
  }
}

pellix::Result<std::uint64_t> RetentionManager::GetTotalSize() const {
  auto size = bucket_.GetSizeByPrefix(pellix::Context::Background(), "");
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "calculate total size"));
  return *size;
}

pellix::Status RetentionManager::Close() { return db_ ? db_->Close() : pellix::Ok(); }

}  // namespace tavix::protect::m365backup::mailbox

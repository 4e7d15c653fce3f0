// Retention of one user's mailbox: between two kept backup versions, the folder and
// message version rows that a later row up to the second one supersedes are deleted with
// the objects their versions stored, so what every kept version shows stays the same.
//
//   PX_ASSIGN_OR_RETURN(auto mgr, mailbox::OpenRetentionManager(db_path, bucket, log));
//   PX_TRY(mgr->DeleteDataInVersionRange(ctx, 2, 5));
//   PX_ASSIGN_OR_RETURN(auto size, mgr->GetTotalSize());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/mailbox/database.h"
#include "pkg/protect/repository/v2/bucket.h"

namespace tavix::protect::m365backup::mailbox {

// Rows handled per step, messages first.
inline constexpr int kRetentionBatch = 200;

class RetentionManager {
 public:
  RetentionManager(std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger);

  // Deletes the superseded rows strictly between from and to, objects before rows, in
  // steps; a call that stopped half-way is finished by the next one.
  [[nodiscard]] pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t from,
                                                        std::uint64_t to);
  // The stored size of the whole bucket.
  [[nodiscard]] pellix::Result<std::uint64_t> GetTotalSize() const;
  [[nodiscard]] pellix::Status Close();

 private:
  std::unique_ptr<mailboxDB> db_;
  repository::v2::Bucket bucket_;
  pellix::logger::LoggerPtr logger_;
};

[[nodiscard]] pellix::Result<std::unique_ptr<RetentionManager>> OpenRetentionManager(
    const std::filesystem::path& db_path, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger);

}  // namespace tavix::protect::m365backup::mailbox

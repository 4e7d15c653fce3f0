// The mailbox backup run of one user: follows the Graph delta query of the mail folders,
// then the message delta of every known folder, stores each new or changed folder and
// message as an object of the user's bucket ("/v<version>/folders/<id>" with the folder's
// JSON as metadata, "/v<version>/messages/<id>" with the MIME text as content and the
// message's JSON as metadata) and records states, versions and deletions in the user's
// mailbox database. Delta links are saved after every page, so an interrupted run
// resumes at the first unfinished page; messages failing in a retryable way are retried
// in the next three runs and listed in the run's error log.
//
//   PX_ASSIGN_OR_RETURN(auto mgr, mailbox::OpenBackupManager(db_path, log_path, client.UserMailbox(user), bucket, log));
//   auto st = mgr->Run(backup_ctx, version);
//   auto size = mgr->GetVersionSize(0);
//   PX_TRY(mgr->Close());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/backup/backup_context.h"
#include "pkg/protect/m365backup/mailbox/database.h"
#include "pkg/protect/msgraph/mail.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::protect::m365backup::mailbox {

// The 26 message properties a run asks for, in delta pages and refetches alike.
inline constexpr std::string_view kMessageSelect =
    "id,createdDateTime,lastModifiedDateTime,changeKey,categories,receivedDateTime,sentDateTime,hasAttachments,"
    "internetMessageId,subject,importance,parentFolderId,conversationId,conversationIndex,isDeliveryReceiptRequested,"
    "isReadReceiptRequested,isRead,isDraft,inferenceClassification,sender,from,toRecipients,ccRecipients,"
    "bccRecipients,replyTo,flag";

// Messages of one delta page processed at once.
inline constexpr int kMessageWorkers = 4;
// Retry entries read per run, and failed retries after which a message is given up.
inline constexpr int kRetryBatch = 100;
inline constexpr int kMaxRetries = 3;

// The stored object keys.
[[nodiscard]] std::string FolderObjectID(std::uint64_t version, std::string_view folder_id);
[[nodiscard]] std::string MessageObjectID(std::uint64_t version, std::string_view message_id);

// The classes of Graph failure a run tells apart.
[[nodiscard]] bool isResyncRequiredError(const pellix::Error& err);
[[nodiscard]] bool isItemNotFoundError(const pellix::Error& err);
[[nodiscard]] bool isSyncFolderNotFoundError(const pellix::Error& err);
[[nodiscard]] bool isRetryableMessageError(const pellix::Error& err);

class BackupManager {
 public:
  BackupManager(msgraph::MailboxClient graph, std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket,
                std::shared_ptr<util::errorlog::Logger> error_logger, pellix::logger::LoggerPtr logger);
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // One run at `version`; a version below the stored one does nothing.
  [[nodiscard]] pellix::Status Run(backup::BackupContext& ctx, std::uint64_t version);
  // The error log's path once this run wrote a line to it, else "".
  [[nodiscard]] std::string GetErrorLogPath() const;
  // The stored size of one version's objects, or of the whole bucket for 0.
  [[nodiscard]] pellix::Result<std::uint64_t> GetVersionSize(std::uint64_t version) const;
  // Closes the error log and the database; both failures joined.
  [[nodiscard]] pellix::Status Close();

  mailboxDB& db() const { return *db_; }

 private:
  struct RunState;
  [[nodiscard]] pellix::Status Synchronise(RunState& run);
  [[nodiscard]] pellix::Status FolderPass(RunState& run);
  [[nodiscard]] pellix::Status ProcessFolder(const pellix::Context& ctx, const msgraph::GraphItem<msgraph::MailFolder>& f,
                                             std::uint64_t version);
  [[nodiscard]] pellix::Status MessagePasses(RunState& run);
  [[nodiscard]] pellix::Status MessagePass(RunState& run, FolderState& fs);
  [[nodiscard]] pellix::Status MessageTask(RunState& run, const pellix::Context& ctx,
                                           msgraph::GraphItem<msgraph::Message> m);
  [[nodiscard]] pellix::Status ProcessMessage(const pellix::Context& ctx, const msgraph::GraphItem<msgraph::Message>& m,
                                              std::uint64_t version);
  [[nodiscard]] pellix::Status RetryFailedMessages(RunState& run);
  void recordFailedMessage(std::string_view message_id, const msgraph::Message* message, const pellix::Error* failure);
  [[nodiscard]] std::string folderPath(std::string_view folder_id);

  msgraph::MailboxClient graphClient_;
  std::unique_ptr<mailboxDB> db_;
  repository::v2::Bucket bucket_;
  std::shared_ptr<util::errorlog::Logger> errorLogger_;
  pellix::logger::LoggerPtr logger_;
};

// Opens the database ("open database: %w") and prepares the error log, which makes no
// file until its first line.
[[nodiscard]] pellix::Result<std::unique_ptr<BackupManager>> OpenBackupManager(
    const std::filesystem::path& db_path, const std::string& error_log_path, msgraph::MailboxClient mailbox_client,
    repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger);

}  // namespace tavix::protect::m365backup::mailbox

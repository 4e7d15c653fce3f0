// Restore of a mailbox backup version into a live mailbox (the backed-up user's or
// another's): whole folders with their subfolders, or chosen messages. Target folders
// are found or created first, one Graph call at a time; then one task per message goes to
// the caller's restore workers. A task keeps the Exchange properties of the message: it
// creates a draft from the stored MIME text, exports the draft as a FastTransfer stream,
// deletes the draft, clears the draft flag and sets the read state in the stream, and
// imports it into the target folder, as a new item or as an update of the same message.
//
//   PX_TRY(mailbox::ExecuteFolderRestoration(session, user, upn, version, folder_ids, "skip", "", errors,
//                                           submit, reader, graph, log));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/m365backup/restore/session.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/mail.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::protect::m365backup::mailbox {

inline constexpr pellix::Sentinel ErrRepositoryAccessFailed{"repository access failed", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel ErrBackupDataCorrupted{"backup data corrupted", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel ErrDatabaseReadFailed{"database read failed", pellix::Kind::kUnavailable};

// Progress and cancellation of one restoration: the session the OneDrive restore uses.
using RestoreSession = restore::RestoreSession;

// One message to restore.
class RestoreTask {
 public:
  std::string MessageID;
  std::string TargetFolderID;
  std::uint64_t Version = 0;
  std::string ConflictResolution;
  std::shared_ptr<BackupReader> Reader;
  msgraph::MailboxClient MailboxClient;
  msgraph::MailClient MailClient;
  std::shared_ptr<util::errorlog::Logger> ErrorLogger;
  RestoreSession* Session = nullptr;
  pellix::logger::LoggerPtr Logger;

  // "restore-mailbox-<message id>".
  [[nodiscard]] std::string ID() const;
  // Restores the message; the outcome is counted in the session (and listed on failure).
  [[nodiscard]] pellix::Status Process();

 private:
  [[nodiscard]] pellix::Status restore(const pellix::Context& ctx);
  void recordFailure(const pellix::Context& ctx, const pellix::Error& err);
};

// Hands a task to a restore worker; may block until one takes it.
using SubmitFunc = std::function<void(std::shared_ptr<RestoreTask>)>;

// Sets the message-flags property of an exported FastTransfer stream: the first tag
// 03 00 07 0E with 4 bytes after it loses the unsent flag and gets the read state.
void setMessageFlags(std::string& stream, bool is_read);

[[nodiscard]] pellix::Status ExecuteFolderRestoration(RestoreSession& session, std::string_view user_id,
                                                      std::string_view mailbox_id, std::uint64_t version,
                                                      const std::vector<std::string>& folder_ids,
                                                      std::string_view conflict_resolution, std::string_view restore_path,
                                                      std::shared_ptr<util::errorlog::Logger> error_logger,
                                                      const SubmitFunc& submit, std::shared_ptr<BackupReader> reader,
                                                      const msgraph::Client& graph_client, pellix::logger::LoggerPtr logger);

[[nodiscard]] pellix::Status ExecuteMessageRestoration(RestoreSession& session, const SubmitFunc& submit,
                                                       std::string_view user_id, std::string_view mailbox_id,
                                                       std::uint64_t version, const std::vector<std::string>& message_ids,
                                                       std::string_view conflict_resolution, std::string_view restore_path,
                                                       std::shared_ptr<util::errorlog::Logger> error_logger,
                                                       std::shared_ptr<BackupReader> reader, const msgraph::Client& graph_client,
                                                       pellix::logger::LoggerPtr logger);

// The folder's id in the target mailbox, found by display name or created.
[[nodiscard]] pellix::Result<std::string> findOrCreateTopLevelFolder(const pellix::Context& ctx,
                                                                     const msgraph::MailboxClient& mailbox,
                                                                     const pellix::logger::LoggerPtr& logger,
                                                                     std::string_view name);
[[nodiscard]] pellix::Result<std::string> findOrCreateChildFolder(const pellix::Context& ctx,
                                                                  const msgraph::MailboxClient& mailbox,
                                                                  const pellix::logger::LoggerPtr& logger, std::string_view name,
                                                                  std::string_view parent_id);

}  // namespace tavix::protect::m365backup::mailbox

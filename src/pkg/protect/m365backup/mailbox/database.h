// The per-user mailbox backup database: where the folder and message delta queries
// stand, the current state of every folder and message, one version row per change a run
// saw (tombstones for deletions), and the messages whose backup failed. Readers ask for
// folders and messages as of a backup version: the item's row with the highest version
// not above it, absent when that row is a tombstone.
//
//   PX_ASSIGN_OR_RETURN(auto db, mailbox::openDatabase(users_dir / (user + "-mailbox.db")));
//   PX_TRY(db->SaveMessage(state, row));
//   PX_ASSIGN_OR_RETURN(auto rows, db->ListMessagesByFolder(ctx, folder_id, version, {}));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::protect::m365backup::mailbox {

// A point in time as the database keeps it (microseconds; the zero time is 0001-01-01
// 00:00:00 UTC, as tombstones carry it).
using Time = std::chrono::sys_time<std::chrono::microseconds>;
[[nodiscard]] Time ZeroTime();
// "2006-01-02 15:04:05.999999+00:00" in UTC, the fraction without trailing zeros.
[[nodiscard]] std::string FormatTime(Time t);
// That form, or RFC 3339 ("2024-03-04T10:00:00Z", any offset); nullopt otherwise.
[[nodiscard]] std::optional<Time> ParseTime(std::string_view text);

enum class ChangeType : int { kUnknown = 0, kAdded = 1, kModified = 2, kDeleted = 3 };
// "Unknown", "Added", "Modified", "Deleted", "Unknown(%d)".
[[nodiscard]] std::string String(ChangeType c);

struct BackupState {
  static constexpr const char* TableName() { return "backup_states"; }
  std::int64_t ID = 1;
  std::uint64_t Version = 0;
  std::string FolderDeltaLink;
  bool FolderDeltaDrained = true;
  std::optional<std::uint64_t> FolderCleanupBeforeVersion;
  Time UpdatedAt{};
};

struct FolderState {
  static constexpr const char* TableName() { return "folder_states"; }
  std::string FolderID;
  std::string DisplayName;
  std::string ParentFolderID;
  bool IsHidden = false;
  std::string MessageDeltaLink;
  bool MessageDeltaDrained = true;
  std::optional<std::uint64_t> CleanupBeforeVersion;
  std::uint64_t Version = 0;
};

struct FolderVersion {
  static constexpr const char* TableName() { return "folder_versions"; }
  std::string FolderID;
  std::uint64_t Version = 0;
  ChangeType Change = ChangeType::kUnknown;
  std::string ParentFolderID;
  std::string DisplayName;
  bool IsHidden = false;
  std::string WellKnownName;
  bool operator==(const FolderVersion&) const = default;
};

struct MessageState {
  static constexpr const char* TableName() { return "message_states"; }
  std::string MessageID;
  std::string FolderID;
  std::string ETag;
  std::uint64_t Version = 0;
};

struct MessageVersion {
  static constexpr const char* TableName() { return "message_versions"; }
  std::string MessageID;
  std::uint64_t Version = 0;
  ChangeType Change = ChangeType::kUnknown;
  std::string FolderID;
  Time ReceivedDateTime{};
  bool operator==(const MessageVersion&) const = default;
};

struct FailedRetryMessage {
  static constexpr const char* TableName() { return "failed_retry_messages"; }
  std::string MessageID;
  std::uint64_t Version = 0;
  std::string Error;
  std::int64_t RetryCount = 0;
  Time LastAttempt{};
  Time CreatedAt{};
};

struct FailedPermanentMessage {
  static constexpr const char* TableName() { return "failed_permanent_messages"; }
  std::string MessageID;
  std::uint64_t Version = 0;
  std::string Error;
  Time CreatedAt{};
};

// Bounds on the received time of listed messages; the zero time sets no bound.
struct MessageFilter {
  Time StartTime = ZeroTime();
  Time EndTime = ZeroTime();
};

class mailboxDB {
 public:
  explicit mailboxDB(std::unique_ptr<safesqlite::DB> db) : db_(std::move(db)) {}
  mailboxDB(const mailboxDB&) = delete;
  mailboxDB& operator=(const mailboxDB&) = delete;

  // Closes the connection; later calls fail.
  [[nodiscard]] pellix::Status Close();

  // The state of the backup; safesqlite::kRecordNotFound before the first save.
  [[nodiscard]] pellix::Result<BackupState> GetBackupState();
  [[nodiscard]] pellix::Status SaveBackupState(BackupState& state);
  [[nodiscard]] pellix::Status SaveBackupStateWithVersion(BackupState& state, std::uint64_t version);

  [[nodiscard]] pellix::Result<std::vector<FolderState>> GetAllFolderStates();
  [[nodiscard]] pellix::Result<FolderState> GetFolderState(std::string_view folder_id);
  [[nodiscard]] pellix::Status SaveFolderState(const FolderState& state);
  [[nodiscard]] pellix::Status SaveFolderVersion(const FolderVersion& row);
  // Removes the state and writes a tombstone at version, also for an unknown folder.
  [[nodiscard]] pellix::Status DeleteFolder(std::string_view folder_id, std::uint64_t version);
  [[nodiscard]] pellix::Status ClearFolderCleanupThreshold(std::string_view folder_id);
  // Deletes the folder states older than the backup state's folder clean-up threshold,
  // with tombstones at version, and clears the threshold.
  [[nodiscard]] pellix::Status ExecuteFolderCleanupBeforeVersion(std::uint64_t version);

  [[nodiscard]] pellix::Result<MessageState> GetMessageState(std::string_view message_id);
  [[nodiscard]] pellix::Status SaveMessage(const MessageState& state, const MessageVersion& row);
  // Removes the state and, when there was one, writes a tombstone at version.
  [[nodiscard]] pellix::Status DeleteMessage(std::string_view message_id, std::uint64_t version);
  [[nodiscard]] pellix::Status UpdateMessageStateVersion(std::string_view message_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<MessageState>> GetMessageStateBeforeVersionForFolder(
      std::string_view folder_id, std::uint64_t version);

  // As of version V.
  [[nodiscard]] pellix::Result<std::vector<MessageVersion>> ListMessagesByFolder(
      const pellix::Context& ctx, std::string_view folder_id, std::uint64_t version,
      const std::optional<MessageFilter>& filter);
  // The same rows handed to `visit` one at a time as the query steps; a failure of
  // `visit` ends the walk and is returned. `visit` runs under the handle's turn: it must
  // not call this handle.
  using MessageVisitor = std::function<pellix::Status(MessageVersion&& row)>;
  [[nodiscard]] pellix::Status ForEachMessageByFolder(const pellix::Context& ctx, std::string_view folder_id,
                                                      std::uint64_t version, const std::optional<MessageFilter>& filter,
                                                      const MessageVisitor& visit);
  [[nodiscard]] pellix::Result<std::vector<MessageVersion>> ListMessagesByFolders(
      const pellix::Context& ctx, const std::vector<std::string>& folder_ids, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::int64_t> CountMessagesByFolders(const pellix::Context& ctx,
                                                                    const std::vector<std::string>& folder_ids,
                                                                    std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> ListFoldersByParents(
      const pellix::Context& ctx, const std::vector<std::string>& parent_ids, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> ListRootFolders(const pellix::Context& ctx,
                                                                           std::uint64_t version);
  // The row as of V, tombstones included; kRecordNotFound when there is none.
  [[nodiscard]] pellix::Result<MessageVersion> GetMessageVersion(const pellix::Context& ctx,
                                                                 std::string_view message_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<FolderVersion> GetFolderVersion(const pellix::Context& ctx, std::string_view folder_id,
                                                               std::uint64_t version);

  [[nodiscard]] pellix::Status CreateFailedRetryMessage(std::string_view message_id, std::string_view error,
                                                        std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<FailedRetryMessage>> GetFailedRetryMessages(int limit);
  [[nodiscard]] pellix::Status RemoveFailedRetryMessage(std::string_view message_id);
  [[nodiscard]] pellix::Status SaveFailedRetryMessage(const FailedRetryMessage& entry);
  [[nodiscard]] pellix::Status MoveToPermanentFailures(std::string_view message_id);

  // Rows strictly between from and to that a later row up to `to` supersedes (message id,
  // version and folder; folder id, version and parent). limit <= 0: all of them.
  [[nodiscard]] pellix::Result<std::vector<MessageVersion>> GetDeletableMessagesInVersionRange(std::uint64_t from,
                                                                                              std::uint64_t to,
                                                                                              int limit);
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> GetDeletableFolderVersionsInVersionRange(
      std::uint64_t from, std::uint64_t to, int limit);
  [[nodiscard]] pellix::Status DeleteMessageVersions(const std::vector<MessageVersion>& rows);
  [[nodiscard]] pellix::Status DeleteFolderVersions(const std::vector<FolderVersion>& rows);

  // The connection, for tests that inspect the file.
  safesqlite::DB* raw() const { return db_.get(); }

 private:
  // One connection serves every thread: statements and transactions run under mu_.
  std::mutex mu_;
  std::unique_ptr<safesqlite::DB> db_;
};

// Opens (creating) the database at path with the write-ahead log and a 60 s busy timeout,
// and brings it to the newest schema.
[[nodiscard]] pellix::Result<std::unique_ptr<mailboxDB>> openDatabase(
    const std::filesystem::path& path, pellix::logger::LoggerPtr logger = nullptr,
    const std::vector<safesqlite::Option>& extra_options = {});

}  // namespace tavix::protect::m365backup::mailbox

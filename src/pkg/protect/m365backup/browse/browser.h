// Browser: the read side of the backups of one user's drive and mailbox, as the backup
// API shows them. It lists a user's versions across the local repositories and the
// cloud copy, the items of a drive folder at a version with an item's details, parent,
// content, preview, thumbnail and video stream, a mailbox's folders and messages at a
// version with a message rendered for display, its stored MIME text and its attachments,
// and builds the archiver factories of zip downloads (see archive_manager.h).
//
// Every operation opens the task through the task manager (the task stays open there)
// and its own reader of the user's database and bucket, and closes the reader before it
// returns; the streams it hands out read the repository and stay usable after that. The
// browser keeps no state between calls and takes no lock: callers may use it from any
// number of threads. Failures are returned wrapped, never logged.
//
//   browse::Browser b({.store = store, .tasks = manager, .thumbnails = gen, ...});
//   PX_ASSIGN_OR_RETURN(auto items, b.ListOneDriveItemsAtVersion(ctx, task_id, user_id, "root", 7));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/protect/m365backup/browse/archive_manager.h"
#include "pkg/protect/m365backup/browse/collaborators.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/onedrive/reader.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/thumbnail/generator.h"

namespace tavix::m365backup::browse {

inline constexpr pellix::Sentinel kErrThumbnailNotApplicable{"thumbnail not applicable", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrPreviewNotApplicable{"preview not applicable", pellix::Kind::kInvalid};
// The item is not a file (content of a folder).
inline constexpr pellix::Sentinel kErrItemNotAFile{"item is not a file", pellix::Kind::kInvalid};
// The version is not in the local repository ("no local backup at version %d for item %s").
inline constexpr pellix::Sentinel kErrNoLocalBackup{"no local backup", pellix::Kind::kNotFound};
// The drive operations without a streaming manager.
inline constexpr pellix::Sentinel kErrHLSNotAvailable{"HLS streaming not available", pellix::Kind::kUnavailable};
// The mailbox operations without a streaming manager: the streaming manager's own
// "not supported" error, so one check finds both a refused file and a missing manager.
inline constexpr const pellix::Sentinel& kErrHLSNotSupported = media::kErrHLSNotSupported;
// An attachment id the message does not have ("attachment %s not found in message %s").
inline constexpr pellix::Sentinel kErrAttachmentNotFound{"attachment not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrNoArchiveOption{"no archive option specified", pellix::Kind::kInvalid};
// A user id that cannot name a user's files (it holds a "/" or a NUL).
inline constexpr pellix::Sentinel kErrInvalidUserID{"invalid user id", pellix::Kind::kInvalid};

inline constexpr std::int64_t kThumbnailSize = 310;
inline constexpr int kCloudFetchConcurrency = 4;

// Storage targets of a version.
inline constexpr std::string_view kStorageTargetLocal = "local";
inline constexpr std::string_view kStorageTargetXQS = "xqs";

// ---- What a user has ------------------------------------------------------------------

struct BrowseVersion {
  std::uint64_t version = 0;
  Time created_at = tvorm::kZeroTime;
  bool operator==(const BrowseVersion&) const = default;
};

struct BrowseInfo {
  std::string id;  // the Microsoft 365 user id
  std::string display_name;
  std::string email;                    // the user principal name
  std::vector<BrowseVersion> versions;  // highest version first
  bool deleted = false;
  bool operator==(const BrowseInfo&) const = default;
};

// ---- Versions across local and cloud storage ------------------------------------------

struct UserVersionListing {
  std::vector<UserVersionInfo> versions;
  bool cloud_unavailable = false;  // a cloud-used task's records could not be read
};

// Records of each task read, and the tasks whose reading failed.
struct CloudMetas {
  std::map<Uuid, std::vector<CloudSnapshotMeta>> records;
  std::vector<Uuid> failed;
};

using CloudMetaFetch =
    std::function<pellix::Result<std::vector<CloudSnapshotMeta>>(const pellix::Context& ctx, const Uuid& task_id)>;

// Runs `fetch` for every task, at most `limit` at once, and waits for all of them; a
// failed fetch does not stop the others.
[[nodiscard]] CloudMetas FanOutCloudMetas(const pellix::Context& ctx, const std::vector<Uuid>& tasks, int limit,
                                          const CloudMetaFetch& fetch);

// One task's versions: local rows (targets "local", plus "xqs" when a completed cloud
// record restores that version) and the cloud-only versions ("xqs"), highest first.
[[nodiscard]] std::vector<UserVersionInfo> MergeVersionsByStorage(const std::string& task_name,
                                                                  const std::vector<UserVersionInfo>& local,
                                                                  const std::vector<CloudSnapshotMeta>* cloud,
                                                                  const Uuid& task_id);

// The order of the merged listing: newest first; at one instant the higher version of
// one task, else the lower task id text.
void SortUserVersions(std::vector<UserVersionInfo>& versions);

// ---- Drive ----------------------------------------------------------------------------

struct OneDriveFileContent {
  onedrive::ItemDetail item;
  std::unique_ptr<repository::v2::ObjectReadSeeker> content;  // closed by the receiver
};

struct OneDriveReader {
  std::unique_ptr<onedrive::BackupReader> reader;  // closed by the receiver
  std::shared_ptr<Task> task;
};

struct HLSManifest {
  std::string path;  // the playlist file
  std::string key;   // the stream-set key
};

// ---- Mailbox --------------------------------------------------------------------------

struct MailboxFolder {
  std::string id;
  std::string name;
  bool operator==(const MailboxFolder&) const = default;
};

struct MailboxAttachment {
  std::string id;  // the MIME part path
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  Time modify_time = tvorm::kZeroTime;
  bool has_thumbnail = false;
  bool has_preview = false;
  bool has_streaming = false;
  bool operator==(const MailboxAttachment&) const = default;
};

inline constexpr std::string_view kBodyTypeHTML = "html";
inline constexpr std::string_view kBodyTypeText = "text";

struct MailboxMessage {
  mailbox::Message message;
  std::string body;
  std::string body_type;  // "html", "text" or "" (no body)
  bool is_encrypted = false;
  std::vector<MailboxFolder> folder_path;  // top-most ancestor first, the message's folder last
  std::vector<MailboxAttachment> attachments;
};

struct MailboxArchiveGenerator {
  ArchiverFactory generator;
  std::string name;  // the default archive name
};

// ---- The browser ----------------------------------------------------------------------

// Required: store, db, tasks (Check, when the browser is made); the others say what their
// absence means.
struct BrowserOptions {
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<pellix::database::Service> db;          // the main database the store uses
  std::shared_ptr<TaskOpener> tasks;                      // the task manager
  std::shared_ptr<pkg::thumbnail::Generator> thumbnails;  // null: no thumbnails
  std::shared_ptr<ThumbnailCache> thumbnail_cache;        // null: nothing cached
  std::shared_ptr<MessageContentCache> message_cache;     // null: every request parses
  std::shared_ptr<VideoStreams> streams;                  // null: no HLS
  std::shared_ptr<RepositoryView> view;                   // null: thumbnails from a copy
  std::shared_ptr<CloudSnapshotReader> cloud;             // null: no cloud copy service
  std::shared_ptr<CloudSubscription> subscription;        // null: the cloud is not asked
  pellix::logger::LoggerPtr logger;                       // null: discard

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("browse::BrowserOptions", {PX_MEMBER(store), PX_MEMBER(db), PX_MEMBER(tasks)});
  }
};

class Browser {
 public:
  explicit Browser(BrowserOptions options);

  // ---- Versions ----
  // Fails only when a store query fails; cloud trouble gives a local-only listing.
  [[nodiscard]] pellix::Result<UserVersionListing> ListUserVersions(const pellix::Context& ctx, std::string_view user_id,
                                                                    M365Service service);
  [[nodiscard]] CloudMetas FetchCloudMetas(const pellix::Context& ctx, std::string_view user_id, M365Service service,
                                           const std::vector<Uuid>& tasks);

  // ---- Both services ----
  [[nodiscard]] pellix::Result<BrowseInfo> GetServiceBrowseInfo(const pellix::Context& ctx, std::string_view task_id,
                                                                std::string_view entity_id, M365Service service);

  // ---- Drive ----
  [[nodiscard]] pellix::Result<OneDriveReader> GetOneDriveReader(std::string_view task_id, std::string_view entity_id);
  [[nodiscard]] pellix::Result<bool> HasLocalOneDriveSnapshot(std::string_view task_id, std::string_view entity_id,
                                                              std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<onedrive::ItemDetail>> ListOneDriveItemsAtVersion(const pellix::Context& ctx,
                                                                                             std::string_view task_id,
                                                                                             std::string_view entity_id,
                                                                                             std::string_view parent_id,
                                                                                             std::uint64_t version);
  // The same items handed to `visit` one at a time as the catalogue is read, in no
  // order: memory holds one item whatever the folder's size. Nothing is visited when the
  // version has no local backup or the drive no root then. A failure of `visit` ends the
  // walk and is returned unchanged.
  [[nodiscard]] pellix::Status ForEachOneDriveItemAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                            std::string_view entity_id, std::string_view parent_id,
                                                            std::uint64_t version,
                                                            const onedrive::BackupReader::DetailVisitor& visit);
  [[nodiscard]] pellix::Result<onedrive::ItemDetail> GetOneDriveFileInfo(const pellix::Context& ctx, std::string_view task_id,
                                                                         std::string_view entity_id, std::string_view item_id,
                                                                         std::uint64_t version);
  [[nodiscard]] pellix::Result<std::string> GetOneDriveItemParentID(const pellix::Context& ctx, std::string_view task_id,
                                                                    std::string_view entity_id, std::string_view item_id,
                                                                    std::uint64_t version);
  [[nodiscard]] pellix::Result<OneDriveFileContent> GetOneDriveFileContent(const pellix::Context& ctx, std::string_view task_id,
                                                                           std::string_view entity_id, std::string_view item_id,
                                                                           std::uint64_t version);
  // JPEG bytes, shared with the thumbnail cache.
  [[nodiscard]] pellix::Result<std::shared_ptr<const std::string>> GetOneDriveThumbnail(const pellix::Context& ctx,
                                                                                        std::string_view task_id,
                                                                                        std::string_view entity_id,
                                                                                        std::string_view item_id,
                                                                                        std::uint64_t version);
  [[nodiscard]] pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> GetOneDrivePreview(const pellix::Context& ctx,
                                                                                                     std::string_view task_id,
                                                                                                     std::string_view entity_id,
                                                                                                     std::string_view item_id,
                                                                                                     std::uint64_t version);
  [[nodiscard]] pellix::Result<HLSManifest> GetOneDriveHLSManifest(const pellix::Context& ctx, std::string_view task_id,
                                                                   std::string_view entity_id, std::string_view item_id,
                                                                   std::uint64_t version);
  [[nodiscard]] pellix::Result<std::string> GetOneDriveHLSMedia(const pellix::Context& ctx, std::string_view task_id,
                                                                std::string_view entity_id, std::string_view item_id,
                                                                std::uint64_t version);
  // The factory of a zip of the items (or of the whole drive with archive_root) for the
  // archive manager; it owns the user's reader until its archiver takes it over.
  [[nodiscard]] pellix::Result<ArchiverFactory> CreateOneDriveArchiverGenerator(const pellix::Context& ctx,
                                                                                std::string_view task_id,
                                                                                std::string_view entity_id, std::uint64_t version,
                                                                                std::vector<std::string> item_ids,
                                                                                bool archive_root);

  // ---- Mailbox ----
  [[nodiscard]] pellix::Result<std::vector<mailbox::FolderVersion>> ListMailboxFoldersAtVersion(const pellix::Context& ctx,
                                                                                                std::string_view task_id,
                                                                                                std::string_view user_id,
                                                                                                std::uint64_t version);
  [[nodiscard]] pellix::Result<std::vector<mailbox::Message>> ListMailboxMessagesAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
      std::uint64_t version, const std::optional<mailbox::MessageFilter>& filter);
  // The same messages handed to `visit` one at a time, in no order; a failure of `visit`
  // ends the walk and is returned unchanged.
  [[nodiscard]] pellix::Status ForEachMailboxMessageAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                              std::string_view user_id, std::string_view folder_id,
                                                              std::uint64_t version,
                                                              const std::optional<mailbox::MessageFilter>& filter,
                                                              const mailbox::BackupReader::MessageVisitor& visit);
  [[nodiscard]] pellix::Result<MailboxMessage> GetMailboxMessage(const pellix::Context& ctx, std::string_view task_id,
                                                                 std::string_view user_id, std::string_view message_id,
                                                                 std::uint64_t version);
  [[nodiscard]] pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> GetMailboxMessageContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::uint64_t version);
  [[nodiscard]] pellix::Result<MailboxAttachment> GetMailboxAttachment(const pellix::Context& ctx, std::string_view task_id,
                                                                       std::string_view user_id, std::string_view message_id,
                                                                       std::string_view attachment_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::unique_ptr<mailbox::ReadCloser>> GetMailboxAttachmentContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::shared_ptr<const std::string>> GetMailboxAttachmentThumbnail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<HLSManifest> GetMailboxAttachmentHLSManifest(const pellix::Context& ctx, std::string_view task_id,
                                                                            std::string_view user_id, std::string_view message_id,
                                                                            std::string_view attachment_id,
                                                                            std::uint64_t version);
  [[nodiscard]] pellix::Result<std::string> GetMailboxAttachmentHLSMedia(const pellix::Context& ctx, std::string_view task_id,
                                                                         std::string_view user_id, std::string_view message_id,
                                                                         std::string_view attachment_id, std::uint64_t version);
  // Exactly one of message_ids, attachment_message_id and folder_id is set by the caller;
  // with a folder the folder wins over messages, with messages over an attachment source.
  [[nodiscard]] pellix::Result<MailboxArchiveGenerator> CreateMailboxArchiverGenerator(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
      const std::vector<std::string>& message_ids, std::string_view attachment_message_id, std::string_view folder_id);
  [[nodiscard]] pellix::Result<BrowseInfo> GetMailboxInfo(const pellix::Context& ctx, std::string_view task_id,
                                                          std::string_view user_id);

  // The key of a mail attachment's stream set.
  [[nodiscard]] std::string MailboxAttachmentStreamKey(std::string_view task_id, std::string_view user_id,
                                                       std::string_view message_id, std::string_view attachment_id,
                                                       std::uint64_t version) const;

 private:
  [[nodiscard]] pellix::Result<std::unique_ptr<mailbox::BackupReader>> MailboxReader(std::string_view task_id,
                                                                                     std::string_view user_id);
  [[nodiscard]] pellix::Result<std::shared_ptr<const mailbox::MessageContent>> GetMessageContentCached(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::uint64_t version);
  // The parsed message and its attachment's entry.
  [[nodiscard]] pellix::Result<std::pair<std::shared_ptr<const mailbox::MessageContent>, mailbox::MessageAttachment>>
  LookupAttachment(const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
                   std::string_view attachment_id, std::uint64_t version);
  [[nodiscard]] pellix::Result<std::shared_ptr<const std::string>> GenerateThumbnail(const pellix::Context& ctx,
                                                                                     const std::string& source_path);

  BrowserOptions o_;
};

}  // namespace tavix::m365backup::browse

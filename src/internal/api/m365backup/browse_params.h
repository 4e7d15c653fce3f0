// What the browse, archive, restoration and cloud-storage routes of the backup feature
// share: the path values (task, user, version), the browse information answer, opaque
// cursor tokens, content types and the delivery of backed-up content with byte ranges
// and conditional requests; and BrowseBackend, the narrow view of the feature those
// routes call (over the facade's components in the daemon, a fake in tests).
//
// A reader of path values that fails has answered the request already: the handler
// returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/api/errors.h"
#include "internal/api/tree/tree.h"
#include "internal/filestore/seekable.h"
#include "internal/m365backup/restoration.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/eta/eta.h"
#include "pkg/protect/m365backup/browse/archive_manager.h"
#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/models_restore.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::service {
class Service;
}

namespace tavix::api::m365backup {

class Backend;

namespace m3 = ::tavix::m365backup;
using m3::M365Service;
using m3::Time;
using m3::Uuid;

// ---- Path values ------------------------------------------------------------------------

struct TaskUser {
  std::string task_id;
  std::string user_id;
};
struct TaskUserVersion {
  std::string task_id;
  std::string user_id;
  std::uint64_t version = 0;
};

// A backup version: decimal digits only, at most 18446744073709551615.
[[nodiscard]] pellix::Result<std::uint64_t> ParseVersion(std::string_view text);

// "taskId" (unchecked) and "userId" (400 "missing user id" when empty).
[[nodiscard]] std::optional<TaskUser> ParseTaskUserParams(tree::Context& c, const Aborter& f);
// The same and "version" (400 "invalid version").
[[nodiscard]] std::optional<TaskUserVersion> ParseVersionParams(tree::Context& c, const Aborter& f);

// ---- Browse information -----------------------------------------------------------------

// RFC 3339 with whole seconds and the offset ("Z"): "2025-03-07T14:05:09Z".
[[nodiscard]] std::string FormatSeconds(Time t);
// The BrowseInfoResponse of one user and service ("versions" never null, "deleted" only
// when true).
[[nodiscard]] boost::json::object BrowseInfoJSON(const m3::browse::BrowseInfo& info);

// ---- Cursor tokens ----------------------------------------------------------------------

// A record as a self-describing byte string (compact JSON) in padded URL-safe Base64.
[[nodiscard]] std::string EncodeCursorToken(const boost::json::value& record);
// The record of a token: kErrTokenEncoding when the text is not padded URL-safe Base64,
// kErrTokenFormat when the bytes are not a record.
inline const pellix::Sentinel kErrTokenEncoding{"invalid token encoding", pellix::Kind::kInvalid};
inline const pellix::Sentinel kErrTokenFormat{"invalid token format", pellix::Kind::kInvalid};
[[nodiscard]] pellix::Result<boost::json::object> DecodeCursorToken(std::string_view token);

// ---- Content ----------------------------------------------------------------------------

// The extension's type when the table knows one other than application/octet-stream,
// else the type sniffed from up to 512 bytes read once from `content` (which is not
// rewound); application/octet-stream when nothing could be read.
[[nodiscard]] std::string DetectContentType(std::string_view name, eta::ReadSeeker& content);

// "attachment; filename*=utf-8''" and the name escaped as a URL path segment (letters,
// digits and "-_.~$&+:=@" stay, every other byte becomes %XX).
[[nodiscard]] std::string AttachmentDisposition(std::string_view name);

// Sends seekable content: "Content-Type" (none when empty: then from the name, else
// from the first bytes), "Cache-Control: private", "X-Accel-Buffering: no", then the
// size (a seek to the end), ranges, Last-Modified and the conditional requests of the
// house content server. The content is rewound first.
void ServeReadSeeker(tree::Context& c, std::string_view name, std::chrono::system_clock::time_point modtime,
                     std::string_view content_type, eta::ReadSeeker& content);

// Sends content of a known size read through `open` (a fresh stream from the start on
// every call): the first stream is opened at once (500 "failed to acquire reader" when
// that fails), backward seeks reopen. Every stream is closed before it returns.
void ServeContent(tree::Context& c, const Aborter& f, std::int64_t size, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::string_view content_type,
                  const filestore::StreamFactory& open);

// Sends a file of the feature's own folders (playlists, media, archives, error logs)
// with ranges and conditional requests; a path that names no regular file answers 404
// with a plain-text body. Headers set before stay.
void ServeLocalFile(tree::Context& c, const std::string& path);

// A mailbox stream as a filestore stream (for ServeContent).
[[nodiscard]] std::unique_ptr<filestore::Stream> AsStream(std::unique_ptr<m3::browse::mailbox::ReadCloser> r);

// ---- What the routes call ---------------------------------------------------------------

// A restoration as the routes ask for one.
struct DriveRestoreRequest {
  std::string task_id;
  std::string source_email;
  std::string target_email;
  std::uint64_t version = 0;
  std::vector<std::string> item_ids;
  std::string conflict_resolution;
  bool restore_permissions = false;
  std::string restore_path;
};
struct MailboxRestoreRequest {
  std::string task_id;
  std::string source_email;
  std::string target_email;
  std::uint64_t version = 0;
  std::vector<std::string> folder_ids;
  std::vector<std::string> message_ids;
  std::string conflict_resolution;
  std::string restore_path;
};

// A cloud task another console left in cloud storage.
struct CloudTaskListing {
  std::string cloud_task_id;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  std::vector<std::int64_t> services;
};
struct ImportedTask {
  std::string task_id;
  std::int64_t enrolled_users = 0;
  std::int64_t inserted_users = 0;
};

// A status change of one user's restore from cloud storage: user id, status text ("idle",
// "in_progress", "successful", "cancelled", "failed") and reasons.
using CloudRestoreStatusFn =
    std::function<void(const std::string& user_id, const std::string& status, const std::vector<std::string>& reasons)>;

// A reserved cloud restore of a task: its own context (not the request's) and the end of
// the reservation.
struct CloudRestoreReservation {
  pellix::Context ctx = pellix::Context::Background();
  std::function<void()> release;
};

class BrowseBackend {
 public:
  virtual ~BrowseBackend() = default;

  // ---- Browsing (drive and mailbox) ----
  [[nodiscard]] virtual pellix::Result<m3::browse::BrowseInfo> GetServiceBrowseInfo(const pellix::Context& ctx,
                                                                                    std::string_view task_id,
                                                                                    std::string_view user_id,
                                                                                    M365Service service) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::onedrive::ItemDetail>> ListOneDriveItemsAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view parent_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::onedrive::ItemDetail> GetOneDriveFileInfo(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveItemParentID(const pellix::Context& ctx,
                                                                            std::string_view task_id,
                                                                            std::string_view user_id,
                                                                            std::string_view item_id,
                                                                            std::uint64_t version) = 0;
  // The folder's children at the version, deleted ones included (for the type counts).
  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::onedrive::ItemDetail>> ListOneDriveChildren(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::OneDriveFileContent> GetOneDriveFileContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<const std::string>> GetOneDriveThumbnail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetOneDrivePreview(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveHLSManifest(const pellix::Context& ctx,
                                                                           std::string_view task_id,
                                                                           std::string_view user_id,
                                                                           std::string_view item_id,
                                                                           std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveHLSMedia(const pellix::Context& ctx,
                                                                        std::string_view task_id,
                                                                        std::string_view user_id,
                                                                        std::string_view item_id,
                                                                        std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::ArchiverFactory> CreateOneDriveArchiverGenerator(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
      std::vector<std::string> item_ids, bool archive_root) = 0;

  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::mailbox::FolderVersion>> ListMailboxFoldersAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::mailbox::Message>> ListMailboxMessagesAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
      std::uint64_t version, const std::optional<m3::browse::mailbox::MessageFilter>& filter) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxMessage> GetMailboxMessage(const pellix::Context& ctx,
                                                                                     std::string_view task_id,
                                                                                     std::string_view user_id,
                                                                                     std::string_view message_id,
                                                                                     std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetMailboxMessageContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxAttachment> GetMailboxAttachment(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<filestore::Stream>> GetMailboxAttachmentContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<const std::string>> GetMailboxAttachmentThumbnail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetMailboxAttachmentHLSManifest(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetMailboxAttachmentHLSMedia(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxArchiveGenerator> CreateMailboxArchiverGenerator(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
      const std::vector<std::string>& message_ids, std::string_view attachment_message_id,
      std::string_view folder_id) = 0;

  // The process's archive manager; null when there is none.
  [[nodiscard]] virtual m3::browse::ArchiveManager* Archives() = 0;

  // ---- Restorations ----
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> CreateOneDriveRestoration(
      const pellix::Context& ctx, const DriveRestoreRequest& req) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> CreateMailboxRestoration(
      const pellix::Context& ctx, const MailboxRestoreRequest& req) = 0;
  // Newest first; an empty task id lists every restoration.
  [[nodiscard]] virtual pellix::Result<std::vector<m3::RestorationWithUsers>> ListRestorations(
      const pellix::Context& ctx, std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationScope> GetRestorationScope(const pellix::Context& ctx,
                                                                             const m3::RestorationWithUsers& r) = 0;
  [[nodiscard]] virtual pellix::Status CancelRestoration(const pellix::Context& ctx,
                                                         std::string_view restoration_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> GetRestoration(const pellix::Context& ctx,
                                                                               std::string_view restoration_id) = 0;

  // ---- Versions and cloud storage ----
  [[nodiscard]] virtual pellix::Result<m3::browse::UserVersionListing> ListUserVersions(const pellix::Context& ctx,
                                                                                        std::string_view user_id,
                                                                                        M365Service service) = 0;
  // False when cloud storage is not registered (no cloud copy service).
  [[nodiscard]] virtual bool HasCloudCopy() = 0;
  // False without a cloud API client.
  [[nodiscard]] virtual bool HasCloudAPI() = 0;
  [[nodiscard]] virtual pellix::Result<xqs::SubscriptionInfo> GetSubscription(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<xqs::SettingsResponse> GetSettings(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context& ctx) = 0;
  // The restorable versions of the task in cloud storage.
  [[nodiscard]] virtual pellix::Result<std::vector<m3::CloudSnapshotMeta>> ListCloudVersions(
      const pellix::Context& ctx, std::string_view task_id) = 0;
  // "cloud restore already in progress for task %s" while one runs.
  [[nodiscard]] virtual pellix::Result<CloudRestoreReservation> ReserveTaskRestore(std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx,
                                                                    std::string_view task_id,
                                                                    std::string_view user_id) = 0;
  // Restores one user (or, with an empty user id, every restorable user of the task)
  // under a reservation.
  [[nodiscard]] virtual pellix::Status RestoreFromCloud(const pellix::Context& ctx, std::string_view task_id,
                                                        std::string_view user_id, std::uint64_t version,
                                                        const CloudRestoreStatusFn& on_status) = 0;
  // The user's display name among the task's users; empty when unknown.
  [[nodiscard]] virtual std::string GetCloudUserDisplayName(std::string_view task_id, std::string_view user_id) = 0;
  // Cancels the task's running cloud restore; false when none runs.
  [[nodiscard]] virtual bool CancelCloudRestore(std::string_view task_id) = 0;
  // The task, a task deleted locally whose cloud data is kept included.
  [[nodiscard]] virtual pellix::Result<m3::M365BackupTask> GetTaskWithLocalDeleted(std::string_view task_id) = 0;
  // "user not found" when the user has no state in the task.
  [[nodiscard]] virtual pellix::Status DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::User> GetUser(const pellix::Context& ctx, std::string_view tenant_id,
                                                         std::string_view user_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<CloudTaskListing>> ListCloudTasks(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<ImportedTask> ImportCloudTask(const pellix::Context& ctx,
                                                                     std::string_view cloud_task_id,
                                                                     std::string_view storage_pool_id,
                                                                     std::optional<Uuid> creator) = 0;
};

// The view over the facade, or `backend` itself when it is a BrowseBackend (tests); null
// without either.
[[nodiscard]] std::shared_ptr<BrowseBackend> BrowseBackendOf(const std::shared_ptr<m3::service::Service>& service,
                                                             const std::shared_ptr<Backend>& backend);

}  // namespace tavix::api::m365backup

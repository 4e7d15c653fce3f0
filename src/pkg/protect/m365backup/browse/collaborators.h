// What the browse operations need of their neighbours, each as a narrow interface the
// facade fills in: the two caches (parsed messages, thumbnails), the video streaming
// manager, the mounted read-only view of the repositories, and the cloud copy's reading
// of snapshot records. Every collaborator may be absent (null) unless said otherwise;
// the operations then take the documented way without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"

namespace tavix::m365backup::browse {

namespace mailbox = ::tavix::protect::m365backup::mailbox;

// Thumbnails as JPEG bytes under their key parts (joined by the cache).
class ThumbnailCache {
 public:
  virtual ~ThumbnailCache() = default;
  [[nodiscard]] virtual std::shared_ptr<const std::string> Get(const std::vector<std::string>& key_parts) = 0;
  virtual void Add(std::shared_ptr<const std::string> bytes, const std::vector<std::string>& key_parts) = 0;
};

// Parsed messages under their key parts; one load per key at a time, failures not kept.
class MessageContentCache {
 public:
  virtual ~MessageContentCache() = default;
  using Load = std::function<pellix::Result<mailbox::MessageContent>()>;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<const mailbox::MessageContent>> GetOrLoad(
      const std::vector<std::string>& key_parts, const Load& load) = 0;
};

// The HLS stream sets of backed-up videos.
class VideoStreams {
 public:
  virtual ~VideoStreams() = default;
  // The stream-set key of an item at a version.
  [[nodiscard]] virtual std::string BuildCacheKey(std::string_view task_id, std::string_view user_id, std::string_view item_id,
                                                  std::uint64_t version) = 0;
  // Makes sure the stream set exists (reading `source` to its end when it must be made)
  // and gives the playlist's path; the caller keeps and closes `source`.
  [[nodiscard]] virtual pellix::Result<std::string> GetManifest(const pellix::Context& ctx, std::string_view key,
                                                                mailbox::ReadCloser& source, std::int64_t size) = 0;
  // The media file of an existing stream set; the manager's "not ready" error otherwise.
  [[nodiscard]] virtual pellix::Result<std::string> GetMediaPath(std::string_view key) = 0;
};

// The mounted read-only view of the open tasks' repositories.
class RepositoryView {
 public:
  virtual ~RepositoryView() = default;
  // The object's path in the view; none when the view is not mounted.
  [[nodiscard]] virtual std::optional<std::string> GetFUSEItemPath(std::string_view task_id, std::string_view bucket,
                                                                   std::string_view object_id) = 0;
};

// The cloud copy's reading of a user's snapshot records of one service in one task:
// completed records only, ascending by version id; any listing, download or decoding
// failure fails the whole reading.
class CloudSnapshotReader {
 public:
  virtual ~CloudSnapshotReader() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context& ctx,
                                                                                              const Uuid& task_id,
                                                                                              std::string_view user_id,
                                                                                              M365Service service) = 0;
};

// The state of the console's cloud storage subscription, as the version listing reads it.
struct CloudSubscriptionState {
  std::string status;         // "subscribed", "expired", "unsubscribed", ...
  bool data_deleted = false;  // the subscription's data has been deleted
};

// Reads the subscription (cached by the cloud API client). Its failures keep the cloud
// storage sentinels of pkg/xqs ("xqs: no subscription" and the owner change).
class CloudSubscription {
 public:
  virtual ~CloudSubscription() = default;
  [[nodiscard]] virtual pellix::Result<CloudSubscriptionState> GetSubscription(const pellix::Context& ctx) = 0;
};

}  // namespace tavix::m365backup::browse

// Graph calls on one OneDrive drive: item reads and the delta enumeration of the whole
// drive, content downloads (whole, or in 16 MiB ranges pinned to the item's eTag),
// folder creation, simple and chunked uploads, metadata changes and sharing permissions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/queue/bounded.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/request.h"
#include "pkg/protect/msgraph/transport.h"

namespace tavix::msgraph {

// Wrapped into the errors of a ranged download whose file changed meanwhile.
inline constexpr pellix::Sentinel kErrFileModifiedDuringDownload{"file modified during download", pellix::Kind::kConflict};

// Files from this size on are downloaded in ranges of this size.
inline constexpr std::int64_t kRangeSize = 16777216;
// Chunk size of an upload session.
inline constexpr std::int64_t kUploadChunkSize = 10485760;

// A byte stream the caller reads to its end (Read gives 0) and closes.
class ReadCloser : public Reader {
 public:
  virtual pellix::Status Close() = 0;
};

// Every read gives the error it holds; closing succeeds.
class ErrorReader final : public ReadCloser {
 public:
  explicit ErrorReader(pellix::Error err) : err_(std::move(err)) {}
  pellix::Result<std::size_t> Read(std::span<char>) override { return pellix::Fail(err_); }
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  pellix::Error err_;
};

// A body held in memory.
class MemoryReader final : public ReadCloser {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  pellix::Result<std::size_t> Read(std::span<char> buf) override;
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class DriveClient;

// The ranged download of one item: a task fetches the ranges one ahead; the reader is
// for one consumer. Close (or destruction) stops and joins the task.
class RangeReader final : public ReadCloser {
 public:
  RangeReader(const pellix::Context& ctx, std::shared_ptr<HttpClient> client, std::string item_id,
              std::int64_t range_size = kRangeSize);
  ~RangeReader() override;
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  pellix::Result<std::size_t> Read(std::span<char> buf) override;
  pellix::Status Close() override;

 private:
  struct ItemInfo {
    std::string download_url;
    std::string e_tag;
    std::int64_t size = 0;
  };
  RangeReader(std::pair<pellix::Context, pellix::CancelFunc> ctx, std::shared_ptr<HttpClient> client,
              std::string item_id, std::int64_t range_size);
  void Prefetch();
  pellix::Result<ItemInfo> FetchItem();
  pellix::Result<std::string> FetchRange(const std::string& url, std::int64_t first, std::int64_t last);

  std::shared_ptr<HttpClient> client_;
  std::string item_id_;
  std::int64_t range_size_;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  std::string download_url_;
  std::string e_tag_;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
  // Ranges fetched ahead; the task closes it at its end, with its error if it stopped early.
  pellix::queue::Bounded<std::string> chunks_{1};
  bool done_ = false;
  bool closed_ = false;
  std::jthread task_;
};

// Calls on one drive; holds no mutable state and may be shared by several tasks.
class DriveClient {
 public:
  explicit DriveClient(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

  ItemRequest<Drive> GetDrive() const;
  ItemRequest<DriveItem> GetRootItem() const;
  ItemRequest<DriveItem> GetItem(std::string_view item_id) const;
  // "/root:" and the path with every segment escaped, rooted, one trailing "/" dropped.
  ItemRequest<DriveItem> GetItemByPath(std::string_view path) const;
  CollectionRequest<Permission> GetPermissions(std::string_view item_id) const;
  // The stored link when not empty, else "/root/delta".
  CollectionRequest<DriveItem> GetRootDelta(std::string_view link) const;
  // "/root/children" for "" and "root", else "/items/{id}/children".
  CollectionRequest<DriveItem> ListChildren(std::string_view item_id) const;
  // Below kRangeSize bytes one GET held in memory (a failure gives an ErrorReader);
  // from it on a RangeReader. Never fails itself.
  std::unique_ptr<ReadCloser> GetItemContentReader(const pellix::Context& ctx, std::string_view item_id,
                                                   std::int64_t size) const;

  // Conflict behaviour "rename" unless given.
  ItemRequest<DriveItem> CreateFolder(std::string_view parent_id, std::string_view name,
                                      std::string_view behaviour = "") const;
  // The reader's bytes, conflict behaviour "replace" unless given.
  ItemRequest<DriveItem> UploadFile(std::string_view parent_id, std::string_view name,
                                    std::shared_ptr<Reader> reader, std::string_view behaviour = "") const;
  NoContentRequest DeleteItem(std::string_view item_id) const;
  ItemRequest<DriveItem> PatchItem(std::string_view item_id, boost::json::object fields) const;
  ItemRequest<DriveItem> UpdateItemMetadata(std::string_view item_id, std::string_view created,
                                            std::string_view modified) const;
  // An upload session fed in 10 MiB chunks; exactly `size` bytes are read and sent.
  [[nodiscard]] pellix::Result<DriveItem> UploadLargeFile(const pellix::Context& ctx, std::string_view parent_id,
                                                          std::string_view name, Reader& reader, std::int64_t size,
                                                          std::string_view behaviour = "") const;
  [[nodiscard]] pellix::Status DeletePermission(const pellix::Context& ctx, std::string_view item_id,
                                                std::string_view permission_id) const;
  [[nodiscard]] pellix::Result<Permission> InviteUserByID(const pellix::Context& ctx, std::string_view item_id,
                                                          std::string_view user_id,
                                                          const std::vector<std::string>& roles,
                                                          bool send_invitation) const;
  [[nodiscard]] pellix::Result<Permission> InviteUserByEmail(const pellix::Context& ctx, std::string_view item_id,
                                                             std::string_view email,
                                                             const std::vector<std::string>& roles,
                                                             bool send_invitation) const;

  const std::shared_ptr<HttpClient>& client() const { return client_; }

 private:
  pellix::Result<Permission> Invite(const pellix::Context& ctx, std::string_view item_id,
                                    InviteRecipient recipient, const std::vector<std::string>& roles,
                                    bool send_invitation) const;
  std::shared_ptr<HttpClient> client_;
};

// The path below "/root:" as GetItemByPath requests it.
std::string EscapeDrivePath(std::string_view path);
// One item name as a URL path segment; "." and ".." are escaped too, so a name never
// moves the request to another address.
std::string EscapeName(std::string_view name);

}  // namespace tavix::msgraph

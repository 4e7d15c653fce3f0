#include "pkg/protect/m365backup/onedrive/cloud_sync.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/queue/bounded.h"
#include "pellix/thread/parallel.h"
#include "pkg/eta/eta.h"
#include "pkg/protect/repository/v2/reader.h"

namespace tavix::protect::m365backup::onedrive {

namespace json = boost::json;
using pellix::Error;
using pellix::Fail;
using pellix::Ok;
using pellix::Result;
using pellix::Status;

namespace {

constexpr std::size_t kDupQueue = 128;

// A document held in memory as an upload body.
class BytesReadSeeker final : public eta::ReadSeeker {
 public:
  explicit BytesReadSeeker(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - std::min(pos_, data_.size()));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t offset, eta::Whence whence) override {
    std::int64_t base = whence == eta::Whence::kStart ? 0
                        : whence == eta::Whence::kCurrent ? static_cast<std::int64_t>(pos_)
                                                         : static_cast<std::int64_t>(data_.size());
    if (base + offset < 0) return pellix::Failf("Seek: invalid offset");
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string TypeWord(const ItemVersion& row) { return std::string(ItemTypeText(row.item_type.value_or(ItemType::kUnknown))); }

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("not a JSON object");
  return std::move(v.as_object());
}

Result<std::int64_t> UploadJSON(const pellix::Context& ctx, xqs::CloudStorage& cloud, const std::string& key,
                                const json::value& value, const xqs::ObjectMetadata& meta) {
  const std::string bytes = json::serialize(value);
  BytesReadSeeker body(bytes);
  if (auto st = cloud.Upload(ctx, key, body, meta); !st) return Fail(pellix::Wrapf(std::move(st).error(), "upload {}", key));
  return static_cast<std::int64_t>(bytes.size());
}

Result<std::int64_t> UploadItemMeta(const pellix::Context& ctx, xqs::CloudStorage& cloud, const std::string& prefix,
                                    std::string_view item_id, std::uint64_t version, const std::string& type,
                                    std::int64_t data_size, std::string_view drive_item) {
  json::object doc{{"version", version}, {"item_type", type}, {"deleted", false}};
  if (!drive_item.empty()) {
    auto parsed = ParseObject(drive_item);
    if (!parsed) return Fail(pellix::Wrap(std::move(parsed).error(), "marshal JSON"));
    doc["drive_item"] = std::move(*parsed);
  }
  return UploadJSON(ctx, cloud, fmt::format("{}items/{}.json", prefix, item_id), doc,
                    xqs::ItemObjectMetadata(version, type, data_size));
}

// The listing of the item documents already in the cloud, merged against the ascending
// ids that the sync asks about. Its task lists on its own and hands ids over a queue.
class DupChecker {
 public:
  DupChecker(const pellix::Context& ctx, std::shared_ptr<xqs::CloudStorage> cloud, std::string items_prefix)
      : cc_(pellix::WithCancel(ctx)) {
    task_ = std::jthread([this, cloud = std::move(cloud), items_prefix = std::move(items_prefix)] {
      auto st = cloud->ListPrefixWithMetadata(cc_.first, items_prefix, [&](const xqs::ObjectInfo& info) -> Status {
        std::string_view key = info.key;
        if (!key.ends_with(".json")) return Ok();
        if (key.starts_with(items_prefix)) key.remove_prefix(items_prefix.size());
        key.remove_suffix(5);
        return queue_.Push(cc_.first, std::string(key));
      });
      if (!st) err_ = std::move(st).error();
      queue_.Close();
    });
  }
  ~DupChecker() { (void)Close(); }

  Result<bool> AlreadyUploaded(std::string_view id) {
    while (!drained_ && current_ < id) {
      auto next = queue_.Pop(cc_.first);
      if (next) {
        current_ = std::move(*next);
        continue;
      }
      if (task_.joinable()) task_.join();
      drained_ = true;
      current_.clear();
      if (err_ && !Cancelled(*err_)) return Fail(*err_);
    }
    return !drained_ && current_ == id;
  }

  Status Close() {
    cc_.second();
    if (task_.joinable()) task_.join();
    if (err_ && !Cancelled(*err_)) return Fail(*err_);
    return Ok();
  }

 private:
  static bool Cancelled(const Error& e) { return pellix::Is(e, pellix::kCanceled); }
  std::pair<pellix::Context, pellix::CancelFunc> cc_;
  pellix::queue::Bounded<std::string> queue_{kDupQueue};
  std::optional<Error> err_;  // written by the task before it closes the queue
  std::string current_;
  bool drained_ = false;
  std::jthread task_;  // last: joined before the members it uses go
};

// The first failure of a group's tasks; it cancels the group's context.
struct FirstError {
  std::mutex mu;
  std::optional<Error> err;
  void Set(Error e, const pellix::CancelFunc& cancel) {
    std::lock_guard lock(mu);
    if (!err) err = std::move(e);
    cancel();
  }
};

}  // namespace

CloudSyncManager::CloudSyncManager(std::unique_ptr<OneDriveDB> db, repository::v2::Bucket bucket,
                                   std::shared_ptr<xqs::CloudStorage> cloud, pellix::logger::LoggerPtr logger)
    : db_(std::move(db)),
      bucket_(std::move(bucket)),
      cloud_(std::move(cloud)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

Status CloudSyncManager::Close() { return db_->Close(); }

Result<std::unique_ptr<CloudSyncManager>> OpenCloudSyncManager(const std::filesystem::path& db_path,
                                                               repository::v2::Bucket bucket,
                                                               std::shared_ptr<xqs::CloudStorage> cloud,
                                                               pellix::logger::LoggerPtr logger) {
  auto db = OpenDatabase(db_path);
  if (!db) return Fail(pellix::Wrap(std::move(db).error(), "open cloud sync database"));
  return std::make_unique<CloudSyncManager>(std::move(*db), std::move(bucket), std::move(cloud), std::move(logger));
}

Result<VersionRangeCount> CloudSyncManager::SyncItemCount(const pellix::Context& ctx, std::uint64_t from,
                                                          std::uint64_t to) {
  return db_->CountItemVersionsBetweenVersions(ctx, from, to);
}

Status CloudSyncManager::EachSyncPage(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                      const std::function<Status(std::vector<ItemVersion>&)>& handle) {
  // A first copy pages through the whole drive; a later one is one page of changes.
  const int limit = from == 0 ? static_cast<int>(kSyncPageSize) : 0;
  std::string after;
  for (;;) {
    auto page = db_->ListItemVersionsBetweenVersions(ctx, from, to, after, limit);
    if (!page) return Fail(pellix::Wrap(std::move(page).error(), "list item versions"));
    const bool last = limit == 0 || page->size() < kSyncPageSize;
    if (!page->empty()) after = page->back().item_id;
    PX_TRY(handle(*page));
    if (last) return Ok();
  }
}

std::function<void()> CloudSyncManager::BeginItem(const pellix::Context& ctx, const ItemVersion& row) {
  if (!observer_) return {};
  auto meta = bucket_.GetMetadata(ctx, ItemObjectID(row.item_id, row.version));
  if (!meta) return {};
  auto doc = ParseObject(*meta);
  if (!doc) return {};
  std::string name = Str(*doc, "name");
  if (name.empty()) return {};
  return observer_->BeginItem(name);
}

Result<std::int64_t> CloudSyncManager::Sync(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                            std::string prefix, const OnProgress& on_progress) {
  if (!prefix.ends_with('/')) prefix += '/';
  auto [gctx, cancel] = pellix::WithCancel(ctx);
  DupChecker dups(gctx, cloud_, prefix + "items/");
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> rows{0};
  FirstError failed;

  Status paged = EachSyncPage(gctx, from, to, [&](std::vector<ItemVersion>& page) -> Status {
    // The duplicate check is asked on this task, in the page's ascending order.
    std::vector<char> present(page.size(), 0);
    for (std::size_t i = 0; i < page.size(); ++i) {
      PX_TRY(gctx.Check());
      auto got = dups.AlreadyUploaded(page[i].item_id);
      if (!got) return Fail(pellix::Wrap(std::move(got).error(), "list cloud items"));
      present[i] = *got ? 1 : 0;
    }
    pellix::thread::ForEachBounded(page.size(), kSyncTasks, [&](std::size_t i) {
      if (gctx.Done()) return;
      const ItemVersion& row = page[i];
      auto end = BeginItem(gctx, row);
      if (!present[i]) {
        auto wrote = SyncRow(gctx, row, from, to, prefix);
        if (!wrote) {
          if (end) end();
          failed.Set(std::move(wrote).error(), cancel);
          return;
        }
        bytes += *wrote;
      }
      if (end) end();
      ++rows;
      if (on_progress) {
        on_progress(1, row.item_type == ItemType::kFile && row.change_type != ChangeType::kDeleted ? row.size.value_or(0) : 0);
      }
    });
    if (failed.err) return Fail(*failed.err);
    return gctx.Check();
  });
  Status closed = dups.Close();
  cancel();
  if (failed.err) return Fail(*failed.err);
  if (!paged) return Fail(std::move(paged).error());
  if (!closed) return Fail(pellix::Wrap(std::move(closed).error(), "list cloud items"));
  logger_->Info("cloud sync: fromVersion={} toVersion={} items={}", from, to, rows.load());
  return bytes.load();
}

Result<std::int64_t> CloudSyncManager::SyncRow(const pellix::Context& ctx, const ItemVersion& row, std::uint64_t from,
                                               std::uint64_t to, const std::string& prefix) {
  if (row.change_type == ChangeType::kDeleted) {
    if (from == 0) return 0;  // a first copy has nothing to delete
    return UploadDeletedItemMeta(ctx, row, to, prefix);
  }
  if (row.item_type == ItemType::kFile) return UploadFileItem(ctx, row, to, prefix);
  return UploadFolderItem(ctx, row, to, prefix);
}

Result<std::int64_t> CloudSyncManager::UploadFileItem(const pellix::Context& ctx, const ItemVersion& row,
                                                      std::uint64_t to, const std::string& prefix) {
  const std::string object = ItemObjectID(row.item_id, row.version);
  auto opened = bucket_.GetObjectReader(object);
  if (!opened) return Fail(pellix::Wrapf(std::move(opened).error(), "get object reader for item {}", row.item_id));
  std::shared_ptr<repository::v2::ObjectReadSeeker> local = std::move(*opened);
  Status up;
  if (observer_) {
    auto counted = eta::NewStreamCounter(local, [obs = observer_](std::int64_t n) { obs->AddStreamed(n); });
    up = cloud_->Upload(ctx, prefix + "contents/" + row.item_id, *counted, {});
    observer_->ReleaseStreamed(counted->Counted());
  } else {
    up = cloud_->Upload(ctx, prefix + "contents/" + row.item_id, *local, {});
  }
  (void)local->Close();
  if (!up) return Fail(pellix::Wrapf(std::move(up).error(), "upload content for item {}", row.item_id));
  auto meta = bucket_.GetMetadata(ctx, object);
  if (!meta) return Fail(pellix::Wrapf(std::move(meta).error(), "get metadata for item {}", row.item_id));
  const std::int64_t size = row.size.value_or(0);
  auto doc = UploadItemMeta(ctx, *cloud_, prefix, row.item_id, to, TypeWord(row), size, *meta);
  if (!doc) return Fail(std::move(doc).error());
  return size + *doc;
}

Result<std::int64_t> CloudSyncManager::UploadFolderItem(const pellix::Context& ctx, const ItemVersion& row,
                                                        std::uint64_t to, const std::string& prefix) {
  auto meta = bucket_.GetMetadata(ctx, ItemObjectID(row.item_id, row.version));
  if (!meta) return Fail(pellix::Wrapf(std::move(meta).error(), "get metadata for folder {}", row.item_id));
  auto children = db_->ListChildrenByVersion(ctx, row.item_id, to);
  if (!children) return Fail(pellix::Wrapf(std::move(children).error(), "list children for folder {}", row.item_id));
  json::array entries;
  for (const auto& c : *children) {
    auto cmeta = bucket_.GetMetadata(ctx, ItemObjectID(c.item_id, c.version));
    if (!cmeta) {
      return Fail(pellix::Wrapf(std::move(cmeta).error(), "get metadata for child {} of folder {}", c.item_id, row.item_id));
    }
    auto doc = ParseObject(*cmeta);
    if (!doc) {
      return Fail(pellix::Wrapf(std::move(doc).error(), "parse metadata for child {} of folder {}", c.item_id, row.item_id));
    }
    entries.push_back(json::object{{"item_id", c.item_id},
                                   {"type", TypeWord(c)},
                                   {"name", Str(*doc, "name")},
                                   {"size", c.size.value_or(0)},
                                   {"modify_time", Str(*doc, "lastModifiedDateTime")},
                                   {"birth_time", Str(*doc, "createdDateTime")}});
  }
  json::object tree{{"folder_id", row.item_id}, {"parent_id", row.parent_id}, {"children", std::move(entries)}};
  const std::string key = row.parent_id.empty() ? prefix + "tree/root.json" : fmt::format("{}tree/{}.json", prefix, row.item_id);
  auto wrote = UploadJSON(ctx, *cloud_, key, tree, {});
  if (!wrote) return Fail(std::move(wrote).error());
  auto doc = UploadItemMeta(ctx, *cloud_, prefix, row.item_id, to, TypeWord(row), *wrote, *meta);
  if (!doc) return Fail(std::move(doc).error());
  return *wrote + *doc;
}

Result<std::int64_t> CloudSyncManager::UploadDeletedItemMeta(const pellix::Context& ctx, const ItemVersion& row,
                                                             std::uint64_t to, const std::string& prefix) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::string at(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
  const std::string type = TypeWord(row);
  json::object doc{{"version", to}, {"item_type", type}, {"deleted", true}, {"deleted_at", at}};
  return UploadJSON(ctx, *cloud_, fmt::format("{}items/{}.json", prefix, row.item_id), doc,
                    xqs::DeletedItemObjectMetadata(to, type, now));
}

Status CloudSyncManager::RewriteTrees(const pellix::Context& ctx, std::uint64_t from, std::uint64_t to,
                                      const std::string& prefix) {
  auto [gctx, cancel] = pellix::WithCancel(ctx);
  FirstError failed;
  Status paged = EachSyncPage(gctx, from, to, [&](std::vector<ItemVersion>& page) -> Status {
    pellix::thread::ForEachBounded(page.size(), kTreeTasks, [&](std::size_t i) {
      const ItemVersion& row = page[i];
      if (gctx.Done() || row.change_type == ChangeType::kDeleted || row.item_type == ItemType::kFile) return;
      if (auto wrote = UploadFolderItem(gctx, row, to, prefix); !wrote) failed.Set(std::move(wrote).error(), cancel);
    });
    if (failed.err) return Fail(*failed.err);
    return gctx.Check();
  });
  cancel();
  if (failed.err) return Fail(*failed.err);
  return paged;
}

Result<std::unique_ptr<CloudRestoreDB>> OpenCloudRestoreDB(const std::filesystem::path& db_path,
                                                           pellix::logger::LoggerPtr logger) {
  auto db = OpenDatabase(db_path);
  if (!db) return Fail(pellix::Wrap(std::move(db).error(), "open database"));
  return std::make_unique<CloudRestoreDB>(std::move(*db), logger ? std::move(logger) : pellix::logger::Discard());
}

Status CloudRestoreDB::AddRestoredVersion(std::string_view item_id, std::uint64_t version, std::string_view parent_id,
                                          std::int64_t size, ItemType type) {
  if (item_id.empty() || version == 0) return pellix::Failf("AddRestoredVersion: itemID and version must be non-zero");
  return db_->InsertVersionIfAbsent(
      ItemVersion{std::string(item_id), version, ChangeType::kUnchanged, std::string(parent_id), size, type});
}

Status CloudRestoreDB::AddDeletedTombstone(std::string_view item_id, std::uint64_t version, std::string_view parent_id) {
  if (item_id.empty() || version == 0) return pellix::Failf("AddDeletedTombstone: itemID and version must be non-zero");
  return db_->InsertVersionIfAbsent(ItemVersion{std::string(item_id), version, ChangeType::kDeleted,
                                                std::string(parent_id), 0, ItemType::kUnknown});
}

}  // namespace tavix::protect::m365backup::onedrive

#include "pkg/protect/m365backup/onedrive/cloud_sync.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/queue/bounded.h"
#include "pellix/thread/parallel.h"
#include "pkg/eta/eta.h"
#include "pkg/protect/m365backup/onedrive/cloud_document.h"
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

// Runs `work` on up to `n` tasks for the items `produce` hands over; the hand-over waits
// while every task is busy, so the producer never runs far ahead. The tasks are joined
// before it returns. `produce` gets a push function that fails once `ctx` ends.
template <typename T>
Status RunBounded(const pellix::Context& ctx, std::size_t n,
                  const std::function<Status(const std::function<Status(T)>&)>& produce,
                  const std::function<void(T&)>& work) {
  pellix::queue::Bounded<T> queue(n);
  std::vector<std::jthread> tasks;
  for (std::size_t i = 0; i < n; ++i) {
    tasks.emplace_back([&] {
      for (;;) {
        auto item = queue.Pop(ctx);
        if (!item) return;
        work(*item);
      }
    });
  }
  Status st = produce([&](T item) { return queue.Push(ctx, std::move(item)); });
  queue.Close();
  tasks.clear();  // joins
  return st;
}

Result<std::string> DownloadDocument(const pellix::Context& ctx, xqs::CloudStorage& cloud, const std::string& key) {
  std::string body;
  auto st = cloud.DownloadTo(ctx, key, [&](xqs::Reader& r) -> Status {
    body.clear();  // a retried download starts again
    std::byte buf[16384];
    for (;;) {
      PX_ASSIGN_OR_RETURN(std::size_t got, r.Read(buf));
      if (got == 0) return Ok();
      if (body.size() + got > kMaxCloudDocument) return pellix::Failf("document larger than {} bytes", kMaxCloudDocument);
      body.append(reinterpret_cast<const char*>(buf), got);
    }
  });
  if (!st) return Fail(std::move(st).error());
  return body;
}

std::string Meta(const xqs::ObjectMetadata& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::optional<std::int64_t> Decimal(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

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
  std::mutex progress_mu;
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
        // The rows run on several tasks; the caller's callback is called by one at a time.
        std::lock_guard lock(progress_mu);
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

Status CloudSyncManager::RebuildTreesFromCloud(const pellix::Context& ctx, std::string prefix) {
  if (!prefix.ends_with('/')) prefix += '/';
  const std::string items = prefix + "items/";
  std::vector<std::string> keys;
  auto listed = cloud_->ListPrefixWithMetadata(ctx, items, [&](const xqs::ObjectInfo& info) -> Status {
    if (info.key.ends_with(".json")) keys.push_back(info.key);
    return Ok();
  });
  if (!listed) return Fail(pellix::Wrap(std::move(listed).error(), "list items"));

  struct Folder {
    std::string id, parent, type, drive_item;
    std::uint64_t version = 0;
  };
  std::mutex mu;
  std::map<std::string, json::array> children;
  std::vector<Folder> folders;
  auto [gctx, cancel] = pellix::WithCancel(ctx);
  FirstError failed;
  pellix::thread::ForEachBounded(keys.size(), kTreeTasks, [&](std::size_t i) {
    if (gctx.Done()) return;
    const std::string& key = keys[i];
    auto fail = [&](Error e) { failed.Set(pellix::Wrapf(std::move(e), "parse {}", key), cancel); };
    auto body = DownloadDocument(gctx, *cloud_, key);
    if (!body) return fail(std::move(body).error());
    auto doc = ParseCloudItemDocument(*body);
    if (!doc) return fail(std::move(doc).error());
    if (doc->deleted) return;
    std::string id = key.starts_with(items) ? key.substr(items.size()) : key;
    id.resize(id.size() - 5);
    std::lock_guard lock(mu);
    children[doc->parent_id].push_back(json::object{{"item_id", id},
                                                    {"type", doc->item_type},
                                                    {"name", doc->name},
                                                    {"size", doc->size},
                                                    {"modify_time", doc->modify_time},
                                                    {"birth_time", doc->birth_time}});
    if (doc->item_type != "file") {
      folders.push_back(Folder{id, doc->parent_id, doc->item_type, doc->drive_item, doc->version});
    }
  });
  if (failed.err) return Fail(*failed.err);
  PX_TRY(ctx.Check());

  pellix::thread::ForEachBounded(folders.size(), kTreeTasks, [&](std::size_t i) {
    if (gctx.Done()) return;
    const Folder& f = folders[i];
    json::array kids;
    if (auto it = children.find(f.id); it != children.end()) kids = it->second;
    json::object tree{{"folder_id", f.id}, {"parent_id", f.parent}, {"children", std::move(kids)}};
    const std::string key = f.parent.empty() ? prefix + "tree/root.json" : fmt::format("{}tree/{}.json", prefix, f.id);
    auto wrote = UploadJSON(gctx, *cloud_, key, tree, {});
    if (!wrote) return failed.Set(std::move(wrote).error(), cancel);
    auto doc = UploadItemMeta(gctx, *cloud_, prefix, f.id, f.version, f.type, *wrote, f.drive_item);
    if (!doc) failed.Set(std::move(doc).error(), cancel);
  });
  cancel();
  if (failed.err) return Fail(*failed.err);
  return ctx.Check();
}

namespace {

// The size of an item's data: its recorded "item-data-size", else the stored object's.
Result<std::int64_t> DataSize(const pellix::Context& ctx, xqs::CloudStorage& cloud, const xqs::ObjectMetadata& meta,
                              const std::string& data_key) {
  if (auto n = Decimal(Meta(meta, "item-data-size"))) return *n;
  auto st = cloud.StatObject(ctx, data_key);
  if (!st) return Fail(pellix::Wrapf(std::move(st).error(), "stat {:?}", data_key));
  return st->found ? st->info.size : 0;
}

Result<std::int64_t> MergeItem(const pellix::Context& ctx, xqs::CloudStorage& cloud, const std::string& base,
                               const std::string& target, const xqs::ObjectInfo& object) {
  const std::string items = target + "items/";
  std::string id = object.key.starts_with(items) ? object.key.substr(items.size()) : object.key;
  id.resize(id.size() - 5);
  const bool tombstone = Meta(object.file_info, "item-deleted") == "true";
  std::string kind = Meta(object.file_info, "item-type");

  const std::string base_doc = base + "items/" + id + ".json";
  auto base_stat = cloud.StatObject(ctx, base_doc);
  if (!base_stat) return Fail(pellix::Wrapf(std::move(base_stat).error(), "stat {:?}", base_doc));
  if (tombstone && base_stat->found) kind = Meta(base_stat->info.file_info, "item-type");
  const std::string data_key = kind == "file" ? "contents/" + id : "tree/" + id + ".json";
  std::int64_t old_size = 0;
  if (base_stat->found) {
    PX_ASSIGN_OR_RETURN(std::int64_t data, DataSize(ctx, cloud, base_stat->info.file_info, base + data_key));
    old_size = base_stat->info.size + data;
  }
  std::int64_t change = 0;
  if (tombstone) {
    if (auto st = cloud.DeleteObject(ctx, base_doc); !st) {
      return Fail(pellix::Wrapf(std::move(st).error(), "delete base items metadata {:?}", id));
    }
    if (auto st = cloud.DeleteObject(ctx, base + data_key); !st) {
      return Fail(pellix::Wrapf(std::move(st).error(), "delete key '{}' failed", base + data_key));
    }
    change = -old_size;
  } else {
    PX_ASSIGN_OR_RETURN(std::int64_t data, DataSize(ctx, cloud, object.file_info, target + data_key));
    if (auto st = cloud.CopyObject(ctx, target + data_key, base + data_key, data); !st) {
      return Fail(pellix::Wrapf(std::move(st).error(), "copy key '{}' failed", data_key));
    }
    if (auto st = cloud.CopyObject(ctx, object.key, base_doc, object.size); !st) {
      return Fail(pellix::Wrapf(std::move(st).error(), "copy items metadata {:?}", id));
    }
    change = object.size + data - old_size;
  }
  if (auto st = cloud.DeleteObject(ctx, object.key); !st) {
    return Fail(pellix::Wrapf(std::move(st).error(), "delete target items metadata {:?}", id));
  }
  if (!tombstone) {
    if (auto st = cloud.DeleteObject(ctx, target + data_key); !st) {
      return Fail(pellix::Wrapf(std::move(st).error(), "delete target content key '{}' failed", target + data_key));
    }
  }
  return change;
}

}  // namespace

Result<std::int64_t> CloudSyncManager::MergeVersions(const pellix::Context& ctx, std::string base, std::string target) {
  if (!base.ends_with('/')) base += '/';
  if (!target.ends_with('/')) target += '/';
  auto [gctx, cancel] = pellix::WithCancel(ctx);
  FirstError failed;
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> merged{0};
  Status listed = RunBounded<xqs::ObjectInfo>(
      gctx, kTreeTasks,
      [&](const std::function<Status(xqs::ObjectInfo)>& push) {
        return cloud_->ListPrefixWithMetadata(gctx, target + "items/", [&](const xqs::ObjectInfo& info) -> Status {
          if (!info.key.ends_with(".json")) return Ok();
          return push(info);
        });
      },
      [&](xqs::ObjectInfo& info) {
        if (gctx.Done()) return;
        auto change = MergeItem(gctx, *cloud_, base, target, info);
        if (!change) return failed.Set(std::move(change).error(), cancel);
        total += *change;
        if (std::int64_t n = ++merged; n % 1000 == 0) logger_->Info("merge versions: merged {} items from {:?}", n, target);
      });
  cancel();
  if (failed.err) return Fail(*failed.err);
  if (!listed) return Fail(pellix::Wrapf(std::move(listed).error(), "list target items {:?}", target));
  PX_TRY(ctx.Check());
  if (auto st = cloud_->CopyObject(ctx, target + "tree/root.json", base + "tree/root.json", -1); !st) {
    return Fail(pellix::Wrap(std::move(st).error(), "copy root tree"));
  }
  if (auto st = cloud_->DeletePrefix(ctx, target); !st) {
    return Fail(pellix::Wrapf(std::move(st).error(), "delete target {:?}", target));
  }
  logger_->Info("merge versions: merged {} items from {:?} into {:?}", merged.load(), target, base);
  return total.load();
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

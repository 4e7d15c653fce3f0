// The drive operations of the browser.
#include <fmt/format.h>

#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/browse/browser_internal.h"
#include "pkg/protect/m365backup/onedrive/archive.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::browse {

namespace {

constexpr std::string_view kRootID = "root";

onedrive::ItemDetail SyntheticRoot() {
  onedrive::ItemDetail d;
  d.item_id = std::string(kRootID);
  d.name = std::string(kRootID);
  d.is_folder = true;
  return d;
}

pellix::Error NoLocalBackup(std::uint64_t version, std::string_view item_id) {
  return pellix::Error(kErrNoLocalBackup, fmt::format("no local backup at version {} for item {}", version, item_id));
}

// Closes the reader's catalogue on every way out of an operation.
struct CloseReader {
  onedrive::BackupReader* r;
  ~CloseReader() {
    if (r != nullptr) (void)r->Close();  // a read-only handle: nothing is lost when closing fails
  }
};

// The real id of "root" at the version; none when the drive has no root then.
pellix::Result<std::optional<std::string>> ResolveRoot(const onedrive::BackupReader& r, std::string_view item_id,
                                                       std::uint64_t version) {
  if (item_id != kRootID) return std::optional<std::string>(std::string(item_id));
  auto root = r.GetRootItemVersion(version);
  if (!root) {
    if (pellix::KindOf(root.error()) == pellix::Kind::kNotFound) return std::optional<std::string>();
    return pellix::Fail(pellix::Wrap(root.error(), "get root item version"));
  }
  return std::optional<std::string>(root->item_id);
}

// The same, where a missing root is a failure ("get root item version: %w").
pellix::Result<std::string> RequireRoot(const onedrive::BackupReader& r, std::string_view item_id, std::uint64_t version) {
  if (item_id != kRootID) return std::string(item_id);
  auto root = r.GetRootItemVersion(version);
  if (!root) return pellix::Fail(pellix::Wrap(root.error(), "get root item version"));
  return root->item_id;
}

// The user's reader opened for one item at a version the local repository holds, with
// "root" resolved ("get root item version: %w"); the reader is closed when it goes.
struct LocalItem {
  OneDriveReader h;
  std::string id;
  LocalItem(OneDriveReader handle, std::string item) : h(std::move(handle)), id(std::move(item)) {}
  LocalItem(LocalItem&&) = default;
  ~LocalItem() {
    if (h.reader) (void)h.reader->Close();  // a read-only handle: nothing is lost when closing fails
  }
  onedrive::BackupReader& r() const { return *h.reader; }
};

pellix::Result<LocalItem> OpenLocalItem(Browser& b, std::string_view task_id, std::string_view entity_id,
                                        std::string_view item_id, std::uint64_t version) {
  auto has = b.HasLocalOneDriveSnapshot(task_id, entity_id, version);
  if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check local snapshot"));
  if (!*has) return pellix::Fail(NoLocalBackup(version, item_id));
  PX_ASSIGN_OR_RETURN(auto h, b.GetOneDriveReader(task_id, entity_id));
  LocalItem item(std::move(h), "");
  PX_ASSIGN_OR_RETURN(item.id, RequireRoot(item.r(), item_id, version));
  return item;
}

// The item at the version when it is a file, with its content; `not_file` otherwise.
pellix::Result<OneDriveFileContent> FileAt(const pellix::Context& ctx, const LocalItem& li, std::uint64_t version,
                                           const pellix::Sentinel& not_file) {
  auto item = li.r().GetItemByID(ctx, li.id, version);
  if (!item) return pellix::Fail(pellix::Wrap(item.error(), "get item by id"));
  if (!item->is_file) return pellix::Fail(not_file);
  auto content = li.r().GetItemContent(ctx, li.id, version);
  if (!content) return pellix::Fail(pellix::Wrap(content.error(), "get item content"));
  return OneDriveFileContent{std::move(*item), std::move(*content)};
}

// The drive archiver as the archive manager runs it.
class DriveArchiver final : public Archiver {
 public:
  explicit DriveArchiver(std::unique_ptr<onedrive::Archiver> a) : a_(std::move(a)) {}
  pellix::Status Close() override { return a_->Close(); }
  pellix::Status Prepare(const pellix::Context& ctx) override {
    a_->Prepare(ctx);
    return pellix::Ok();
  }
  pellix::Status Write(const pellix::Context& ctx) override { return a_->Write(ctx); }

 private:
  std::unique_ptr<onedrive::Archiver> a_;
};

}  // namespace

pellix::Result<OneDriveReader> Browser::GetOneDriveReader(std::string_view task_id, std::string_view entity_id) {
  PX_TRY(internal::CheckUserID(entity_id));
  auto task = o_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get active task"));
  const auto db_path = (*task)->GetUserBackupDatabasePath(entity_id, M365Service::kDrive);
  const auto bucket_name = (*task)->GetRepoBackupBucketName(EntityType::kUser, entity_id, M365Service::kDrive);
  auto bucket = (*task)->Repo()->Bucket(pellix::Context::Background(), bucket_name);
  if (!bucket) return pellix::Fail(pellix::Wrap(bucket.error(), "get bucket failed"));
  auto reader = onedrive::OpenBackupReader(db_path, *bucket);
  if (!reader) return pellix::Fail(pellix::Wrap(reader.error(), "open backup reader"));
  return OneDriveReader{std::move(*reader), std::move(*task)};
}

pellix::Result<bool> Browser::HasLocalOneDriveSnapshot(std::string_view task_id, std::string_view entity_id,
                                                       std::uint64_t version) {
  auto id = tvorm::ParseUuid(task_id);
  if (!id) return pellix::Fail(pellix::Wrap(id.error(), "parse taskID"));
  return o_.store->HasUserSnapshot(*id, entity_id, M365Service::kDrive, version);
}

pellix::Result<std::vector<onedrive::ItemDetail>> Browser::ListOneDriveItemsAtVersion(const pellix::Context& ctx,
                                                                                      std::string_view task_id,
                                                                                      std::string_view entity_id,
                                                                                      std::string_view parent_id,
                                                                                      std::uint64_t version) {
  auto has = HasLocalOneDriveSnapshot(task_id, entity_id, version);
  if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check local snapshot"));
  if (!*has) return std::vector<onedrive::ItemDetail>{};
  PX_ASSIGN_OR_RETURN(auto h, GetOneDriveReader(task_id, entity_id));
  CloseReader closer{h.reader.get()};
  PX_ASSIGN_OR_RETURN(auto parent, ResolveRoot(*h.reader, parent_id.empty() ? kRootID : parent_id, version));
  if (!parent) return std::vector<onedrive::ItemDetail>{};
  auto items = h.reader->ListItemsAtVersion(ctx, *parent, version);
  if (!items) return pellix::Fail(pellix::Wrap(items.error(), "list items at version"));
  return std::move(*items);
}

pellix::Status Browser::ForEachOneDriveItemAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                     std::string_view entity_id, std::string_view parent_id,
                                                     std::uint64_t version,
                                                     const onedrive::BackupReader::DetailVisitor& visit) {
  auto has = HasLocalOneDriveSnapshot(task_id, entity_id, version);
  if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check local snapshot"));
  if (!*has) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto h, GetOneDriveReader(task_id, entity_id));
  CloseReader closer{h.reader.get()};
  PX_ASSIGN_OR_RETURN(auto parent, ResolveRoot(*h.reader, parent_id.empty() ? kRootID : parent_id, version));
  if (!parent) return pellix::Ok();
  // The children's catalogue rows come in one short read; each child's details are then
  // read from the bucket with no catalogue read open, so that a slow walk neither holds
  // the catalogue's handle nor keeps its log from being checkpointed. Only the rows (ids,
  // versions, parents) are held, never the details.
  auto rows = h.reader->ListChildrenBasic(ctx, *parent, version);
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "list items at version"));
  for (const auto& row : *rows) {
    if (auto st = ctx.Check(); !st) return pellix::Fail(pellix::Wrap(st.error(), "list items at version"));
    auto d = h.reader->BuildItemDetail(ctx, row);
    if (!d) {
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      if (o_.logger) o_.logger->Warn("failed to build detail for item {}: {}", row.item_id, d.error());
      continue;
    }
    PX_TRY(visit(std::move(*d)));  // the visitor's failure passes through unchanged
  }
  return pellix::Ok();
}

pellix::Result<onedrive::ItemDetail> Browser::GetOneDriveFileInfo(const pellix::Context& ctx, std::string_view task_id,
                                                                  std::string_view entity_id, std::string_view item_id,
                                                                  std::uint64_t version) {
  auto has = HasLocalOneDriveSnapshot(task_id, entity_id, version);
  if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check local snapshot"));
  if (!*has) {
    if (item_id == kRootID) return SyntheticRoot();
    return pellix::Fail(NoLocalBackup(version, item_id));
  }
  PX_ASSIGN_OR_RETURN(auto h, GetOneDriveReader(task_id, entity_id));
  CloseReader closer{h.reader.get()};
  PX_ASSIGN_OR_RETURN(auto id, ResolveRoot(*h.reader, item_id, version));
  if (!id) return SyntheticRoot();
  auto item = h.reader->GetItemByID(ctx, *id, version);
  if (!item) return pellix::Fail(pellix::Wrap(item.error(), "get item by id"));
  return std::move(*item);
}

pellix::Result<std::string> Browser::GetOneDriveItemParentID(const pellix::Context& ctx, std::string_view task_id,
                                                             std::string_view entity_id, std::string_view item_id,
                                                             std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  const std::string& id = li.id;
  onedrive::BackupReader& r = li.r();
  auto parent = r.GetItemParentID(ctx, id, version);
  if (!parent) return pellix::Fail(pellix::Wrap(parent.error(), "get item parent id"));
  return std::move(*parent);
}

pellix::Result<OneDriveFileContent> Browser::GetOneDriveFileContent(const pellix::Context& ctx, std::string_view task_id,
                                                                    std::string_view entity_id, std::string_view item_id,
                                                                    std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  return FileAt(ctx, li, version, kErrItemNotAFile);
}

pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> Browser::GetOneDrivePreview(const pellix::Context& ctx,
                                                                                              std::string_view task_id,
                                                                                              std::string_view entity_id,
                                                                                              std::string_view item_id,
                                                                                              std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  const std::string& id = li.id;
  onedrive::BackupReader& r = li.r();
  auto item = r.GetItemByID(ctx, id, version);
  if (!item) return pellix::Fail(pellix::Wrap(item.error(), "get item by id"));
  if (!item->is_file) return pellix::Fail(kErrPreviewNotApplicable);
  return r.GetItemContent(ctx, id, version);
}

pellix::Result<std::shared_ptr<const std::string>> Browser::GetOneDriveThumbnail(const pellix::Context& ctx,
                                                                                 std::string_view task_id,
                                                                                 std::string_view entity_id,
                                                                                 std::string_view item_id,
                                                                                 std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  const std::string& id = li.id;
  onedrive::BackupReader& r = li.r();
  auto stored = r.GetItemStoredVersion(ctx, id, version);
  if (!stored) return pellix::Fail(pellix::Wrap(stored.error(), "get item stored version"));
  const std::vector<std::string> key{std::string(task_id), std::string(entity_id), id, std::to_string(*stored)};
  if (o_.thumbnail_cache) {
    if (auto hit = o_.thumbnail_cache->Get(key)) return hit;
  }
  auto item = r.GetItemByID(ctx, id, version);
  if (!item) return pellix::Fail(pellix::Wrap(item.error(), "get item by id"));
  if (!item->is_file) return pellix::Fail(kErrThumbnailNotApplicable);
  if (!o_.thumbnails) return pellix::Fail(kErrThumbnailNotApplicable);

  std::optional<std::string> source;
  if (o_.view) {
    source =
        o_.view->GetFUSEItemPath(task_id, fmt::format("/users/{}/drive", entity_id), fmt::format("/items/{}:{}", id, *stored));
  }
  std::unique_ptr<internal::TempFile> copy;
  if (!source) {
    auto content = r.GetItemContent(ctx, id, version);
    if (!content) return pellix::Fail(pellix::Wrap(content.error(), "get item content"));
    internal::ObjectStream stream(**content);
    auto tmp = internal::TempFile::Create("m365-thumbnail-src-");
    if (!tmp) {
      (void)stream.Close();
      return pellix::Fail(pellix::Wrap(tmp.error(), "create temp source file"));
    }
    copy = std::move(*tmp);
    auto st = internal::CopyToFd(stream, copy->fd());
    (void)stream.Close();  // read to its end (or failed): nothing more is wanted of it
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "write source file"));
    copy->CloseFd();
    source = copy->path();
  }
  PX_ASSIGN_OR_RETURN(auto bytes, GenerateThumbnail(ctx, *source));
  if (o_.thumbnail_cache) o_.thumbnail_cache->Add(bytes, key);
  return bytes;
}

pellix::Result<HLSManifest> Browser::GetOneDriveHLSManifest(const pellix::Context& ctx, std::string_view task_id,
                                                            std::string_view entity_id, std::string_view item_id,
                                                            std::uint64_t version) {
  if (!o_.streams) return pellix::Fail(kErrHLSNotAvailable);
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  PX_ASSIGN_OR_RETURN(auto file, FileAt(ctx, li, version, kErrPreviewNotApplicable));
  internal::ObjectStream stream(*file.content);
  const std::string key = o_.streams->BuildCacheKey(task_id, entity_id, li.id, file.item.version);
  auto path = o_.streams->GetManifest(ctx, key, stream, file.item.size);
  (void)stream.Close();  // the manager read what it wanted
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get HLS manifest"));
  return HLSManifest{std::move(*path), key};
}

pellix::Result<std::string> Browser::GetOneDriveHLSMedia(const pellix::Context& ctx, std::string_view task_id,
                                                         std::string_view entity_id, std::string_view item_id,
                                                         std::uint64_t version) {
  if (!o_.streams) return pellix::Fail(kErrHLSNotAvailable);
  PX_ASSIGN_OR_RETURN(auto li, OpenLocalItem(*this, task_id, entity_id, item_id, version));
  const std::string& id = li.id;
  onedrive::BackupReader& r = li.r();
  auto stored = r.GetItemStoredVersion(ctx, id, version);
  if (!stored) return pellix::Fail(pellix::Wrap(stored.error(), "get item stored version"));
  return o_.streams->GetMediaPath(o_.streams->BuildCacheKey(task_id, entity_id, id, *stored));
}

pellix::Result<ArchiverFactory> Browser::CreateOneDriveArchiverGenerator(const pellix::Context&, std::string_view task_id,
                                                                         std::string_view entity_id, std::uint64_t version,
                                                                         std::vector<std::string> item_ids, bool archive_root) {
  PX_ASSIGN_OR_RETURN(auto h, GetOneDriveReader(task_id, entity_id));
  auto held = std::make_shared<internal::HeldReader<onedrive::BackupReader>>(std::move(h.reader));
  if (archive_root) {
    auto root = held->reader->GetRootItemVersion(version);
    if (!root) return pellix::Fail(root.error());  // `held` closes the reader
    item_ids = {root->item_id};
  }
  return ArchiverFactory([held, item_ids = std::move(item_ids), version, log = o_.logger](
                             int fd, ArchiveProgressCalculator& calc) -> pellix::Result<std::unique_ptr<Archiver>> {
    if (!held->reader) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "archiver built already"));
    auto a = std::make_unique<onedrive::Archiver>(std::move(held->reader), item_ids, version, fd, log, &calc);
    return std::unique_ptr<Archiver>(std::make_unique<DriveArchiver>(std::move(a)));
  });
}

}  // namespace tavix::m365backup::browse

#include "pkg/protect/m365backup/onedrive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace tavix::protect::m365backup::onedrive {

namespace {

using pellix::Fail;
using pellix::Status;

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string ZipError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

Status WriteHeader(struct archive* zip, const std::string& name, bool folder, std::int64_t size) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
  if (!folder) archive_entry_set_size(e.get(), size);
  if (archive_write_header(zip, e.get()) != ARCHIVE_OK) return pellix::Failf("{}", ZipError(zip));
  return pellix::Ok();
}

std::string Join(std::string_view base, std::string_view segment) {
  if (base.empty()) return std::string(segment);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += segment;
  return out;
}

}  // namespace

void ArchiveWriter::Report() {
  if (progress_) progress_(entries_, bytes_);
}

Status ArchiveWriter::AddItem(std::string_view item_id, std::string_view base_path) {
  auto row = reader_->db().GetItemAtVersion(ctx_, item_id, version_);
  if (!row) return Fail(pellix::Wrap(row.error(), "get item at version"));
  auto detail = reader_->BuildItemDetail(ctx_, *row);
  if (!detail) return Fail(pellix::Wrap(detail.error(), "build item detail"));
  return AddChild(*detail, Join(base_path, SafeEntrySegment(detail->name)));
}

Status ArchiveWriter::AddChild(const ItemDetail& item, const std::string& name) {
  if (item.is_folder) return AddFolder(item.item_id, name);
  return AddFile(item.item_id, name);
}

Status ArchiveWriter::AddFolder(const std::string& item_id, const std::string& name) {
  std::string entry = name;
  if (entry.empty() || entry.back() != '/') entry += '/';
  if (auto st = WriteHeader(zip_, entry, true, 0); !st) {
    return Fail(pellix::Wrapf(st.error(), "create folder entry {}", entry));
  }
  ++entries_;
  Report();
  auto children = reader_->ListItemsAtVersion(ctx_, item_id, version_);
  if (!children) return Fail(pellix::Wrapf(children.error(), "list folder contents {}", name));
  for (const auto& child : *children) {
    PX_TRY(AddChild(child, Join(name, SafeEntrySegment(child.name))));
  }
  return pellix::Ok();
}

Status ArchiveWriter::AddFile(const std::string& item_id, const std::string& name) {
  auto content = reader_->GetItemContent(ctx_, item_id, version_);
  if (!content) return Fail(pellix::Wrapf(content.error(), "get content for {}", name));
  auto& stream = **content;
  auto body = [&]() -> Status {
    if (auto st = WriteHeader(zip_, name, false, stream.Size()); !st) {
      return Fail(pellix::Wrapf(st.error(), "create zip entry {}", name));
    }
    std::string buf(256 * 1024, '\0');
    std::int64_t copied = 0;
    for (;;) {
      auto n = stream.Read(std::as_writable_bytes(std::span(buf)));
      if (!n) return Fail(pellix::Wrapf(n.error(), "write content {}", name));
      if (*n == 0) break;
      if (archive_write_data(zip_, buf.data(), *n) < 0) {
        return Fail(pellix::Wrapf(pellix::Errorf("{}", ZipError(zip_)), "write content {}", name));
      }
      copied += static_cast<std::int64_t>(*n);
    }
    ++entries_;
    bytes_ += copied;
    Report();
    return pellix::Ok();
  }();
  (void)stream.Close();  // the copy's result is what counts
  return body;
}

Archiver::Archiver(std::unique_ptr<BackupReader> reader, std::vector<std::string> item_ids, std::uint64_t version,
                   int fd, pellix::logger::LoggerPtr logger, ArchiveProgressCalculator* calc)
    : reader_(std::move(reader)),
      item_ids_(std::move(item_ids)),
      version_(version),
      fd_(fd),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()),
      calc_(calc) {}

void Archiver::Prepare(const pellix::Context& ctx) {
  std::int64_t count = 0;
  for (const auto& id : item_ids_) {
    ++count;
    if (calc_) calc_->UpdatePrepareProgress(count);
    const std::int64_t before = count;
    auto below = reader_->CountItemsRecursive(ctx, id, version_, [&](std::int64_t running) {
      if (calc_) calc_->UpdatePrepareProgress(before + running);
    });
    if (!below) {
      logger_->Warn("failed to count items for {}: {}", id, below.error());
      continue;
    }
    count += *below;
  }
  if (calc_) calc_->CompletePrepareStage();
  total_items_ = count;
}

Status Archiver::Write(const pellix::Context& ctx) {
  std::unique_ptr<struct archive, ArchiveDeleter> zip(archive_write_new());
  if (!zip) return pellix::Failf("create zip writer: out of memory");
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_set_options(zip.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    return pellix::Failf("create zip writer: {}", ZipError(zip.get()));
  }
  archive_write_set_bytes_in_last_block(zip.get(), 1);
  if (archive_write_open_fd(zip.get(), fd_) != ARCHIVE_OK) {
    return pellix::Failf("create zip writer: {}", ZipError(zip.get()));
  }
  // Reads go on to the end of an item even when the caller gives up between items.
  ArchiveWriter writer(zip.get(), reader_.get(), version_, pellix::Context::Background(),
                       [this](std::int64_t entries, std::int64_t) {
                         if (calc_) calc_->UpdateArchiveProgress(entries, total_items_);
                       });
  Status st = pellix::Ok();
  for (const auto& id : item_ids_) {
    if (auto c = ctx.Check(); !c) {
      st = c;
      break;
    }
    if (auto added = writer.AddItem(id, ""); !added) {
      st = Fail(pellix::Wrapf(added.error(), "add item {} to archive", id));
      break;
    }
  }
  (void)archive_write_close(zip.get());  // a failure to close is not reported
  return st;
}

pellix::Status Archiver::Close() {
  (void)reader_->Close();
  return pellix::Ok();
}

}  // namespace tavix::protect::m365backup::onedrive

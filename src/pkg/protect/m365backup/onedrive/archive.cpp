#include "pkg/protect/m365backup/onedrive/archive.h"

#include <memory>

#include <fmt/format.h>

#include "internal/archive/zipstream.h"

namespace tavix::protect::m365backup::onedrive {

namespace {

using pellix::Fail;
using pellix::Status;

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
  if (auto st = zip_->AddDir(entry, 0); !st) {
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
    if (auto st = zip_->BeginFile(name, 0); !st) {
      return Fail(pellix::Wrapf(st.error(), "create zip entry {}", name));
    }
    std::string buf(256 * 1024, '\0');
    std::int64_t copied = 0;
    for (;;) {
      auto n = stream.Read(std::as_writable_bytes(std::span(buf)));
      if (!n) return Fail(pellix::Wrapf(n.error(), "write content {}", name));
      if (*n == 0) break;
      if (auto w = zip_->Write(std::string_view(buf.data(), *n)); !w) {
        return Fail(pellix::Wrapf(w.error(), "write content {}", name));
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
  auto zip = archive::ZipStreamWriter::Open(fd_, archive::ZipStreamWriter::Method::kDeflate);
  if (!zip) return Fail(pellix::Wrap(zip.error(), "create zip writer"));
  // Reads go on to the end of an item even when the caller gives up between items.
  ArchiveWriter writer(zip->get(), reader_.get(), version_, pellix::Context::Background(),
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
  if (auto closed = (*zip)->Close(); st && !closed) st = Fail(pellix::Wrap(closed.error(), "close zip"));
  return st;
}

pellix::Status Archiver::Close() {
  (void)reader_->Close();
  return pellix::Ok();
}

}  // namespace tavix::protect::m365backup::onedrive

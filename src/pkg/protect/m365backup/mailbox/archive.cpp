#include "pkg/protect/m365backup/mailbox/archive.h"

#include <fmt/format.h>

namespace tavix::protect::m365backup::mailbox {

using pellix::Fail;
using pellix::Wrap;
using pellix::Wrapf;

namespace {

// Longest path segment written: the common file-name limit of extracting systems.
constexpr std::size_t kMaxSegmentBytes = 255;
constexpr std::size_t kCopyBuffer = 32 * 1024;

// Cuts s to at most max bytes at a UTF-8 boundary.
std::string CutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// One untrusted name as one entry segment, its extension kept when it is cut.
std::string SafeSegment(std::string_view name) {
  std::string seg = sanitizePathSegment(name);
  if (seg.size() <= kMaxSegmentBytes) return seg;
  std::string ext(FileExtension(seg));
  if (ext.size() > 16) ext.clear();
  return CutUTF8(seg, kMaxSegmentBytes - ext.size()) + ext;
}

// Streams src into a new file entry; src is closed on every path.
pellix::Status WriteEntry(archive::ZipStreamWriter& zip, const std::string& name, ReadCloser& src) {
  if (auto st = zip.BeginFile(name, 0); !st) {
    (void)src.Close();
    return Fail(Wrapf(st.error(), "create zip entry {}", name));
  }
  std::vector<std::byte> buf(kCopyBuffer);
  while (true) {
    auto n = src.Read(buf);
    pellix::Status st = pellix::Ok();
    if (!n) {
      st = Fail(n.error());
    } else if (*n == 0) {
      break;
    } else {
      st = zip.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    }
    if (!st) {
      (void)src.Close();
      return Fail(Wrapf(st.error(), "write content {}", name));
    }
  }
  return pellix::Ok();
}

// The raw MIME stream of the object reader as a ReadCloser.
class RawStream final : public ReadCloser {
 public:
  explicit RawStream(std::unique_ptr<repository::v2::ObjectReadSeeker> r) : r_(std::move(r)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_->Read(buf); }
  pellix::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<repository::v2::ObjectReadSeeker> r_;
};

// One message into the zip under name (made unique), dir "" for the root.
pellix::Status WriteMessage(const pellix::Context& ctx, BackupReader& reader, archive::ZipStreamWriter& zip,
                            const std::string& message_id, std::uint64_t version, const std::string& dir,
                            std::map<std::string, int>& used) {
  auto meta = reader.GetMessageMetadata(ctx, message_id, version);
  if (!meta) return Fail(Wrapf(meta.error(), "get metadata for message {}", message_id));
  auto raw = reader.GetMessageRawContent(ctx, message_id, version);
  if (!raw) return Fail(Wrapf(raw.error(), "get content for message {}", message_id));
  RawStream stream(std::move(*raw));
  const std::string file = SafeSegment(meta->DownloadFileName);
  const std::string name = generateUniqueZipPath(dir.empty() ? file : dir + "/" + file, used);
  PX_TRY(WriteEntry(zip, name, stream));
  (void)stream.Close();
  return pellix::Ok();
}

void CloseBoth(std::unique_ptr<BackupReader>& reader, std::unique_ptr<archive::ZipStreamWriter>& writer) {
  if (reader) (void)reader->Close();
  if (writer) (void)writer->Close();
}

}  // namespace

pellix::Result<std::unique_ptr<archive::ZipStreamWriter>> OpenArchiveZip(int fd) {
  return archive::ZipStreamWriter::Open(fd, archive::ZipStreamWriter::Method::kDeflate);
}

std::string generateUniqueZipPath(const std::string& path, std::map<std::string, int>& used) {
  auto [it, fresh] = used.try_emplace(path, 1);
  if (fresh) return path;
  const int n = ++it->second;
  const std::string_view ext = FileExtension(path);
  const std::string_view base = std::string_view(path).substr(0, path.size() - ext.size());
  return fmt::format("{} ({}){}", base, n, ext);
}

MailsArchiver::MailsArchiver(std::unique_ptr<BackupReader> reader, std::vector<std::string> message_ids, std::uint64_t version,
                             std::unique_ptr<archive::ZipStreamWriter> writer, archiveProgressCalculator* calc)
    : reader_(std::move(reader)),
      messageIDs_(std::move(message_ids)),
      version_(version),
      writer_(std::move(writer)),
      calc_(calc),
      totalMessages_(static_cast<std::int64_t>(messageIDs_.size())) {}

pellix::Status MailsArchiver::Prepare(const pellix::Context&) {
  calc_->CompletePrepareStage();
  return pellix::Ok();
}

pellix::Status MailsArchiver::Write(const pellix::Context& ctx) {
  for (std::size_t i = 0; i < messageIDs_.size(); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    PX_TRY(WriteMessage(ctx, *reader_, *writer_, messageIDs_[i], version_, "", usedPaths_));
    calc_->UpdateArchiveProgress(static_cast<std::int64_t>(i + 1), totalMessages_);
  }
  return pellix::Ok();
}

pellix::Status MailsArchiver::Close() {
  CloseBoth(reader_, writer_);
  return pellix::Ok();
}

MailboxArchiver::MailboxArchiver(std::unique_ptr<BackupReader> reader, std::unique_ptr<archive::ZipStreamWriter> writer,
                                 std::string folder_id, std::uint64_t version, archiveProgressCalculator* calc)
    : reader_(std::move(reader)), writer_(std::move(writer)), folderID_(std::move(folder_id)), version_(version), calc_(calc) {}

pellix::Status MailboxArchiver::buildTree(const pellix::Context& ctx, std::vector<std::string>& ids,
                                          std::map<std::string, std::string>& dir_of) {
  std::map<std::string, int> names;
  dir_of[folderID_] = "";
  ids.push_back(folderID_);
  std::vector<std::string> frontier{folderID_};
  while (!frontier.empty()) {
    auto children = reader_->ListFolderVersionsByParents(ctx, frontier, version_);
    if (!children) return Fail(Wrap(children.error(), "list child folders"));
    frontier.clear();
    for (const auto& f : *children) {
      if (dir_of.contains(f.FolderID)) continue;
      const std::string seg = SafeSegment(f.DisplayName);
      const auto p = dir_of.find(f.ParentFolderID);
      const std::string parent = p == dir_of.end() ? std::string() : p->second;
      const std::string rel = generateUniqueZipPath(parent.empty() ? seg : parent + "/" + seg, names);
      dir_of[f.FolderID] = rel;
      ids.push_back(f.FolderID);
      dirs_.push_back(rel);
      frontier.push_back(f.FolderID);
    }
  }
  return pellix::Ok();
}

pellix::Status MailboxArchiver::Prepare(const pellix::Context& ctx) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> dir_of;
  if (auto st = buildTree(ctx, ids, dir_of); !st) return Fail(Wrap(st.error(), "build folder tree"));
  auto rows = reader_->ListMessageVersionsByFolders(ctx, ids, version_);
  if (!rows) return Fail(Wrap(rows.error(), "list messages by folders"));
  items_.reserve(rows->size());
  for (const auto& r : *rows) items_.push_back(mailboxArchiveItem{r.MessageID, dir_of[r.FolderID]});
  calc_->UpdatePrepareProgress(static_cast<std::int64_t>(items_.size()));
  calc_->CompletePrepareStage();
  return pellix::Ok();
}

pellix::Status MailboxArchiver::Write(const pellix::Context& ctx) {
  for (const auto& d : dirs_) {
    if (auto st = writer_->AddDir(d, 0); !st) return Fail(Wrapf(st.error(), "create zip dir {}", d));
  }
  const auto total = static_cast<std::int64_t>(items_.size());
  for (std::size_t j = 0; j < items_.size(); ++j) {
    PX_TRY(WriteMessage(ctx, *reader_, *writer_, items_[j].messageID, version_, items_[j].dir, usedPaths_));
    calc_->UpdateArchiveProgress(static_cast<std::int64_t>(j + 1), total);
  }
  return pellix::Ok();
}

pellix::Status MailboxArchiver::Close() {
  CloseBoth(reader_, writer_);
  return pellix::Ok();
}

AttachmentArchiver::AttachmentArchiver(std::unique_ptr<BackupReader> reader, std::unique_ptr<archive::ZipStreamWriter> writer,
                                       std::string message_id, std::uint64_t version, archiveProgressCalculator* calc)
    : reader_(std::move(reader)), writer_(std::move(writer)), messageID_(std::move(message_id)), version_(version), calc_(calc) {}

pellix::Status AttachmentArchiver::Prepare(const pellix::Context& ctx) {
  auto content = reader_->GetMessageContent(ctx, messageID_, version_);
  if (!content) return Fail(Wrap(content.error(), "get message content"));
  for (auto& [id, a] : content->Attachments) attachments_.push_back(std::move(a));
  calc_->CompletePrepareStage();
  return pellix::Ok();
}

pellix::Status AttachmentArchiver::Write(const pellix::Context& ctx) {
  const auto total = static_cast<std::int64_t>(attachments_.size());
  for (std::size_t i = 0; i < attachments_.size(); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const auto& a = attachments_[i];
    auto stream = reader_->GetAttachmentContent(ctx, messageID_, version_, a);
    if (!stream) return Fail(Wrapf(stream.error(), "get content for attachment {}", a.ID));
    const std::string name = generateUniqueZipPath(SafeSegment(a.Filename), usedPaths_);
    PX_TRY(WriteEntry(*writer_, name, **stream));
    calc_->UpdateArchiveProgress(static_cast<std::int64_t>(i + 1), total);
    (void)(*stream)->Close();
  }
  return pellix::Ok();
}

pellix::Status AttachmentArchiver::Close() {
  CloseBoth(reader_, writer_);
  return pellix::Ok();
}

}  // namespace tavix::protect::m365backup::mailbox

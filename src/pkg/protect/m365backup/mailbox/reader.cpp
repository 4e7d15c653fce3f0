/*
 * Answers reads of a mailbox backup by pairing database rows with bucket objects: a row found by
 * id and version gives the object id, the object holds the MIME text, and its metadata holds the
 * summary JSON. Parsing a message yields byte ranges, and the body and attachment calls later take
 * those ranges and fetch just that part. A parsed content must therefore be passed back with the
 * message id and version it came from, since its offsets mean nothing in another object. Folder
 * walks query one level at a time and remember the ids they have seen.
 */
#include "pkg/protect/m365backup/mailbox/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/utils/file_type.h"
#include "pellix/strconv/strconv.h"
#include "pkg/protect/m365backup/mailbox/backup.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/stream.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/safesqlite/safesqlite.h"

namespace tavix::protect::m365backup::mailbox {

using pellix::Fail;
using pellix::Wrap;
using pellix::Wrapf;

namespace {

// Counted in UTF-8 code points, not bytes, and without the added `.eml`: a subject of 200
// three-byte characters keeps all its 600 bytes.
constexpr std::size_t kMaxSubjectCodePoints = 200;
constexpr std::size_t kStreamBuffer = 4096;

Recipient ToRecipient(const msgraph::MailRecipient& r) {
  return Recipient{EmailAddress{r.email_address.name, r.email_address.address}};
}
std::vector<Recipient> ToRecipients(const std::vector<msgraph::MailRecipient>& in) {
  std::vector<Recipient> out;
  out.reserve(in.size());
  for (const auto& r : in) out.push_back(ToRecipient(r));
  return out;
}

// The three capability flags stay false here; SetAttachmentFlags fills them in, and
// GetMessageContent calls it for attachments but not for inline images.
MessageAttachment ToAttachment(const mime::MIMEAttachment& a) {
  MessageAttachment out;
  out.ID = a.ID;
  out.Filename = a.Filename;
  out.ContentType = a.ContentType;
  out.Size = a.Size;
  out.EncodedBodyOffset = a.EncodedBodyOffset;
  out.EncodedBodyLength = a.EncodedBodyLength;
  out.TransferEncoding = a.TransferEncoding;
  return out;
}
// The values are matched by position, so their order must follow the fields of MessageBody. The
// first three are all strings, and swapping two of them would still compile.
MessageBody ToBody(const mime::MIMEBodyPart& b) {
  return MessageBody{b.ContentType, b.Charset, b.TransferEncoding, b.EncodedBodyOffset, b.EncodedBodyLength};
}

void SetAttachmentFlags(MessageAttachment& a) {
  // The extension keeps its dot and is lowercased before the comparisons, so `Clip.MP4` is tested
  // as `.mp4`. A name without an extension gives an empty string, which matches none of the
  // streaming types.
  const std::string ext = mime::AsciiLower(FileExtension(a.Filename));
  a.HasThumbnail = a.HasPreview = utils::SupportsThumbnailPreview(ext);
  a.HasStreaming = ext == ".mp4" || ext == ".aac" || ext == ".mov" || ext == ".m4a" || ext == ".m4v";
}

// The object's bytes in [offset, offset + length), never past the object's end. It
// closes the repository reader only when it owns it.
class RangeSource final : public ReadCloser {
 public:
  // `r` is used for reading in both modes. When `owned` is given it must hold the same object as
  // `r`; when it is not, the caller keeps `r` alive and closes it.
  RangeSource(repository::v2::SeekableObjectReader& r, std::int64_t offset, std::int64_t length,
              std::unique_ptr<repository::v2::SeekableObjectReader> owned = nullptr)
      : r_(r), owned_(std::move(owned)), pos_(offset) {
    // Compares before adding, because the sum of two large values would overflow a signed integer.
    // With offset 10 and a length at the type's maximum, the end becomes that maximum.
    end_ =
        length > std::numeric_limits<std::int64_t>::max() - offset ? std::numeric_limits<std::int64_t>::max() : offset + length;
  }
  // A result of 0 means the end, but an empty buffer gives 0 as well, so callers must pass a
  // buffer with room to tell the two apart.
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= end_ || buf.empty()) return std::size_t{0};
    // Cuts the request to what is left of the range. With offset 100, length 4900 and a 4096-byte
    // buffer, a full first read moves the position to 4196 and the next one asks for 804 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end_ - pos_, static_cast<std::int64_t>(buf.size())));
    // The position is kept in this object and passed with each read, so several sources can take
    // turns on one repository reader.
    PX_ASSIGN_OR_RETURN(auto n, r_.ReadAt(buf.first(want), pos_));
    pos_ += static_cast<std::int64_t>(n);
    if (n == 0) end_ = pos_;  // the object ends before the recorded range
    return n;
  }
  pellix::Status Close() override { return owned_ ? owned_->Close() : pellix::Ok(); }

 private:
  repository::v2::SeekableObjectReader& r_;
  std::unique_ptr<repository::v2::SeekableObjectReader> owned_;
  std::int64_t pos_;
  std::int64_t end_;
};

// The attachment stream handed to callers; closing it closes the repository reader.
class attachmentReadCloser final : public ReadCloser {
 public:
  explicit attachmentReadCloser(std::unique_ptr<ReadCloser> reader) : reader_(std::move(reader)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return reader_->Read(buf); }
  pellix::Status Close() override { return reader_->Close(); }

 private:
  std::unique_ptr<ReadCloser> reader_;
};

// Gathers the whole stream in memory and leaves `r` open. A read error drops what was gathered so
// far, so callers never get a partial result.
pellix::Result<std::string> ReadAll(ReadCloser& r) {
  std::string out;
  std::byte buf[kStreamBuffer];
  while (true) {
    PX_ASSIGN_OR_RETURN(auto n, r.Read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// The object stream as the message parser reads it.
class ParseSource final : public mime::ReadCloser {
 public:
  // Borrows the object reader, which must outlive this adapter; Close passes through to it, so
  // when the parser closes its source the object stream is closed.
  explicit ParseSource(repository::v2::ObjectReadSeeker& r) : r_(r) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return r_.Read(buf); }
  pellix::Status Close() override { return r_.Close(); }

 private:
  repository::v2::ObjectReadSeeker& r_;
};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would insert `to` without end.
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the pattern is not
    // replaced again.
    at += to.size();
  }
}

}  // namespace

// Works byte by byte and replaces only ASCII characters, so multi-byte UTF-8 text passes through
// unchanged. `Re: a/b` becomes `Re- a-b`.
std::string sanitizePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '|': out.push_back('-'); break;
      case '"': out.push_back('\''); break;
      case '<': out.push_back('('); break;
      case '>': out.push_back(')'); break;
      // A NUL or other control byte cannot be part of a file name.
      case '\0': out.push_back('-'); break;
      default: out.push_back(c);
    }
  }
  // The special names are tested after trimming, so ` .. ` is caught too and becomes `untitled`.
  // Slashes are already gone by now: `../x` has become `..-x`, a plain name.
  std::string trimmed(mime::TrimSpace(out));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "untitled";
  return trimmed;
}

// An empty or blank subject still gives a usable name, `untitled.eml`, because the segment is
// cleaned before the cut and the suffix.
std::string sanitizeSubjectToFilename(std::string_view subject) {
  std::string s = sanitizePathSegment(subject);
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the first byte of each
    // character is counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the 201st character, so cutting at `i` keeps 200 whole
    // characters and never splits one.
    if (points == kMaxSubjectCodePoints) {
      s.resize(i);
      break;
    }
    ++points;
  }
  return s + ".eml";
}

// The result is a view into `name` and is valid only as long as that text is. `a.tar.gz` gives
// `.gz`, `dir.d/file` gives nothing, and `.profile` gives the whole name.
std::string_view FileExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

// A null logger is replaced by a discarding one, so the methods can log without a check.
BackupReader::BackupReader(std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger)
    : db_(std::move(db)), bucket_(std::move(bucket)), logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

pellix::Result<std::unique_ptr<BackupReader>> OpenBackupReader(const std::filesystem::path& db_path,
                                                               repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger) {
  auto db = openDatabase(db_path, logger);
  if (!db) return Fail(Wrap(db.error(), "open database"));
  return std::make_unique<BackupReader>(std::move(*db), std::move(bucket), std::move(logger));
}

// The handle is closed but not dropped, so a second call reaches the database's Close again.
pellix::Status BackupReader::Close() {
  if (!db_) return pellix::Ok();
  return db_->Close();
}

pellix::Result<BackupState> BackupReader::GetBackupState() const { return db_->GetBackupState(); }

pellix::Result<MessageVersion> BackupReader::GetMessageVersion(const pellix::Context& ctx, std::string_view message_id,
                                                               std::uint64_t version) const {
  return db_->GetMessageVersion(ctx, message_id, version);
}
// Turns the one folder into a list of one, so it runs the same query as
// ListMessageVersionsByFolders. The database's errors are returned without added context, unlike
// those of ListMessages.
pellix::Result<std::vector<MessageVersion>> BackupReader::ListMessageVersions(const pellix::Context& ctx,
                                                                              std::string_view folder_id,
                                                                              std::uint64_t version) const {
  return db_->ListMessagesByFolders(ctx, {std::string(folder_id)}, version);
}
pellix::Result<std::vector<MessageVersion>> BackupReader::ListMessageVersionsByFolders(const pellix::Context& ctx,
                                                                                       const std::vector<std::string>& folder_ids,
                                                                                       std::uint64_t version) const {
  return db_->ListMessagesByFolders(ctx, folder_ids, version);
}
pellix::Result<std::vector<FolderVersion>> BackupReader::ListFolderVersionsByParents(const pellix::Context& ctx,
                                                                                     const std::vector<std::string>& parent_ids,
                                                                                     std::uint64_t version) const {
  return db_->ListFoldersByParents(ctx, parent_ids, version);
}

pellix::Result<std::vector<FolderVersion>> BackupReader::ListAllFolders(const pellix::Context& ctx, std::uint64_t version) const {
  // The top level has its own query because the walk below finds folders only through the ids of
  // their parents.
  auto roots = db_->ListRootFolders(ctx, version);
  if (!roots) return Fail(Wrap(roots.error(), "list root folders"));
  std::vector<FolderVersion> out = std::move(*roots);
  // A folder reached twice (a parent loop in damaged rows) is listed once and not walked again.
  std::unordered_set<std::string> seen;
  // Holds the ids of the level found last, the parents for the next query.
  std::vector<std::string> frontier;
  for (const auto& f : out) {
    if (seen.insert(f.FolderID).second) frontier.push_back(f.FolderID);
  }
  // Each round asks for the children of a whole level at once, so the number of queries follows
  // the depth of the tree, not its size. With A and B on top, C under A and D under C, the rounds
  // ask for [A, B], [C] and [D]; the last finds nothing and the walk ends.
  while (!frontier.empty()) {
    auto children = db_->ListFoldersByParents(ctx, frontier, version);
    if (!children) return Fail(Wrap(children.error(), "list folders by parents"));
    frontier.clear();
    for (auto& c : *children) {
      if (!seen.insert(c.FolderID).second) continue;
      // The id is copied before the row is moved into `out`; after the move it could be empty.
      frontier.push_back(c.FolderID);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The given ids are not looked up, so an id without a folder row stays in the result. For [A, C,
// A], with C under A and D under C, the list starts as [A, C]; C is then skipped as a child of A,
// and the result is [A, C, D].
pellix::Result<std::vector<std::string>> BackupReader::ListFolderIDsWithDescendants(const pellix::Context& ctx,
                                                                                    const std::vector<std::string>& folder_ids,
                                                                                    std::uint64_t version) const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& id : folder_ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  // A copy, because `out` keeps growing while the frontier is emptied on each round.
  std::vector<std::string> frontier = out;
  while (!frontier.empty()) {
    auto children = db_->ListFoldersByParents(ctx, frontier, version);
    if (!children) return Fail(Wrap(children.error(), "list folders by parents"));
    frontier.clear();
    for (const auto& c : *children) {
      if (!seen.insert(c.FolderID).second) continue;
      out.push_back(c.FolderID);
      frontier.push_back(c.FolderID);
    }
  }
  return out;
}

// Asking for a folder together with one of its subfolders does not count the subfolder twice,
// because the expanded id list has no repeats.
pellix::Result<std::int64_t> BackupReader::CountTotalMessages(const pellix::Context& ctx,
                                                              const std::vector<std::string>& folder_ids,
                                                              std::uint64_t version) const {
  auto ids = ListFolderIDsWithDescendants(ctx, folder_ids, version);
  if (!ids) return Fail(Wrap(ids.error(), "list folders"));
  return db_->CountMessagesByFolders(ctx, *ids, version);
}

// Climbs from the folder to its parents with one query per step, until a folder has no parent id.
pellix::Result<std::vector<FolderVersion>> BackupReader::GetFolderPath(const pellix::Context& ctx, std::string_view folder_id,
                                                                       std::uint64_t version) const {
  std::vector<FolderVersion> path;
  std::unordered_set<std::string> seen;
  std::string id(folder_id);
  // A parent loop in damaged rows ends the walk where it closes.
  while (!id.empty() && seen.insert(id).second) {
    auto row = db_->GetFolderVersion(ctx, id, version);
    if (!row) {
      // A missing row ends the climb instead of failing it, so a parent id without a row leaves
      // the path found so far. For the same reason an unknown `folder_id` gives an empty path, not
      // an error.
      if (pellix::Is(row.error(), safesqlite::kRecordNotFound)) break;
      return Fail(Wrap(row.error(), "get folder version"));
    }
    // The parent id is read before the row is moved into the path.
    id = row->ParentFolderID;
    path.push_back(std::move(*row));
  }
  // The climb collected the folder first, so [C, B, A] is turned into [A, B, C].
  std::reverse(path.begin(), path.end());
  return path;
}

pellix::Result<FolderVersion> BackupReader::GetFolderVersion(const pellix::Context& ctx, std::string_view folder_id,
                                                             std::uint64_t version) const {
  if (folder_id.empty()) return Fail(pellix::Error(pellix::Kind::kInvalid, "empty folder ID"));
  return db_->GetFolderVersion(ctx, folder_id, version);
}

// The folder is looked up at the requested version, not at the version in the message's row, so
// its name and parent are those of the backup that was asked for.
pellix::Result<FolderVersion> BackupReader::GetMessageFolderVersion(const pellix::Context& ctx, std::string_view message_id,
                                                                    std::uint64_t version) const {
  if (message_id.empty()) return Fail(pellix::Error(pellix::Kind::kInvalid, "empty message ID"));
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get message version"));
  return GetFolderVersion(ctx, row->FolderID, version);
}

// Joins two sources: the id, folder and version come from the row, the rest from the stored JSON.
// The object id uses the row's own version, so callers must pass the row as it was found and not
// put the requested version in it. Each call fetches metadata from the bucket, so listing a folder
// costs one fetch per message.
pellix::Result<Message> BackupReader::buildMessage(const pellix::Context& ctx, const MessageVersion& row) const {
  auto meta = bucket_.GetMetadata(ctx, MessageObjectID(row.Version, row.MessageID));
  if (!meta) return Fail(Wrap(meta.error(), "get metadata"));
  msgraph::Message m;
  boost::system::error_code ec;
  // With an error code passed in, malformed JSON is reported through `ec` instead of a thrown
  // exception.
  auto value = boost::json::parse(*meta, ec);
  if (ec) return Fail(Wrap(pellix::Error(pellix::Kind::kInvalid, ec.message()), "unmarshal metadata"));
  if (auto st = msgraph::FromJSON(value, m); !st) return Fail(Wrap(st.error(), "unmarshal metadata"));
  Message out;
  out.ID = row.MessageID;
  out.Subject = m.subject;
  out.DownloadFileName = sanitizeSubjectToFilename(m.subject);
  out.ParentFolderID = row.FolderID;
  out.ChangeKey = m.change_key;
  out.HasAttachments = m.has_attachments;
  out.IsRead = m.is_read;
  out.Version = row.Version;
  out.ReceivedDateTime = m.received_date_time;
  // A message without a sender leaves From unset, which callers can tell apart from a sender with
  // empty fields.
  if (m.from) out.From = ToRecipient(*m.from);
  out.ToRecipients = ToRecipients(m.to_recipients);
  out.CcRecipients = ToRecipients(m.cc_recipients);
  out.BccRecipients = ToRecipients(m.bcc_recipients);
  return out;
}

// All or nothing: one message whose metadata cannot be fetched or parsed fails the whole list, and
// the error names its id and version.
pellix::Result<std::vector<Message>> BackupReader::ListMessages(const pellix::Context& ctx, std::string_view folder_id,
                                                                std::uint64_t version,
                                                                const std::optional<MessageFilter>& filter) const {
  auto rows = db_->ListMessagesByFolder(ctx, folder_id, version, filter);
  if (!rows) return Fail(Wrap(rows.error(), "list message versions"));
  std::vector<Message> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto m = buildMessage(ctx, row);
    if (!m) return Fail(Wrapf(m.error(), "build message {} version {}", row.MessageID, row.Version));
    out.push_back(std::move(*m));
  }
  return out;
}

pellix::Status BackupReader::ForEachMessage(const pellix::Context& ctx, std::string_view folder_id,
                                           std::uint64_t version, const std::optional<MessageFilter>& filter,
                                           const MessageVisitor& visit) const {
  // Failures are wrapped as ListMessages wraps them; the visitor's pass through unchanged.
  std::optional<pellix::Error> stopped;
  // The database walk ends when this callback returns a failure, and its own status then reports a
  // failure too. `stopped` keeps the error made here, so that the code after the walk can tell it
  // from a failure of the query.
  auto st = db_->ForEachMessageByFolder(ctx, folder_id, version, filter, [&](MessageVersion&& row) -> pellix::Status {
    auto m = buildMessage(ctx, row);
    if (!m) {
      stopped = Wrapf(m.error(), "build message {} version {}", row.MessageID, row.Version);
      return Fail(*stopped);
    }
    if (auto v = visit(std::move(*m)); !v) {
      stopped = v.error();
      return v;
    }
    return pellix::Ok();
  });
  // Checked before `st`, because otherwise an error from the visitor or from buildMessage would be
  // labelled as a failed listing.
  if (stopped) return Fail(std::move(*stopped));
  if (!st) return Fail(Wrap(st.error(), "list message versions"));
  return pellix::Ok();
}

pellix::Result<Message> BackupReader::GetMessageMetadata(const pellix::Context& ctx, std::string_view message_id,
                                                         std::uint64_t version) const {
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  return buildMessage(ctx, *row);
}

pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> BackupReader::GetMessageRawContent(
    const pellix::Context& ctx, std::string_view message_id, std::uint64_t version) const {
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  // The object id takes its version from the row, not from the argument, so the object is found
  // even when the two differ.
  auto r = bucket_.GetObjectReader(MessageObjectID(row->Version, row->MessageID));
  if (!r) return Fail(Wrap(r.error(), "retrieve item content"));
  return std::move(*r);
}

// Reads the object through the parser once and returns headers and ranges, not decoded bodies.
// Callers hand the result to GetMessageTextBody, GetMessageHTMLBody or, one attachment at a time,
// GetAttachmentContent.
pellix::Result<MessageContent> BackupReader::GetMessageContent(const pellix::Context& ctx, std::string_view message_id,
                                                               std::uint64_t version) const {
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  auto r = bucket_.GetObjectReader(MessageObjectID(row->Version, row->MessageID));
  if (!r) return Fail(Wrap(r.error(), "retrieve item content"));
  // The source only borrows the reader; `r` owns it and lives until the function returns, well
  // past the parsing.
  ParseSource source(**r);
  auto parsed = mime::ParseMIME(source);  // closes the stream
  if (!parsed) return Fail(Wrap(parsed.error(), "parse MIME content"));
  MessageContent out;
  out.Subject = parsed->Subject;
  out.From = parsed->From;
  out.To = parsed->To;
  out.Date = parsed->Date;
  out.HTMLBody = ToBody(parsed->HTMLBody);
  out.TextBody = ToBody(parsed->TextBody);
  for (const auto& img : parsed->InlineImages) out.InlineImages.push_back(ToAttachment(img));
  for (const auto& a : parsed->Attachments) {
    auto att = ToAttachment(a);
    SetAttachmentFlags(att);
    // `std::move` is only a cast, so `att.ID` is still whole when it is copied as the key; the
    // contents move in the assignment itself. Of two attachments with the same ID the later one
    // wins, and the map is ordered by ID, not by place in the message.
    out.Attachments[att.ID] = std::move(att);
  }
  out.IsEncrypted = parsed->IsEncrypted;
  return out;
}

// Undoes the layers in order: it reads the recorded range, removes the transfer encoding, then
// converts the charset to UTF-8.
pellix::Result<std::string> BackupReader::decodeBodyPart(const pellix::Context& ctx, std::string_view message_id,
                                                         std::uint64_t version, const MessageBody& body) const {
  // A message without this kind of body has a zero length; it gives an empty text before the
  // database or the bucket is touched.
  if (body.EncodedBodyLength == 0) return std::string{};
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get item at version"));
  auto r = bucket_.GetSeekableReader(MessageObjectID(row->Version, row->MessageID));
  if (!r) return Fail(Wrap(r.error(), "get seekable reader"));
  auto& reader = **r;
  // Closes the reader on every return below, the error returns included. It is declared after `r`
  // and so is destroyed first, while the reader still exists. The close result is dropped because
  // the status to report is that of the read.
  struct Closer {
    repository::v2::SeekableObjectReader& r;
    ~Closer() { (void)r.Close(); }
  } closer{reader};
  // The recorded range must lie inside the object: nothing is allocated for a range
  // that the stored bytes cannot fill.
  if (body.EncodedBodyOffset < 0 || body.EncodedBodyLength < 0 || body.EncodedBodyOffset > reader.Size() ||
      body.EncodedBodyLength > reader.Size() - body.EncodedBodyOffset) {
    // The length is compared with the space left after the offset, as adding the two could
    // overflow. In an object of 1000 bytes, offset 900 with length 200 fails because only 100
    // bytes remain.
    return Fail(Wrap(pellix::Error(pellix::Kind::kInvalid, "unexpected EOF"), "read encoded body"));
  }
  std::string bytes(static_cast<std::size_t>(body.EncodedBodyLength), '\0');
  std::size_t got = 0;
  // One ReadAt may return fewer bytes than asked, so the loop continues from what it has. An early
  // end is an error here, whereas RangeSource treats it as the end of the stream.
  while (got < bytes.size()) {
    auto n = reader.ReadAt(std::as_writable_bytes(std::span(bytes.data() + got, bytes.size() - got)),
                           body.EncodedBodyOffset + static_cast<std::int64_t>(got));
    if (!n) return Fail(Wrap(n.error(), "read encoded body"));
    if (*n == 0) return Fail(Wrap(pellix::Error(pellix::Kind::kInvalid, "unexpected EOF"), "read encoded body"));
    got += *n;
  }
  // Encoding names are case-insensitive in MIME, so `BASE64` must match as well. A value other
  // than the two handled below, such as `7bit`, leaves the bytes as they were read.
  const std::string te = mime::AsciiLower(body.TransferEncoding);
  if (te == "base64") {
    // MIME wraps base64 text into lines, so line breaks and spaces are removed before decoding.
    std::erase_if(bytes, [](char c) { return c == '\r' || c == '\n' || c == ' '; });
    auto dec = mime::DecodeBase64(bytes);
    if (!dec) return Fail(Wrap(pellix::Error(pellix::Kind::kInvalid, "illegal base64 data"), "decode base64"));
    bytes = std::move(*dec);
  } else if (te == "quoted-printable") {
    auto dec = mime::DecodeQuotedPrintable(bytes);
    if (!dec) {
      return Fail(Wrap(pellix::Error(pellix::Kind::kInvalid, "invalid quoted-printable escape"), "decode quoted-printable"));
    }
    bytes = std::move(*dec);
  }
  // Comes last because the charset describes the bytes after transfer decoding. The
  // quoted-printable text `=E9` first becomes the byte E9, which in ISO-8859-1 is é and in UTF-8
  // the two bytes C3 A9.
  return mime::DecodeBodyToUTF8(body.Charset, bytes);
}

pellix::Result<std::string> BackupReader::GetMessageTextBody(const pellix::Context& ctx, std::string_view message_id,
                                                             std::uint64_t version, const MessageContent& content) const {
  auto text = decodeBodyPart(ctx, message_id, version, content.TextBody);
  if (!text) return Fail(Wrap(text.error(), "decode text body"));
  return text;
}

pellix::Result<std::string> BackupReader::GetMessageHTMLBody(const pellix::Context& ctx, std::string_view message_id,
                                                             std::uint64_t version, const MessageContent& content) const {
  auto html = decodeBodyPart(ctx, message_id, version, content.HTMLBody);
  if (!html) return Fail(Wrap(html.error(), "decode HTML body"));
  // Without a body or images there is nothing to embed, so the object is not opened a second time.
  if (html->empty() || content.InlineImages.empty()) return html;
  auto out = convertInlineImagesToDataURIs(ctx, message_id, version, std::move(*html), content.InlineImages);
  if (!out) return Fail(Wrap(out.error(), "convert inline images"));
  return out;
}

// Embedding is done per image: one that cannot be read or decoded is skipped and its reference
// stays in the HTML, while a failure to find the row or open the object fails the call.
pellix::Result<std::string> BackupReader::convertInlineImagesToDataURIs(const pellix::Context& ctx, std::string_view message_id,
                                                                        std::uint64_t version, std::string html,
                                                                        const std::vector<MessageAttachment>& images) const {
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) return Fail(Wrap(row.error(), "get message version"));
  const std::string object_id = MessageObjectID(row->Version, row->MessageID);
  auto r = bucket_.GetSeekableReader(object_id);
  if (!r) return Fail(Wrap(r.error(), "get seekable reader"));
  auto& shared = **r;
  struct Closer {
    repository::v2::SeekableObjectReader& r;
    ~Closer() { (void)r.Close(); }
  } closer{shared};
  // The images share one repository reader; each range gets a view that does not close it.
  for (const auto& img : images) {
    // Both values at zero mean that the parser recorded no range for this image.
    if (img.EncodedBodyOffset == 0 && img.EncodedBodyLength == 0) continue;
    auto chain = mime::NewDecodingReader(std::make_unique<RangeSource>(shared, img.EncodedBodyOffset, img.EncodedBodyLength),
                                         img.TransferEncoding);
    auto bytes = ReadAll(*chain);
    if (!bytes) continue;
    std::string media = "application/octet-stream";
    auto mt = mime::ParseMediaType(img.ContentType);
    // `mt` is tested first because its type may be read only when parsing succeeded. An unusable
    // type costs a warning, not the image.
    if (!mt || mt->type.empty()) {
      logger_->Warn("m365 mailbox: invalid inline image content-type {}, falling back to octet-stream: {}",
                    pellix::strconv::Quote(img.ContentType), mt ? std::string("empty media type") : mt.error().message());
    } else {
      // Only the type itself goes into the URI, without its parameters: `image/PNG; name=a.png`
      // gives `image/png`.
      media = mime::AsciiLower(mt->type);
    }
    const std::string uri = fmt::format("data:{};base64,{}", media, msgraph::codec::Base64Std(*bytes));
    // The `cid:` form must be replaced before the bare ID. In the other order `cid:img1` would
    // turn into `cid:data:...`, which no longer refers to anything.
    ReplaceAll(html, "cid:" + img.ID, uri);
    ReplaceAll(html, img.ID, uri);
  }
  return html;
}

pellix::Result<std::unique_ptr<ReadCloser>> BackupReader::GetAttachmentContent(const pellix::Context& ctx,
                                                                               std::string_view message_id, std::uint64_t version,
                                                                               const MessageAttachment& attachment) const {
  // Reported as an error rather than served as an empty stream, so a missing range is not mistaken
  // for an empty file.
  if (attachment.EncodedBodyOffset == 0 && attachment.EncodedBodyLength == 0) {
    return Fail(pellix::Errorf("attachment {} has no offset information", attachment.ID));
  }
  // With both values at zero or above, the overflow test in RangeSource's constructor cannot
  // itself overflow.
  if (attachment.EncodedBodyOffset < 0 || attachment.EncodedBodyLength < 0) {
    return Fail(pellix::Errorf("attachment {} has an invalid range", attachment.ID));
  }
  auto row = db_->GetMessageVersion(ctx, message_id, version);
  if (!row) {
    return Fail(Wrapf(row.error(), "get item at version (messageID={}, version={})", message_id, version));
  }
  auto r = bucket_.GetSeekableReader(MessageObjectID(row->Version, row->MessageID));
  if (!r) return Fail(Wrap(r.error(), "get seekable reader"));
  auto& reader = **r;
  // `reader` refers to the object, not to the pointer in `r`, so it stays valid when ownership
  // moves into the source. The returned stream thus holds the repository reader itself and
  // outlives this call. A range running past the object's end is not refused here; the source just
  // ends early.
  auto source = std::make_unique<RangeSource>(reader, attachment.EncodedBodyOffset, attachment.EncodedBodyLength, std::move(*r));
  return std::unique_ptr<ReadCloser>(
      std::make_unique<attachmentReadCloser>(mime::NewDecodingReader(std::move(source), attachment.TransferEncoding)));
}

}  // namespace tavix::protect::m365backup::mailbox

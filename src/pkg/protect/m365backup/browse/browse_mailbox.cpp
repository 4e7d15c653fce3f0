// The mailbox operations of the browser.
#include <time.h>

#include <filesystem>

#include <fmt/format.h>

#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/browse/browser_internal.h"
#include "pkg/protect/m365backup/browse/maildate/maildate.h"
#include "pkg/protect/m365backup/mailbox/archive.h"

namespace tavix::m365backup::browse {

namespace {

// Closes the reader on each way out of a scope, including the early returns hidden in the macros.
// It does not own the reader, so it must be declared after the owning pointer: locals are
// destroyed in reverse order, and the close then runs while the reader still exists.
struct CloseMailReader {
  mailbox::BackupReader* r;
  ~CloseMailReader() {
    if (r != nullptr) (void)r->Close();  // a read-only handle: nothing is lost when closing fails
  }
};

// Only "no such file" counts as absent. With a permission error, for example, the answer is true,
// so the caller goes on to open the database and can report the real problem instead of showing an
// empty mailbox.
bool HasBackup(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return true;  // cannot tell: present
  // Reached with no error or with "no such file"; in the second case the status is of type
  // not_found and this yields false.
  return std::filesystem::exists(st);
}

// The current local time as "YYYYMMDD_HHMMSS".
std::string NameTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The result takes 15 characters and a terminator, as in "20240304_100000", so 32 bytes are
  // ample.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// One of the three mailbox archivers, as the archive manager runs it.
template <typename A>
class MailArchiver final : public Archiver {
 public:
  // Takes ownership of the mailbox archiver and forwards the three calls to it, so that types with
  // no common base can be run through the one Archiver interface.
  explicit MailArchiver(std::unique_ptr<A> a) : a_(std::move(a)) {}
  pellix::Status Close() override { return a_->Close(); }
  pellix::Status Prepare(const pellix::Context& ctx) override { return a_->Prepare(ctx); }
  pellix::Status Write(const pellix::Context& ctx) override { return a_->Write(ctx); }

 private:
  std::unique_ptr<A> a_;
};

// The entry is combined with a time chosen by the caller: GetMailboxMessage passes the received
// time from the metadata, GetMailboxAttachment the parsed Date header of the message.
MailboxAttachment FromEntry(const mailbox::MessageAttachment& a, Time modify_time) {
  return MailboxAttachment{.id = a.ID,
                           .filename = a.Filename,
                           .content_type = a.ContentType,
                           .size = a.Size,
                           .modify_time = modify_time,
                           .has_thumbnail = a.HasThumbnail,
                           .has_preview = a.HasPreview,
                           .has_streaming = a.HasStreaming};
}

}  // namespace

// Opens a new reader on each call from the task's catalogue path and repository bucket for this
// user. The caller owns it and must close it, which most methods here do through CloseMailReader.
pellix::Result<std::unique_ptr<mailbox::BackupReader>> Browser::MailboxReader(std::string_view task_id,
                                                                              std::string_view user_id) {
  // Comes first because the id goes into both the database path and the bucket name below.
  PX_TRY(internal::CheckUserID(user_id));
  auto task = o_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get active task"));
  const auto db_path = (*task)->GetBackupDatabasePath(EntityType::kUser, user_id, M365Service::kMailbox);
  const auto bucket_name = (*task)->GetRepoBackupBucketName(EntityType::kUser, user_id, M365Service::kMailbox);
  // The method takes no context, so a caller's cancellation does not reach this step; it applies
  // to the reader calls made afterwards.
  auto bucket = (*task)->Repo()->Bucket(pellix::Context::Background(), bucket_name);
  if (!bucket) return pellix::Fail(pellix::Wrap(bucket.error(), "get bucket failed"));
  auto reader = mailbox::OpenBackupReader(db_path, *bucket, o_.logger);
  if (!reader) return pellix::Fail(pellix::Wrap(reader.error(), "open backup reader"));
  // The explicit move is required: the reader is held inside a result object and a unique_ptr
  // cannot be copied.
  return std::move(*reader);
}

// A user without a mailbox backup gets an empty list here, not an error. That is decided by
// looking for the database file before a reader is opened.
pellix::Result<std::vector<mailbox::FolderVersion>> Browser::ListMailboxFoldersAtVersion(const pellix::Context& ctx,
                                                                                         std::string_view task_id,
                                                                                         std::string_view user_id,
                                                                                         std::uint64_t version) {
  // MailboxReader makes the same check, but the id is already used for a path before that call, so
  // it has to be checked here as well.
  PX_TRY(internal::CheckUserID(user_id));
  auto task = o_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get active task"));
  if (!HasBackup((*task)->GetUserBackupDatabasePath(user_id, M365Service::kMailbox))) {
    return std::vector<mailbox::FolderVersion>{};
  }
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  auto folders = reader->ListAllFolders(ctx, version);
  if (!folders) return pellix::Fail(pellix::Wrap(folders.error(), "list all folders at version"));
  // Moves the list out of the result instead of copying it; the guard closes the reader only after
  // the return value has been built.
  return std::move(*folders);
}

// Has no check for a missing backup, unlike the folder listing, so whatever MailboxReader reports
// for such a user goes back to the caller.
pellix::Result<std::vector<mailbox::Message>> Browser::ListMailboxMessagesAtVersion(
    const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
    std::uint64_t version, const std::optional<mailbox::MessageFilter>& filter) {
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  auto messages = reader->ListMessages(ctx, folder_id, version, filter);
  if (!messages) return pellix::Fail(pellix::Wrap(messages.error(), "list items at version"));
  return std::move(*messages);
}

// Hands messages to the visitor during the walk instead of collecting them in a vector, which
// suits large folders.
pellix::Status Browser::ForEachMailboxMessageAtVersion(const pellix::Context& ctx, std::string_view task_id,
                                                       std::string_view user_id, std::string_view folder_id,
                                                       std::uint64_t version,
                                                       const std::optional<mailbox::MessageFilter>& filter,
                                                       const mailbox::BackupReader::MessageVisitor& visit) {
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  // Must live as long as the walk, since the wrapped visitor is made from it. The walk is an
  // argument of Finish, so it has ended by the time Finish turns its status into the result.
  internal::VisitorFailure<mailbox::Message> failure;
  return failure.Finish(reader->ForEachMessage(ctx, folder_id, version, filter, failure.Watch(visit)),
                        "list items at version");
}

pellix::Result<std::shared_ptr<const mailbox::MessageContent>> Browser::GetMessageContentCached(const pellix::Context& ctx,
                                                                                                std::string_view task_id,
                                                                                                std::string_view user_id,
                                                                                                std::string_view message_id,
                                                                                                std::uint64_t version) {
  // Captures everything by reference, including the string views of the caller, so it may only run
  // before this method returns. It opens and closes its own reader, and a cache hit therefore
  // needs no access to the backup at all.
  auto load = [&]() -> pellix::Result<mailbox::MessageContent> {
    PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
    CloseMailReader closer{reader.get()};
    return reader->GetMessageContent(ctx, message_id, version);
  };
  // Without a cache each call reads and parses the message again; the result type stays the same,
  // so callers need not know the difference.
  if (!o_.message_cache) {
    PX_ASSIGN_OR_RETURN(auto content, load());
    return std::make_shared<const mailbox::MessageContent>(std::move(content));
  }
  // The version is part of the key, so {"t1", "u1", "m1", "3"} and {"t1", "u1", "m1", "4"} are
  // separate entries and a changed message is not answered with its older content. The content is
  // shared as const because several callers may hold it at once.
  return o_.message_cache->GetOrLoad(
      {std::string(task_id), std::string(user_id), std::string(message_id), std::to_string(version)}, load);
}

// Combines three sources at one version: metadata, the chain of parent folders and the parsed
// content. A failure in one of them fails the whole call, so no partly filled message is returned.
pellix::Result<MailboxMessage> Browser::GetMailboxMessage(const pellix::Context& ctx, std::string_view task_id,
                                                          std::string_view user_id, std::string_view message_id,
                                                          std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  auto meta = reader->GetMessageMetadata(ctx, message_id, version);
  if (!meta) return pellix::Fail(pellix::Wrap(meta.error(), "get message metadata"));
  // Asks for the folder path at the message's version, so a folder renamed or moved in a later
  // backup still appears as it was then.
  auto path = reader->GetFolderPath(ctx, meta->ParentFolderID, version);
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "list parent folders"));
  // On a cache miss this opens a second reader beside the one held here; both are closed
  // independently.
  auto content = GetMessageContentCached(ctx, task_id, user_id, message_id, version);
  if (!content) return pellix::Fail(pellix::Wrap(content.error(), "get message content"));
  // Takes the parsed content obtained above, so the body can be rendered from what is already
  // parsed.
  auto html = reader->GetMessageHTMLBody(ctx, message_id, version, **content);
  if (!html) return pellix::Fail(pellix::Wrap(html.error(), "render HTML body"));

  MailboxMessage out;
  // HTML wins when there is any, and the text body is rendered only when there is none. If both
  // are empty, body and body_type keep their defaults, which tells the caller there is nothing to
  // show.
  if (!html->empty()) {
    out.body = std::move(*html);
    out.body_type = std::string(kBodyTypeHTML);
  } else {
    auto text = reader->GetMessageTextBody(ctx, message_id, version, **content);
    if (!text) return pellix::Fail(pellix::Wrap(text.error(), "render text body"));
    if (!text->empty()) {
      out.body = std::move(*text);
      out.body_type = std::string(kBodyTypeText);
    }
  }
  for (const auto& f : *path) out.folder_path.push_back({f.FolderID, f.DisplayName});
  // Anything finer than a microsecond is cut off, not rounded: 0.1234567 s becomes 0.123456 s. All
  // attachments of the message get this same time.
  const Time received = std::chrono::time_point_cast<std::chrono::microseconds>(meta->ReceivedDateTime);
  for (const auto& [key, a] : (*content)->Attachments) out.attachments.push_back(FromEntry(a, received));
  out.is_encrypted = (*content)->IsEncrypted;
  // Moved last because the folder path and the received time above still read from the metadata.
  out.message = std::move(*meta);
  return out;
}

// Gives the stored message as a seekable object, without parsing it. The guard closes the backup
// reader on return, so the caller is left holding the object reader alone.
pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> Browser::GetMailboxMessageContent(const pellix::Context& ctx,
                                                                                                    std::string_view task_id,
                                                                                                    std::string_view user_id,
                                                                                                    std::string_view message_id,
                                                                                                    std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  auto raw = reader->GetMessageRawContent(ctx, message_id, version);
  if (!raw) return pellix::Fail(pellix::Wrap(raw.error(), "get message raw content"));
  return std::move(*raw);
}

// The attachment list exists only in the parsed content, so a lookup goes through the cached
// content instead of the catalogue.
pellix::Result<std::pair<std::shared_ptr<const mailbox::MessageContent>, mailbox::MessageAttachment>> Browser::LookupAttachment(
    const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
    std::string_view attachment_id, std::uint64_t version) {
  auto content = GetMessageContentCached(ctx, task_id, user_id, message_id, version);
  if (!content) return pellix::Fail(pellix::Wrap(content.error(), "get message content"));
  auto it = (*content)->Attachments.find(std::string(attachment_id));
  // An unknown id gets its own sentinel with both ids in the text, so callers can tell it from a
  // message that could not be read.
  if (it == (*content)->Attachments.end()) {
    return pellix::Fail(
        pellix::Error(kErrAttachmentNotFound, fmt::format("attachment {} not found in message {}", attachment_id, message_id)));
  }
  // The entry is copied and the content shared, so both stay valid even if the cache drops the
  // message while the caller is still working.
  return std::pair{*content, it->second};
}

pellix::Result<MailboxAttachment> Browser::GetMailboxAttachment(const pellix::Context& ctx, std::string_view task_id,
                                                                std::string_view user_id, std::string_view message_id,
                                                                std::string_view attachment_id, std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(auto found, LookupAttachment(ctx, task_id, user_id, message_id, attachment_id, version));
  // These names refer into found, which therefore has to stay alive until the return.
  const auto& [content, entry] = found;
  // The time comes from the message's Date header. A header that cannot be parsed fails the call
  // with kInvalid, and the {:?} format quotes the raw value so that blanks and control characters
  // show up in the error.
  auto when = ParseMailDate(content->Date);
  if (!when) {
    return pellix::Fail(pellix::Wrap(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid date {:?}", content->Date)),
                                     "parse modify time"));
  }
  return FromEntry(entry, *when);
}

pellix::Result<std::unique_ptr<mailbox::ReadCloser>> Browser::GetMailboxAttachmentContent(
    const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
    std::string_view attachment_id, std::uint64_t version) {
  // The lookup runs before the reader is opened, so when the content is cached an unknown
  // attachment is refused without touching the backup.
  PX_ASSIGN_OR_RETURN(auto found, LookupAttachment(ctx, task_id, user_id, message_id, attachment_id, version));
  const mailbox::MessageAttachment& entry = found.second;
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  CloseMailReader closer{reader.get()};
  auto stream = reader->GetAttachmentContent(ctx, message_id, version, entry);
  if (!stream) return pellix::Fail(pellix::Wrap(stream.error(), "get attachment content"));
  // The stream belongs to the caller, who must close it; the backup reader it came from is closed
  // as this method returns.
  return std::move(*stream);
}

pellix::Result<std::shared_ptr<const std::string>> Browser::GetMailboxAttachmentThumbnail(
    const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
    std::string_view attachment_id, std::uint64_t version) {
  // One entry per attachment and version, for example {"t1", "u1", "m1", "a1", "3"}. The version
  // goes last, after the attachment.
  const std::vector<std::string> key{std::string(task_id), std::string(user_id), std::string(message_id),
                                     std::string(attachment_id), std::to_string(version)};
  if (o_.thumbnail_cache) {
    // A hit returns before the attachment is looked up, so neither the message nor the backup is
    // read.
    if (auto hit = o_.thumbnail_cache->Get(key)) return hit;
  }
  PX_ASSIGN_OR_RETURN(auto stream, GetMailboxAttachmentContent(ctx, task_id, user_id, message_id, attachment_id, version));
  // The generator works from a file path, not a stream, so the decoded attachment is first written
  // to a temporary file. The handle stays in scope until the thumbnail has been made.
  auto src = internal::TempFile::Create("m365-thumbnail-src-");
  if (!src) {
    (void)stream->Close();
    return pellix::Fail(pellix::Wrap(src.error(), "create temp source file"));
  }
  // The status is kept and checked only after the stream has been closed, so a failed copy does
  // not leave the stream open.
  auto st = internal::CopyToFd(*stream, (*src)->fd());
  (void)stream->Close();  // read to its end (or failed): nothing more is wanted of it
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "write source file"));
  (*src)->CloseFd();
  PX_ASSIGN_OR_RETURN(auto bytes, GenerateThumbnail(ctx, (*src)->path()));
  // Only a finished thumbnail is stored. The error returns above skip this line, so a failed
  // attempt is repeated on the next request.
  if (o_.thumbnail_cache) o_.thumbnail_cache->Add(bytes, key);
  return bytes;
}

// The single place where the key is built, because the manifest and the media request must arrive
// at the same one. Message "m1" and attachment "a1" go in as the item "m1-a1", which keeps equal
// attachment ids of different messages apart.
std::string Browser::MailboxAttachmentStreamKey(std::string_view task_id, std::string_view user_id, std::string_view message_id,
                                                std::string_view attachment_id, std::uint64_t version) const {
  // Without a streaming manager there is no key, and the result is empty.
  if (!o_.streams) return {};
  return o_.streams->BuildCacheKey(task_id, user_id, fmt::format("{}-{}", message_id, attachment_id), version);
}

pellix::Result<HLSManifest> Browser::GetMailboxAttachmentHLSManifest(const pellix::Context& ctx, std::string_view task_id,
                                                                     std::string_view user_id, std::string_view message_id,
                                                                     std::string_view attachment_id, std::uint64_t version) {
  if (!o_.streams) return pellix::Fail(kErrHLSNotSupported);
  // Needed here for the size that the manager is given. Fetching the content below repeats the
  // lookup, which the message cache answers when there is one.
  PX_ASSIGN_OR_RETURN(auto found, LookupAttachment(ctx, task_id, user_id, message_id, attachment_id, version));
  const mailbox::MessageAttachment& entry = found.second;
  PX_ASSIGN_OR_RETURN(auto stream, GetMailboxAttachmentContent(ctx, task_id, user_id, message_id, attachment_id, version));
  const std::string key = MailboxAttachmentStreamKey(task_id, user_id, message_id, attachment_id, version);
  auto path = o_.streams->GetManifest(ctx, key, *stream, entry.Size);
  (void)stream->Close();  // the manager read what it wanted
  // Checked only after the stream was closed, so the close happens for success and failure alike.
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get HLS manifest"));
  // The key goes back with the path, so the caller can refer to the same stream later.
  return HLSManifest{std::move(*path), key};
}

// Asks the streaming manager alone and does not open the backup, so it relies on an earlier
// manifest request having prepared the media. The manager's error is returned unwrapped.
pellix::Result<std::string> Browser::GetMailboxAttachmentHLSMedia(const pellix::Context&, std::string_view task_id,
                                                                  std::string_view user_id, std::string_view message_id,
                                                                  std::string_view attachment_id, std::uint64_t version) {
  if (!o_.streams) return pellix::Fail(kErrHLSNotSupported);
  return o_.streams->GetMediaPath(MailboxAttachmentStreamKey(task_id, user_id, message_id, attachment_id, version));
}

// Works in two stages. The name is settled now, while errors can still go straight to the caller;
// the archiver is built later, when the archive manager calls the factory with an open file. One
// reader serves both stages.
pellix::Result<MailboxArchiveGenerator> Browser::CreateMailboxArchiverGenerator(
    const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
    const std::vector<std::string>& message_ids, std::string_view attachment_message_id, std::string_view folder_id) {
  auto task = o_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get active task"));
  PX_ASSIGN_OR_RETURN(auto reader, MailboxReader(task_id, user_id));
  // The shared holder keeps the factory copyable although the reader inside can only be moved, and
  // it keeps the reader alive between the two stages.
  auto held = std::make_shared<internal::HeldReader<mailbox::BackupReader>>(std::move(reader));  // closes it on a failure below

  std::string name;
  if (!folder_id.empty() || !message_ids.empty()) {
    // The user's display name appears only in the folder and message names, so the attachments
    // form skips this lookup.
    auto user = (*task)->DB().GetUser(user_id);
    if (!user) return pellix::Fail(pellix::Wrap(user.error(), "get user from task db"));
    if (!folder_id.empty()) {
      auto folder = held->reader->GetFolderVersion(ctx, folder_id, version);
      if (!folder) return pellix::Fail(pellix::Wrap(folder.error(), "get folder version"));
      // For example "Alice-full Inbox-20240304_100000".
      name = fmt::format("{}-full {}-{}", user->display_name, folder->DisplayName, NameTime());
    } else {
      // The folder of the first message stands for the whole selection; the other messages are not
      // looked up. Three messages from Inbox give "Alice-Inbox-3mails-20240304_100000".
      auto folder = held->reader->GetMessageFolderVersion(ctx, message_ids.front(), version);
      if (!folder) return pellix::Fail(pellix::Wrap(folder.error(), "get folder version"));
      name = fmt::format("{}-{}-{}mails-{}", user->display_name, folder->DisplayName, message_ids.size(), NameTime());
    }
  } else if (!attachment_message_id.empty()) {
    auto meta = held->reader->GetMessageMetadata(ctx, attachment_message_id, version);
    if (!meta) return pellix::Fail(pellix::Wrap(meta.error(), "get message metadata"));
    // Uses the message's own download name and, unlike the other two forms, no time.
    name = fmt::format("{}-Attachments", meta->DownloadFileName);
  } else {
    // With nothing selected the caller learns of it here, before an archive is created; the
    // factory repeats the check for itself.
    return pellix::Fail(kErrNoArchiveOption);
  }

  // Captures copies of the ids, because the views and the vector reference belong to the caller
  // and may be gone by the time the factory runs.
  ArchiverFactory gen = [held, version, message_ids, attachment = std::string(attachment_message_id),
                         folder = std::string(folder_id)](
                            int fd, ArchiveProgressCalculator& calc) -> pellix::Result<std::unique_ptr<Archiver>> {
    // The factory works once: building an archiver moves the reader out of the holder, and a
    // second call finds it null and gets this error.
    if (!held->reader) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "archiver built already"));
    if (message_ids.empty() && folder.empty() && attachment.empty()) return pellix::Fail(kErrNoArchiveOption);
    // Opened before the reader is moved, so if this fails the reader is still in the holder, which
    // closes it.
    PX_ASSIGN_OR_RETURN(auto zip, mailbox::OpenArchiveZip(fd));
    if (!message_ids.empty()) {
      // The archiver takes over the reader and the zip, but gets the progress calculator only as a
      // plain pointer, so the calculator must outlive it.
      return std::unique_ptr<Archiver>(std::make_unique<MailArchiver<mailbox::MailsArchiver>>(
          std::make_unique<mailbox::MailsArchiver>(std::move(held->reader), message_ids, version, std::move(zip), &calc)));
    }
    if (!folder.empty()) {
      // Takes the zip right after the reader, whereas MailsArchiver takes it after the version.
      return std::unique_ptr<Archiver>(std::make_unique<MailArchiver<mailbox::MailboxArchiver>>(
          std::make_unique<mailbox::MailboxArchiver>(std::move(held->reader), std::move(zip), folder, version, &calc)));
    }
    // The case that remains: the check above has ruled out all three being empty, so attachment is
    // set here.
    return std::unique_ptr<Archiver>(std::make_unique<MailArchiver<mailbox::AttachmentArchiver>>(
        std::make_unique<mailbox::AttachmentArchiver>(std::move(held->reader), std::move(zip), attachment, version, &calc)));
  };
  return MailboxArchiveGenerator{std::move(gen), std::move(name)};
}

// Answers from the task's database alone and opens no mailbox reader, so it also works for a user
// who has no mailbox backup yet. Such a user simply gets an empty version list.
pellix::Result<BrowseInfo> Browser::GetMailboxInfo(const pellix::Context&, std::string_view task_id, std::string_view user_id) {
  auto task = o_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get active task"));
  auto user = (*task)->DB().GetUser(user_id);
  if (!user) return pellix::Fail(pellix::Wrap(user.error(), "get user from task db"));
  auto snaps = (*task)->DB().ListSnapshots(EntityType::kUser, user_id, M365Service::kMailbox);
  if (!snaps) return pellix::Fail(pellix::Wrap(snaps.error(), "list snapshots"));
  BrowseInfo info{.id = user->user_id,
                  .display_name = user->display_name,
                  .email = user->user_principal_name,
                  .versions = {},
                  .deleted = user->deleted};
  // Keeps the order in which ListSnapshots returns the snapshots; nothing is sorted here.
  for (const auto& s : *snaps) info.versions.push_back({s.version, s.created_at});
  return info;
}

}  // namespace tavix::m365backup::browse

// The read side of one user's mailbox backup: for a backup version chosen by the caller,
// the folder tree, the messages of a folder with their summaries, a message's stored MIME
// text, its decoded text and HTML bodies (inline images embedded as data URIs) and its
// attachments as decoding streams. Bodies, images and attachments are read through the
// byte ranges recorded by the message parser, so serving one part reads only that part.
// The reader keeps no mutable state: one reader may serve several tasks at once.
//
//   PX_ASSIGN_OR_RETURN(auto reader, mailbox::OpenBackupReader(db_path, bucket));
//   PX_ASSIGN_OR_RETURN(auto content, reader->GetMessageContent(ctx, id, version));
//   PX_ASSIGN_OR_RETURN(auto html, reader->GetMessageHTMLBody(ctx, id, version, content));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/mailbox/database.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/reader.h"

namespace tavix::protect::m365backup::mailbox {

struct EmailAddress {
  std::string Name;
  std::string Address;
  bool operator==(const EmailAddress&) const = default;
};

struct Recipient {
  mailbox::EmailAddress EmailAddress;
  bool operator==(const Recipient&) const = default;
};

// A message summary: the version row joined with the stored Graph JSON.
struct Message {
  std::string ID;
  std::string Subject;
  std::string DownloadFileName;
  std::string ParentFolderID;
  std::string ChangeKey;
  bool HasAttachments = false;
  bool IsRead = false;
  std::uint64_t Version = 0;
  msgraph::Time ReceivedDateTime{};
  std::optional<Recipient> From;
  std::vector<Recipient> ToRecipients;
  std::vector<Recipient> CcRecipients;
  std::vector<Recipient> BccRecipients;
};

struct MessageBody {
  std::string ContentType;
  std::string Charset;
  std::string TransferEncoding;
  std::int64_t EncodedBodyOffset = 0;
  std::int64_t EncodedBodyLength = 0;
};

struct MessageAttachment {
  std::string ID;
  std::string Filename;
  std::string ContentType;
  std::int64_t Size = 0;
  bool HasThumbnail = false;
  bool HasPreview = false;
  bool HasStreaming = false;
  std::int64_t EncodedBodyOffset = 0;
  std::int64_t EncodedBodyLength = 0;
  std::string TransferEncoding;
};

struct MessageContent {
  std::string Subject;
  std::string From;
  std::string To;
  std::string Date;
  MessageBody HTMLBody;
  MessageBody TextBody;
  std::vector<MessageAttachment> InlineImages;
  std::map<std::string, MessageAttachment> Attachments;
  bool IsEncrypted = false;
};

// A readable stream that the caller closes (Read gives 0 at the end).
using ReadCloser = mime::ReadCloser;

// One path segment made from an untrusted name: the characters that file systems refuse
// replaced, blanks trimmed, "untitled" for an empty, "." or ".." result.
[[nodiscard]] std::string sanitizePathSegment(std::string_view s);
// The segment of the subject cut to 200 code points, plus ".eml".
[[nodiscard]] std::string sanitizeSubjectToFilename(std::string_view subject);
// The extension of a name: from its last "." to the end when no "/" follows it, else "".
[[nodiscard]] std::string_view FileExtension(std::string_view name);

class BackupReader {
 public:
  BackupReader(std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket, pellix::logger::LoggerPtr logger);
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  // Closes the database handle (a reader without one closes nothing).
  [[nodiscard]] pellix::Status Close();

  [[nodiscard]] pellix::Result<BackupState> GetBackupState() const;
  [[nodiscard]] pellix::Result<MessageVersion> GetMessageVersion(const pellix::Context& ctx, std::string_view message_id,
                                                                 std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::vector<MessageVersion>> ListMessageVersions(const pellix::Context& ctx,
                                                                                std::string_view folder_id,
                                                                                std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::vector<MessageVersion>> ListMessageVersionsByFolders(
      const pellix::Context& ctx, const std::vector<std::string>& folder_ids, std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> ListFolderVersionsByParents(const pellix::Context& ctx,
                                                                                       const std::vector<std::string>& parent_ids,
                                                                                       std::uint64_t version) const;

  // Every visible folder, level by level from the top.
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> ListAllFolders(const pellix::Context& ctx,
                                                                          std::uint64_t version) const;
  // The ids without repeats, then their visible descendants level by level, each once.
  [[nodiscard]] pellix::Result<std::vector<std::string>> ListFolderIDsWithDescendants(const pellix::Context& ctx,
                                                                                      const std::vector<std::string>& folder_ids,
                                                                                      std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::int64_t> CountTotalMessages(const pellix::Context& ctx,
                                                                const std::vector<std::string>& folder_ids,
                                                                std::uint64_t version) const;
  // The folder's ancestry, top-most first and the folder itself last.
  [[nodiscard]] pellix::Result<std::vector<FolderVersion>> GetFolderPath(const pellix::Context& ctx, std::string_view folder_id,
                                                                         std::uint64_t version) const;
  [[nodiscard]] pellix::Result<FolderVersion> GetFolderVersion(const pellix::Context& ctx, std::string_view folder_id,
                                                               std::uint64_t version) const;
  [[nodiscard]] pellix::Result<FolderVersion> GetMessageFolderVersion(const pellix::Context& ctx, std::string_view message_id,
                                                                      std::uint64_t version) const;

  [[nodiscard]] pellix::Result<std::vector<Message>> ListMessages(const pellix::Context& ctx, std::string_view folder_id,
                                                                  std::uint64_t version,
                                                                  const std::optional<MessageFilter>& filter) const;
  // The same messages handed to `visit` one at a time as the database is read: the walk
  // holds one message, whatever the folder's size. A failure of `visit` ends it.
  using MessageVisitor = std::function<pellix::Status(Message&& message)>;
  [[nodiscard]] pellix::Status ForEachMessage(const pellix::Context& ctx, std::string_view folder_id,
                                              std::uint64_t version, const std::optional<MessageFilter>& filter,
                                              const MessageVisitor& visit) const;
  [[nodiscard]] pellix::Result<Message> GetMessageMetadata(const pellix::Context& ctx, std::string_view message_id,
                                                           std::uint64_t version) const;
  // The stored MIME text; the caller closes the stream.
  [[nodiscard]] pellix::Result<std::unique_ptr<repository::v2::ObjectReadSeeker>> GetMessageRawContent(
      const pellix::Context& ctx, std::string_view message_id, std::uint64_t version) const;
  [[nodiscard]] pellix::Result<MessageContent> GetMessageContent(const pellix::Context& ctx, std::string_view message_id,
                                                                 std::uint64_t version) const;
  [[nodiscard]] pellix::Result<std::string> GetMessageHTMLBody(const pellix::Context& ctx, std::string_view message_id,
                                                               std::uint64_t version, const MessageContent& content) const;
  [[nodiscard]] pellix::Result<std::string> GetMessageTextBody(const pellix::Context& ctx, std::string_view message_id,
                                                               std::uint64_t version, const MessageContent& content) const;
  // The attachment's decoded bytes, read from its recorded range only; the caller closes it.
  [[nodiscard]] pellix::Result<std::unique_ptr<ReadCloser>> GetAttachmentContent(const pellix::Context& ctx,
                                                                                 std::string_view message_id,
                                                                                 std::uint64_t version,
                                                                                 const MessageAttachment& attachment) const;

 private:
  [[nodiscard]] pellix::Result<Message> buildMessage(const pellix::Context& ctx, const MessageVersion& row) const;
  [[nodiscard]] pellix::Result<std::string> decodeBodyPart(const pellix::Context& ctx, std::string_view message_id,
                                                           std::uint64_t version, const MessageBody& body) const;
  [[nodiscard]] pellix::Result<std::string> convertInlineImagesToDataURIs(const pellix::Context& ctx, std::string_view message_id,
                                                                          std::uint64_t version, std::string html,
                                                                          const std::vector<MessageAttachment>& images) const;

  std::unique_ptr<mailboxDB> db_;
  repository::v2::Bucket bucket_;
  pellix::logger::LoggerPtr logger_;
};

// Opens the database with its migrations: "open database: %w".
[[nodiscard]] pellix::Result<std::unique_ptr<BackupReader>> OpenBackupReader(const std::filesystem::path& db_path,
                                                                             repository::v2::Bucket bucket,
                                                                             pellix::logger::LoggerPtr logger = nullptr);

}  // namespace tavix::protect::m365backup::mailbox

// Zip archives of a mailbox backup version: chosen messages at the top of the zip, a
// folder with all its subfolders as directories, or the attachments of one message.
// Messages are written as their stored MIME text (one ".eml" entry each), attachments
// decoded; every file entry is deflated and streamed from the repository. Folder names,
// subjects and attachment names come from the mailbox and are untrusted: each becomes
// one bounded, cleaned path segment before it is joined into an entry name.
//
//   PX_ASSIGN_OR_RETURN(auto zip, mailbox::OpenArchiveZip(fd));
//   MailsArchiver a(std::move(reader), ids, version, std::move(zip), &calc);
//   PX_TRY(a.Prepare(ctx));
//   PX_TRY(a.Write(ctx));
//   (void)a.Close();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/zipstream.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/mailbox/reader.h"

namespace tavix::protect::m365backup::mailbox {

// Progress of an archive job (the caller's calculator).
class archiveProgressCalculator {
 public:
  virtual ~archiveProgressCalculator() = default;
  virtual void CompletePrepareStage() = 0;
  virtual void UpdateArchiveProgress(std::int64_t done, std::int64_t total) = 0;
  virtual void UpdatePrepareProgress(std::int64_t total) = 0;
};

// The zip writer the archivers expect over the caller's open file: file entries deflated.
[[nodiscard]] pellix::Result<std::unique_ptr<archive::ZipStreamWriter>> OpenArchiveZip(int fd);

// The name itself the first time; then "base (n).ext" with n the times it was asked for.
[[nodiscard]] std::string generateUniqueZipPath(const std::string& path, std::map<std::string, int>& used);

// Selected messages, each at the root of the zip.
class MailsArchiver {
 public:
  MailsArchiver(std::unique_ptr<BackupReader> reader, std::vector<std::string> message_ids, std::uint64_t version,
                std::unique_ptr<archive::ZipStreamWriter> writer, archiveProgressCalculator* calc);
  [[nodiscard]] pellix::Status Prepare(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx);
  // Closes the reader and then the zip writer; always succeeds.
  pellix::Status Close();

 private:
  std::unique_ptr<BackupReader> reader_;
  std::vector<std::string> messageIDs_;
  std::uint64_t version_;
  std::unique_ptr<archive::ZipStreamWriter> writer_;
  archiveProgressCalculator* calc_;
  std::int64_t totalMessages_;
  std::map<std::string, int> usedPaths_;
};

struct mailboxArchiveItem {
  std::string messageID;
  std::string dir;  // "" for the chosen folder itself
};

// A folder and everything below it; the chosen folder's messages lie at the root.
class MailboxArchiver {
 public:
  MailboxArchiver(std::unique_ptr<BackupReader> reader, std::unique_ptr<archive::ZipStreamWriter> writer, std::string folder_id,
                  std::uint64_t version, archiveProgressCalculator* calc);
  [[nodiscard]] pellix::Status Prepare(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx);
  pellix::Status Close();

  const std::vector<std::string>& dirs() const { return dirs_; }

 private:
  [[nodiscard]] pellix::Status buildTree(const pellix::Context& ctx, std::vector<std::string>& ids,
                                         std::map<std::string, std::string>& dir_of);

  std::unique_ptr<BackupReader> reader_;
  std::unique_ptr<archive::ZipStreamWriter> writer_;
  std::string folderID_;
  std::uint64_t version_;
  archiveProgressCalculator* calc_;
  std::vector<mailboxArchiveItem> items_;
  std::vector<std::string> dirs_;
  std::map<std::string, int> usedPaths_;
};

// The attachments of one message (inline images not included), decoded.
class AttachmentArchiver {
 public:
  AttachmentArchiver(std::unique_ptr<BackupReader> reader, std::unique_ptr<archive::ZipStreamWriter> writer,
                     std::string message_id, std::uint64_t version, archiveProgressCalculator* calc);
  [[nodiscard]] pellix::Status Prepare(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx);
  pellix::Status Close();

 private:
  std::unique_ptr<BackupReader> reader_;
  std::unique_ptr<archive::ZipStreamWriter> writer_;
  std::string messageID_;
  std::uint64_t version_;
  archiveProgressCalculator* calc_;
  std::vector<MessageAttachment> attachments_;
  std::map<std::string, int> usedPaths_;
};

}  // namespace tavix::protect::m365backup::mailbox

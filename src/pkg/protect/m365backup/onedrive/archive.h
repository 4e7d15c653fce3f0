// Zip archives of items of one drive backup version: each selected item at the top
// level, a folder followed at once by everything below it (depth first, in the reader's
// listing order), files with their stored content, every entry deflated. Item names come
// from Graph and are untrusted: each is reduced to one safe path segment before it is
// joined into an entry name, so no entry can leave the extraction folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/reader.h"

namespace tavix::archive {
class ZipStreamWriter;
}  // namespace tavix::archive

namespace tavix::protect::m365backup::onedrive {

// Progress of an archive job (the caller's calculator).
class ArchiveProgressCalculator {
 public:
  virtual ~ArchiveProgressCalculator() = default;
  virtual void CompletePrepareStage() = 0;
  virtual void UpdateArchiveProgress(std::int64_t done, std::int64_t total) = 0;
  virtual void UpdatePrepareProgress(std::int64_t counted) = 0;
};

// Writes entries into an open zip writer.
class ArchiveWriter {
 public:
  using Progress = std::function<void(std::int64_t entries, std::int64_t bytes)>;
  ArchiveWriter(archive::ZipStreamWriter* zip, const BackupReader* reader, std::uint64_t version, pellix::Context ctx,
                Progress progress)
      : zip_(zip), reader_(reader), version_(version), ctx_(std::move(ctx)), progress_(std::move(progress)) {}

  // The item and everything below it, under base_path ("" for the top level).
  [[nodiscard]] pellix::Status AddItem(std::string_view item_id, std::string_view base_path);

  std::int64_t entries() const { return entries_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  [[nodiscard]] pellix::Status AddFolder(const std::string& item_id, const std::string& name);
  [[nodiscard]] pellix::Status AddFile(const std::string& item_id, const std::string& name);
  [[nodiscard]] pellix::Status AddChild(const ItemDetail& child, const std::string& name);
  void Report();

  archive::ZipStreamWriter* zip_;
  const BackupReader* reader_;
  std::uint64_t version_;
  pellix::Context ctx_;
  Progress progress_;
  std::int64_t entries_ = 0;
  std::int64_t bytes_ = 0;
};

class Archiver {
 public:
  // fd: the archive file, created and closed by the caller.
  Archiver(std::unique_ptr<BackupReader> reader, std::vector<std::string> item_ids, std::uint64_t version, int fd,
           pellix::logger::LoggerPtr logger, ArchiveProgressCalculator* calc);

  // Counts the entries to come; never fails.
  void Prepare(const pellix::Context& ctx);
  // Writes the archive; stops at the first item that cannot be read or written.
  [[nodiscard]] pellix::Status Write(const pellix::Context& ctx);
  // Closes the reader's catalogue; always succeeds.
  pellix::Status Close();

  std::int64_t total_items() const { return total_items_; }

 private:
  std::unique_ptr<BackupReader> reader_;
  std::vector<std::string> item_ids_;
  std::uint64_t version_;
  int fd_;
  pellix::logger::LoggerPtr logger_;
  ArchiveProgressCalculator* calc_;
  std::int64_t total_items_ = 0;
};

}  // namespace tavix::protect::m365backup::onedrive

// The two leaf steps of a restoration that put content on disk: RestoreFile downloads
// one file's content object and installs it at its destination (written to a hidden
// temporary file in the destination's folder, flushed, then renamed into place), and
// RestoreSymlink recreates one symbolic link. Both honour the conflict policy ("skip"
// keeps whatever exists at the destination) and put back the stored owner, permissions
// and times; a metadata failure is a warning of the restoration, never a failure.
//
// Everything below the landing directory is reached by descriptor: the parent folders
// are created by a handle-relative walk and the destination's folder is then opened
// beneath the landing directory without following any link, so a link planted in the
// target tree can neither redirect the file nor let a later write escape. A file whose
// download breaks off, is cancelled, or whose bytes do not match the content hash
// leaves no file under its name and no temporary file behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/model/basic.h"
#include "internal/xqsbackup/layout.h"
#include "pkg/xqs/xqs.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::xqsbackup {

// The hidden temporary name's prefix; 24 lower-case hex digits follow.
inline constexpr std::string_view kRestoreTempPrefix = ".xqsbackup-restore-";
inline constexpr std::string_view kFileMetaWarning =
    "File restored successfully, but some of its original attributes (permissions, owner, timestamps, or "
    "extended attributes) could not be applied.";
inline constexpr std::string_view kSymlinkMetaWarning =
    "Symlink restored successfully, but its original owner or timestamp could not be applied.";

// The progress credit of one file: Write credits bytes as they arrive, Reset takes back
// everything credited before a download starts over.
class FileCredit {
 public:
  virtual ~FileCredit() = default;
  virtual void Write(std::int64_t n) = 0;
  virtual void Reset() = 0;
};

// Records an item restored with missing metadata: (destination, reason text, cause, drive).
using RecordWarningFn =
    std::function<void(const std::string& path, std::string_view reason, const pellix::Error& err, const Uuid& drive_id)>;

// What the restoration worker shares with every body restore.
struct BodyRestorer {
  xqs::CloudStorage* store = nullptr;   // the content objects
  Uuid task_id{};                  // names the content objects
  bool skip_existing = false;      // conflict policy "skip"
  RecordWarningFn record_warning;  // may be empty
  // Opens the landing directory; empty opens it by its path. The restore worker reaches
  // a restore folder from the trusted drive root by descriptor, so a folder swapped for a
  // link after it was made is never written through.
  std::function<pellix::Result<pellix::fileio::UniqueFd>(const std::string& landing)> open_landing;
};

// Downloads the content of `stored` (a regular file node) and installs it at
// `destination`, which must lie below `landing`; `meta` gives the mode, owner, group,
// times and extended attributes applied afterwards. Returns true when the file was
// written, false without error when the conflict policy skipped it. Errors:
// "decode content sha: %w", the blob key's error, "mkdir parent: %w",
// "download <key>: %w" (wrapping the store's error, the installation's step or
// kErrBlobIntegrity when the bytes are not the content). `credit` may be null. `in_drive_path` is for messages only.
[[nodiscard]] pellix::Result<bool> RestoreFile(const pellix::Context& ctx, const BodyRestorer& env,
                                               const std::string& landing, const std::string& destination,
                                               const TreeNode& meta, FileCredit* credit, const Uuid& drive_id,
                                               std::string_view in_drive_path, const TreeNode& stored);

// Recreates the link `stored.target` (unchanged) at `destination` below `landing`, then
// applies owner and modification time of `meta` to the link itself. Success covers a
// link skipped by the conflict policy. Errors: "mkdir parent: %w", "symlink: %w",
// "remove existing symlink: %w".
[[nodiscard]] pellix::Status RestoreSymlink(const BodyRestorer& env, const std::string& landing,
                                            const std::string& destination, const TreeNode& meta,
                                            const Uuid& drive_id, const TreeNode& stored);

// Fills the open temporary file (write-only descriptor, positioned at 0).
using DownloadStep = std::function<pellix::Status(int fd)>;

// The installation on its own: opens the destination's folder beneath `landing` (no
// link anywhere below the landing directory), creates the 0600 temporary file there,
// runs `step`, flushes, renames into place and flushes the folder. Any failure before
// the rename removes the temporary file. Errors: "open parent: %w",
// "rand tempname: %w", "openat tempfile: %w", the step's error unchanged,
// "sync tempfile: %w", "close tempfile: %w", "renameat: %w", "fsync parent: %w" (the
// file is then already in place).
[[nodiscard]] pellix::Status StreamCloudBlobToTarget(const std::string& landing, const std::string& destination,
                                                     const DownloadStep& step);

}  // namespace tavix::xqsbackup

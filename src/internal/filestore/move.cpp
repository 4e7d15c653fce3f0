#include "internal/filestore/move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/encryption/system/ecryptfs_path.h"
#include "internal/utils/lookups.h"
#include "pellix/process/process.h"

namespace tavix::filestore {
namespace {

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string MoveOptions::DefaultUnencryptedPath(std::string_view path) {
  return encryption::system::ecryptfs::CrossDeviceFallbackPathFn(path);
}

namespace {

// Whether a rename failure goes on to the tool: for an upload, whatever the reason (a
// failure the tool cannot get past comes back as its own); for a thumbnail only the
// failures it is known to get past.
enum class Fallback { kAny, kKnown };

pellix::Status MoveWith(const pellix::Context& ctx, const std::string& given_source,
                        const std::string& given_destination, const MoveOptions& options, Fallback fallback) {
  std::string source = given_source;
  std::string destination = given_destination;
  int err = RenameNoReplace(source, destination);
  if (err == 0) return pellix::Ok();
  if (err == EXDEV && options.unencrypted_path) {
    // Both under the drive's unencrypted view: one file system, one rename.
    std::string plain_source = options.unencrypted_path(source);
    std::string plain_destination = options.unencrypted_path(destination);
    if (plain_source != source || plain_destination != destination) {
      const int plain_err = RenameNoReplace(plain_source, plain_destination);
      if (plain_err == 0) return pellix::Ok();
      // Without the source there (no such view: the drive is not encrypted), the given
      // paths go on to the tool; otherwise the view's paths do.
      if (plain_err != ENOENT) {
        err = plain_err;
        source = std::move(plain_source);
        destination = std::move(plain_destination);
      }
    }
  }
  const std::string what = fmt::format("rename {} {}: {}", source, destination, std::strerror(err));
  if (err == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, what));
  if (err == EEXIST || err == ENOTEMPTY) return pellix::Fail(pellix::Error(kDestinationExists, what));
  // Different file systems, a quota refusing the daemon, or a file system without
  // no-replace renames: the tool copies and removes, never clobbering. An upload's move
  // goes to the tool for any other refusal too.
  if (fallback == Fallback::kKnown && err != EXDEV && err != EDQUOT && err != EINVAL) {
    return pellix::Fail(pellix::Error(what));
  }

  pellix::process::Command cmd{.name = "mv", .args = {"-T", "-n", "--", source, destination},
                               .search_dirs = options.tool_dirs};
  if (err == EDQUOT) utils::SetBypassQuotaCheck(cmd);
  auto run = pellix::process::Run(ctx, cmd, pellix::process::Streams::kCombined);
  if (!run) return pellix::Fail(pellix::Wrap(std::move(run).error(), "move err"));
  if (!run->status.Success()) return pellix::Failf("move err: {}, out: {}", run->status.String(), run->out);
  // The no-clobber form succeeds while leaving the source when the destination is taken.
  if (Exists(source)) {
    return pellix::Fail(pellix::Error(kDestinationExists, fmt::format("move {} {}: destination exists", source, destination)));
  }
  return pellix::Ok();
}

}  // namespace

pellix::Status Move(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                    const MoveOptions& options) {
  return MoveWith(ctx, source, destination, options, Fallback::kAny);
}

pellix::Status MoveThumbnail(const pellix::Context& ctx, const std::string& source, const std::string& destination,
                             const MoveOptions& options) {
  // The thumbnail tree is the daemon's own: no drive view to go through.
  MoveOptions direct = options;
  direct.unencrypted_path = nullptr;
  return MoveWith(ctx, source, destination, direct, Fallback::kKnown);
}

pellix::Status MoveThumbnailWithCreateDir(const pellix::Context& ctx, const std::string& source,
                                          const std::string& destination, const MoveOptions& options) {
  const auto slash = destination.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = destination.substr(0, slash);
    for (std::size_t at = parent.find('/', 1);; at = parent.find('/', at + 1)) {
      const std::string part = parent.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return pellix::Fail(pellix::Errorf("mkdir {}: {}", part, std::strerror(errno)));
      }
      if (at == std::string::npos) break;
    }
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return pellix::Fail(pellix::Errorf("mkdir {}: not a folder", parent));
    }
  }
  return MoveThumbnail(ctx, source, destination, options);
}

}  // namespace tavix::filestore

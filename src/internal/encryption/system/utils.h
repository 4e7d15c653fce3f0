// Utilities both drive encryptors share: the drive folder scan with sizes per top-level
// entry, the copy of a folder's owner and NT ACL attribute, the listings of a pool's
// drive folders, and names carrying a time stamp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::encryption::system {

struct ScanResult {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> sizes;  // key -> bytes
};
// Walks `root` in name order without following links; folders `skip` says yes to (by
// path relative to root, "." for root) are left out; every other entry adds its own size
// to the total and to key(relative path). The first failure ends the walk.
[[nodiscard]] pellix::Result<ScanResult> ScanDir(const std::string& root,
                                                 const std::function<bool(std::string_view rel_dir)>& skip,
                                                 const std::function<std::string(std::string_view rel_path)>& key);
// The first two parts of a relative path ("" for fewer): ".data/Photos".
[[nodiscard]] std::string ParseEntry(std::string_view rel_path);

// Gives `target` the owner user of `source` and its "security.NTACL" attribute, if any.
[[nodiscard]] pellix::Status CopyDirMeta(const std::string& source, const std::string& target);
// Writes an extended attribute through the privileged tool ("sudo /usr/bin/setfattr"),
// the value given to it in Base64.
[[nodiscard]] pellix::Status SetXattrPrivileged(const std::string& path, const std::string& name,
                                                const std::string& value);

// Drive folders of one folder, a pool (personal, shared, then removed personal drives),
// or every pool; full paths in name order.
[[nodiscard]] pellix::Result<std::vector<std::string>> GetDrivePaths(const std::string& dir);
[[nodiscard]] pellix::Result<std::vector<std::string>> GetRemovedPersonalDrives(const std::string& pool_id);
[[nodiscard]] pellix::Result<std::vector<std::string>> GetStoragePoolDrivePaths(const std::string& pool_id);
[[nodiscard]] pellix::Result<std::vector<std::string>> GetAllStoragePoolDrivePaths();

// The drive's folders in the pool-wide thumbnail and streaming caches:
// <service dir>/.thumbnails/<path inside the service dir> and the same with ".streaming".
[[nodiscard]] pellix::Result<std::string> FullPathToThumbDrivePath(const std::string& full_path);
[[nodiscard]] pellix::Result<std::string> FullPathToStreamingDrivePath(const std::string& full_path);

// Runs a privileged command (argv, no shell): its combined output and the failure, if any.
struct CommandOutcome {
  std::string output;
  std::optional<pellix::Error> err;
};
using CommandRunner = std::function<CommandOutcome(const pellix::Context& ctx, const std::vector<std::string>& argv)>;
// The real runner: argv[0] is looked up in /usr/bin and /bin.
[[nodiscard]] CommandOutcome RunPrivileged(const pellix::Context& ctx, const std::vector<std::string>& argv);

// The failure of a system call on `what` ("stat /a/b"): "<what>: <system text>";
// a missing entry is pellix::kNotFound.
[[nodiscard]] pellix::Error SysError(std::string_view what, int err);

// Makes the folder and its missing parents, parents first, each with exactly `mode`
// (whatever the umask); folders that exist are left as they are. The part of the path
// that exists is taken as given, links included (it is the caller's own); the missing
// folders are made one inside the other by descriptor, so a link planted where one is
// being made is refused, never followed. Fails with "mkdir <path>: <reason>", naming the
// first part of the path that could not be made or is not a folder.
[[nodiscard]] pellix::Status MakeDirs(const std::string& path, mode_t mode);

// The names in a folder (without "." and ".."), in byte order. Failures are SysError's
// ("open <dir>: ...", "read <dir>: ..."): a missing folder is pellix::kNotFound.
[[nodiscard]] pellix::Result<std::vector<std::string>> ListNames(const std::string& dir);

// A signed 64-bit integer whose base follows its prefix: "0x"/"0X" hexadecimal, "0o"/"0O"
// or a bare leading "0" octal, "0b"/"0B" binary, otherwise decimal. With `underscores`
// an underscore may stand between digits and after a base prefix. Failures read
// "parse \"<text>\": invalid syntax" or "...: value out of range".
[[nodiscard]] pellix::Result<std::int64_t> ParsePrefixedInt(std::string_view text, bool underscores);

// <service dir>/<cache>/<path inside the service dir>; a path outside every service
// folder fails with "parse service path failed: <cause>".
[[nodiscard]] pellix::Result<std::string> CacheDrivePath(const std::string& full_path, std::string_view cache);

// "<word>-<unix seconds>", and the seconds back out of such a name.
[[nodiscard]] std::string GenSnapshotName(std::string_view word);
[[nodiscard]] pellix::Result<std::int64_t> GetSnapshotTime(std::string_view name);

}  // namespace tavix::encryption::system

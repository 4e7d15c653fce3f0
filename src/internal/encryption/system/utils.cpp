#include "internal/encryption/system/utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "internal/xattr/xattr.h"
#include "pellix/context.h"
#include "pellix/path/path.h"
#include "pellix/process/process.h"
#include "pellix/strconv/base64.h"

namespace tavix::encryption::system {
namespace pp = pellix::path;

namespace {

constexpr std::string_view kNTACLName = "security.NTACL";

// The names in a folder (without "." and ".."), sorted.
pellix::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return pellix::Fail(SysError(fmt::format("open {}", dir), errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return pellix::Fail(SysError(fmt::format("read {}", dir), err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::ranges::sort(names);
  return names;
}

pellix::Status ScanInto(const std::string& abs, const std::string& rel, const std::function<bool(std::string_view)>& skip,
                        const std::function<std::string(std::string_view)>& key, ScanResult& out) {
  if (skip && skip(rel)) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto names, ListNames(abs));
  for (const auto& name : names) {
    const std::string child_abs = abs + "/" + name;
    const std::string child_rel = rel == "." ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(child_abs.c_str(), &st) != 0) return pellix::Fail(SysError(fmt::format("lstat {}", child_abs), errno));
    if (S_ISDIR(st.st_mode)) {
      PX_TRY(ScanInto(child_abs, child_rel, skip, key, out));
      continue;
    }
    const auto size = static_cast<std::int64_t>(st.st_size);
    out.total += size;
    out.sizes[key ? key(child_rel) : child_rel] += size;
  }
  return pellix::Ok();
}

// A listing of a pool folder that may not exist yet: a pool on which no personal drive
// was made, or no user removed, has no such folder and so no drives in it.
pellix::Result<std::vector<std::string>> DrivePathsIfPresent(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  return GetDrivePaths(dir);
}

void Append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

pellix::Result<std::string> CacheDrivePath(const std::string& full_path, std::string_view cache) {
  auto parsed = tvpath::ParseServicePath(pp::Clean(full_path));
  if (!parsed) return pellix::Fail(std::move(parsed).error());
  return pp::Join({parsed->first.String(), cache, parsed->second});
}

}  // namespace

pellix::Error SysError(std::string_view what, int err) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, std::move(text));
  return pellix::Error(std::move(text));
}

pellix::Result<ScanResult> ScanDir(const std::string& root, const std::function<bool(std::string_view rel_dir)>& skip,
                                   const std::function<std::string(std::string_view rel_path)>& key) {
  ScanResult out;
  PX_TRY(ScanInto(root, ".", skip, key, out));
  return out;
}

std::string ParseEntry(std::string_view rel_path) {
  const auto first = rel_path.find('/');
  if (first == std::string_view::npos) return {};
  const auto second = rel_path.find('/', first + 1);
  return std::string(rel_path.substr(0, second));
}

pellix::Status SetXattrPrivileged(const std::string& path, const std::string& name, const std::string& value) {
  std::string encoded = pellix::strconv::EncodeBase64URL(value);
  std::ranges::replace(encoded, '-', '+');
  std::ranges::replace(encoded, '_', '/');
  pellix::process::Command cmd{
      .name = "sudo",
      .args = {"-n", "/usr/bin/setfattr", "-n", name, "-v", "0s" + encoded, path},
      .search_dirs = {"/usr/bin", "/bin"},
  };
  auto run = pellix::process::Run(pellix::Context::Background(), cmd, pellix::process::Streams::kCombined);
  if (!run) return pellix::Fail(pellix::Wrapf(run.error(), "setfattr {} on {}: ", name, path));
  if (!run->status.Success()) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(pellix::process::kExitFailure, run->status.String()), "setfattr {} on {}: {}",
                                      name, path, run->out));
  }
  return pellix::Ok();
}

pellix::Status CopyDirMeta(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return pellix::Fail(pellix::Wrapf(SysError("stat", errno), "copy dir meta: stat {}", source));
  }
  int rc = 0;
  do {
    rc = ::chown(target.c_str(), st.st_uid, static_cast<gid_t>(-1));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return pellix::Fail(pellix::Wrapf(SysError("chown", errno), "copy dir meta: chown {}", target));

  auto acl = xattr::Get(source, std::string(kNTACLName));
  if (!acl) {
    if (pellix::Is(acl.error(), pellix::kNotFound)) return pellix::Ok();
    return pellix::Fail(pellix::Wrapf(acl.error(), "copy dir meta: read {} of {}", kNTACLName, source));
  }
  if (auto st2 = SetXattrPrivileged(target, std::string(kNTACLName), *acl); !st2) {
    return pellix::Fail(pellix::Wrap(st2.error(), "copy dir meta"));
  }
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> GetDrivePaths(const std::string& dir) {
  auto names = ListNames(dir);
  if (!names) return pellix::Fail(pellix::Wrapf(names.error(), "failed to read dir {}", dir));
  if (names->empty()) return std::vector<std::string>{};
  const std::string cleaned = pp::Clean(dir);
  auto srv = tvpath::ParseServicePath(cleaned);
  if (!srv) return pellix::Failf("not a valid dir for querying drive paths");
  const std::string& share_dir = tvdc::helper::Get().share_dir;
  const bool top = srv->second.empty() || srv->second == "/" || (!share_dir.empty() && pp::Clean(share_dir) == cleaned);
  std::vector<std::string> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    if (top && (name == "homes" || name.front() == '.')) continue;
    out.push_back(pp::Join({dir, name}));
  }
  return out;
}

pellix::Result<std::vector<std::string>> GetRemovedPersonalDrives(const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto all, DrivePathsIfPresent(tvpath::GetServicePathUserTrashcanDir(pool_id)));
  std::vector<std::string> out;
  for (auto& path : all) {
    auto version = utils::RemovedPersonalDriveVersion(path);
    if (version && *version == 2) out.push_back(std::move(path));
  }
  return out;
}

pellix::Result<std::vector<std::string>> GetStoragePoolDrivePaths(const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto out, DrivePathsIfPresent(tvpath::GetServicePathHomeDir(pool_id)));
  PX_ASSIGN_OR_RETURN(auto shared, DrivePathsIfPresent(tvpath::GetServicePathSharedDriveDir(pool_id)));
  Append(out, std::move(shared));
  PX_ASSIGN_OR_RETURN(auto removed, GetRemovedPersonalDrives(pool_id));
  Append(out, std::move(removed));
  return out;
}

pellix::Result<std::vector<std::string>> GetAllStoragePoolDrivePaths() {
  auto srvs = tvpath::AllServicePaths();
  if (!srvs) return pellix::Fail(pellix::Wrap(srvs.error(), "get all service paths"));
  std::vector<std::string> out;
  for (const auto& srv : *srvs) {
    const std::string pool = srv.StoragePoolID();
    auto paths = GetStoragePoolDrivePaths(pool);
    if (!paths) return pellix::Fail(pellix::Wrapf(paths.error(), "get storage pool {} drive paths", pool));
    Append(out, std::move(*paths));
  }
  return out;
}

pellix::Result<std::string> FullPathToThumbDrivePath(const std::string& full_path) {
  auto out = CacheDrivePath(full_path, ".thumbnails");
  if (!out) return pellix::Failf("invalid path");
  return out;
}

pellix::Result<std::string> FullPathToStreamingDrivePath(const std::string& full_path) {
  auto out = CacheDrivePath(full_path, ".streaming");
  if (!out) return pellix::Failf("parse service path failed: {}", out.error());
  return out;
}

std::string GenSnapshotName(std::string_view word) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", word, now.count());
}

namespace {

// A signed integer whose base follows its prefix: "0x"/"0X" hexadecimal, "0o"/"0O" or a
// bare leading "0" octal, "0b"/"0B" binary, otherwise decimal.
std::optional<std::int64_t> ParsePrefixedInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  const std::string_view digits = text;
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

pellix::Result<std::int64_t> GetSnapshotTime(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    return pellix::Failf("invalid snapshot name: {}", name);
  }
  const std::string_view num = name.substr(dash + 1);
  auto value = ParsePrefixedInt(num);
  if (!value) {
    return pellix::Fail(pellix::Wrap(pellix::Errorf("parsing \"{}\": invalid syntax", num), "failed to parse snapshot time"));
  }
  return *value;
}

}  // namespace tavix::encryption::system

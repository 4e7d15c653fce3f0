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
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/process/process.h"
#include "pellix/strconv/base64.h"

namespace tavix::encryption::system {
namespace pp = pellix::path;

namespace {

constexpr std::string_view kNTACLName = "security.NTACL";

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

}  // namespace

CommandOutcome RunPrivileged(const pellix::Context& ctx, const std::vector<std::string>& argv) {
  pellix::process::Command cmd{.name = argv.front(), .args = {argv.begin() + 1, argv.end()}, .search_dirs = {"/usr/bin", "/bin"}};
  auto done = pellix::process::Run(ctx, cmd, pellix::process::Streams::kCombined);
  if (!done) return {"", done.error()};
  if (!done->status.Success()) return {done->out, pellix::Error(pellix::process::kExitFailure, done->status.String())};
  return {done->out, std::nullopt};
}

pellix::Error SysError(std::string_view what, int err) {
  std::string text = fmt::format("{}: {}", what, std::strerror(err));
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, std::move(text));
  return pellix::Error(std::move(text));
}

pellix::Status MakeDirs(const std::string& path, mode_t mode) {
  std::string want = path;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  // The deepest part of the path that exists; "" stands for the working folder.
  std::string base = want;
  for (;;) {
    struct stat st {};
    if (::stat(base.empty() ? "." : base.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pellix::Failf("mkdir {}: {}", base, std::strerror(ENOTDIR));
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return pellix::Failf("mkdir {}: {}", base, std::strerror(errno));
    const auto slash = base.rfind('/');
    if (slash == std::string::npos) {
      base.clear();
      break;
    }
    base.resize(slash == 0 ? 1 : slash);
  }
  if (base == want) return pellix::Ok();
  const std::string rel = base.empty() ? want : want.substr(base.size() + (base == "/" ? 0 : 1));
  auto root = pellix::fileio::OpenRoot(base.empty() ? "." : base);
  if (!root) return pellix::Fail(pellix::Wrapf(std::move(root).error(), "mkdir {}", base));
  auto made = pellix::fileio::MkdirAllBeneath(root->get(), rel, mode, {.shown_root = base});
  if (!made) return pellix::Fail(std::move(made).error());
  return pellix::Ok();
}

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

pellix::Result<std::string> CacheDrivePath(const std::string& full_path, std::string_view cache) {
  auto parsed = tvpath::ParseServicePath(pp::Clean(full_path));
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse service path failed"));
  return pp::Join({parsed->first.String(), cache, parsed->second});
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
  return CacheDrivePath(full_path, ".streaming");
}

std::string GenSnapshotName(std::string_view word) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", word, now.count());
}

pellix::Result<std::int64_t> ParsePrefixedInt(std::string_view s, bool underscores) {
  auto bad = [&] { return pellix::Failf("parse {:?}: invalid syntax", s); };
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return bad();
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      t.remove_prefix(2);
    } else {
      base = 8;
      t.remove_prefix(1);  // the leading 0 counts as a digit before any underscore
    }
    prefixed = true;
  }
  if (t.empty() && base != 8) return bad();
  unsigned __int128 value = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  bool last_digit = prefixed;  // an underscore may follow a prefix
  bool any_digit = base == 8 && prefixed;
  for (char c : t) {
    if (c == '_' && underscores) {
      if (!last_digit) return bad();
      last_digit = false;
      continue;
    }
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return bad();
    value = value * base + d;
    if (value > limit) return pellix::Failf("parse {:?}: value out of range", s);
    last_digit = true;
    any_digit = true;
  }
  if (!last_digit || !any_digit) return bad();
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

pellix::Result<std::int64_t> GetSnapshotTime(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    return pellix::Failf("invalid snapshot name: {}", name);
  }
  const std::string_view num = name.substr(dash + 1);
  auto value = ParsePrefixedInt(num, false);
  if (!value) {
    return pellix::Fail(pellix::Wrap(pellix::Errorf("parsing \"{}\": invalid syntax", num), "failed to parse snapshot time"));
  }
  return *value;
}

}  // namespace tavix::encryption::system

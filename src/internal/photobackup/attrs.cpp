// Photo backup's extended attributes and their values.
#include "internal/photobackup/attrs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/tvpath/drivepath.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/strconv/strconv.h"

namespace tavix::photobackup {

namespace {

// The entry itself beneath its drive, never a link's target.
pellix::Result<pellix::fileio::UniqueFd> OpenEntry(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto owned, OpenInDrive(path, O_PATH | O_NOFOLLOW));
  const int fd = owned.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) {
    return pellix::Fail(pellix::Error(pellix::fileio::kLinkRefused, fmt::format("{}: link refused", path)));
  }
  return owned;
}

pellix::Result<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return pellix::Fail(pellix::Error(fmt::format("strconv.ParseInt: parsing {}: value out of range", pellix::strconv::Quote(s))));
  }
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return pellix::Fail(pellix::Error(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", pellix::strconv::Quote(s))));
  }
  return v;
}

bool IsIndexHash(std::string_view h) {
  if (h.size() != 16) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

pellix::Result<pellix::fileio::UniqueFd> OpenInDrive(const std::string& path, int flags) {
  std::string root = "/";
  auto links = pellix::fileio::Links::kNone;
  if (auto file = tvpath::ParseDriveFilePath(path)) {
    const std::string drive = file->GetDrivePath()->String();
    if (path.size() > drive.size() && path.compare(0, drive.size(), drive) == 0 && path[drive.size()] == '/') {
      root = drive;
      links = pellix::fileio::Links::kInside;
    }
  }
  std::string_view rel(path);
  if (rel.substr(0, root.size()) != root) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("open {}: not an absolute path", path)));
  rel.remove_prefix(root.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  auto dir = pellix::fileio::OpenRoot(root);
  if (!dir) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("open {}: {}", path, dir.error().message())));
  auto fd = pellix::fileio::OpenBeneath(dir->get(), rel, flags, links);
  if (!fd) {
    if (pellix::Is(fd.error(), pellix::kNotFound) || pellix::Is(fd.error(), pellix::fileio::kNotDir)) {
      return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("open {}: {}", path, fd.error().message())));
    }
    return pellix::Fail(pellix::Wrapf(std::move(fd).error(), "open {}", path));
  }
  return std::move(*fd);
}

pellix::Result<std::string> GetAttr(const std::string& path, const char* name) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenEntry(path));
  return xattr::GetFd(fd.get(), name);
}

pellix::Status SetAttr(const std::string& path, const char* name, const std::string& value) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenEntry(path));
  return xattr::SetFd(fd.get(), name, value);
}

pellix::Status RemoveAttr(const std::string& path, const char* name) {
  PX_ASSIGN_OR_RETURN(auto fd, OpenEntry(path));
  return xattr::RemoveFd(fd.get(), name);
}

std::string FormatFileHashInfo(const FileHashInfo& info) {
  return fmt::format("{},{},{}", info.hash, info.mtime, info.size);
}

pellix::Result<FileHashInfo> ParseFileHashInfo(std::string_view value) {
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  for (;;) {
    auto comma = rest.find(',');
    parts.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto bad = [](std::string text) { return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::move(text))); };
  if (parts.size() != 3) return bad(fmt::format("invalid file hash value: {}", value));
  if (!IsIndexHash(parts[0])) return bad(fmt::format("invalid file hash value: invalid hash: {}", value));
  FileHashInfo info;
  info.hash = std::string(parts[0]);
  auto mtime = ParseInt(parts[1]);
  if (!mtime) return bad(fmt::format("invalid file hash value: parse mtime of {}: {}", value, mtime.error()));
  auto size = ParseInt(parts[2]);
  if (!size) return bad(fmt::format("invalid file hash value: parse size of {}: {}", value, size.error()));
  info.mtime = *mtime;
  info.size = *size;
  return info;
}

pellix::Result<std::string> WriteFileHashInfo(const std::string& path, const FileHashInfo& info) {
  std::string value = FormatFileHashInfo(info);
  if (auto st = SetAttr(path, kAttrFileInfo, value); !st) return pellix::Fail(pellix::Wrap(st.error(), "xattr set"));
  return value;
}

std::string FormatCreateTime(CreateTime t) {
  if (t == CreateTime{}) return "0";
  return brevane::util::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

pellix::Result<CreateTime> ParseCreateTime(std::string_view value) {
  if (auto t = brevane::util::ParseRFC3339(value)) return *t;
  auto n = ParseInt(value);
  if (!n) return pellix::Fail(pellix::Wrapf(n.error(), "parse create time {}", pellix::strconv::Quote(value)));
  if (*n == 0) return CreateTime{};
  return pellix::Fail(kLegacyCreateTime);
}

pellix::Result<CreateTime> ReadCreateTime(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto value, GetAttr(path, kAttrCreateTime));
  return ParseCreateTime(value);
}

pellix::Status WriteCreateTime(const std::string& path, CreateTime t) {
  if (auto st = SetAttr(path, kAttrCreateTime, FormatCreateTime(t)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "xattr set create time"));
  }
  return pellix::Ok();
}

std::vector<std::string> SplitDeviceIDs(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = value.find(',');
    out.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool ListsDevice(std::string_view value, std::string_view device_id) {
  for (const auto& id : SplitDeviceIDs(value)) {
    if (id == device_id) return true;
  }
  return false;
}

pellix::Status WriteMediaAssetXattrs(const std::string& path, const std::string& asset_id, const std::string& type,
                                     const std::string& role) {
  if (auto st = SetAttr(path, kAttrAssetID, asset_id); !st) return pellix::Fail(pellix::Wrap(st.error(), "xattr id"));
  if (auto st = SetAttr(path, kAttrAssetType, type); !st) return pellix::Fail(pellix::Wrap(st.error(), "xattr type"));
  if (auto st = SetAttr(path, kAttrAssetRole, role); !st) return pellix::Fail(pellix::Wrap(st.error(), "xattr role"));
  return pellix::Ok();
}

}  // namespace tavix::photobackup

#include "internal/thumbnail/shadow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::thumbnail {

namespace {
constexpr std::string_view kShadowDir = "/.thumbnails";
constexpr std::string_view kSnapshotRoot = ".snapshot/";
constexpr std::string_view kEncryptedMain = "/.unencrypted/.thumbnails/.main";
constexpr std::string_view kEncryptedSnapshots = "/.unencrypted/.thumbnails/.snapshot";

// The thumbnails of an encrypted drive live inside the drive, so that they are unreadable
// while it is locked; the drive encryptor puts a link in the drive's place in the tree:
//
//   S/.thumbnails/<drive>            -> S/<drive>/.unencrypted/.thumbnails/.main
//   S/.thumbnails/.snapshot/<drive>  -> S/<drive>/.unencrypted/.thumbnails/.snapshot
//
// For the link at `link_rel` (below the tree's root) whose target is `target`: the real
// place below S when the link is exactly such a one, else nothing.
std::optional<std::string> EncryptedDrivePlace(const std::string& service, const std::string& link_rel,
                                               const std::string& target) {
  const std::string link_path = service + std::string(kShadowDir) + "/" + link_rel;
  const std::string link_dir = link_path.substr(0, link_path.rfind('/'));
  const std::string real = pellix::path::Clean(target.starts_with('/') ? target : link_dir + "/" + target);
  if (!real.starts_with(service + "/")) return std::nullopt;
  const std::string below = real.substr(service.size() + 1);
  if (below == link_rel + std::string(kEncryptedMain)) return below;
  if (link_rel.starts_with(kSnapshotRoot) &&
      below == link_rel.substr(kSnapshotRoot.size()) + std::string(kEncryptedSnapshots)) {
    return below;
  }
  return std::nullopt;
}

// Where `rel` (below the tree's root) really is below S: the same path, or the real place
// of an encrypted drive's link on its way followed by the rest. Nothing when no such link
// is on the way.
std::optional<std::string> ThroughEncryptedDrive(int svc, const std::string& service, const std::string& rel) {
  std::string prefix;
  std::size_t at = 0;
  while (at < rel.size()) {
    const std::size_t slash = rel.find('/', at);
    const std::size_t end = slash == std::string::npos ? rel.size() : slash;
    prefix = rel.substr(0, end);
    struct stat st {};
    const std::string path = std::string(kShadowDir.substr(1)) + "/" + prefix;
    if (::fstatat(svc, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(4096);
      const ssize_t n = ::readlinkat(svc, path.c_str(), buf.data(), buf.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
      auto place = EncryptedDrivePlace(service, prefix, std::string(buf.data(), static_cast<std::size_t>(n)));
      if (!place) return std::nullopt;
      return end == rel.size() ? *place : *place + rel.substr(end);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

pellix::Result<Placed> Place(const std::string& path, bool create) {
  const auto at = path.find(std::string(kShadowDir) + "/");
  if (at == std::string::npos) return pellix::Fail(pellix::Error(fmt::format("{}: not in a thumbnail tree", path)));
  const std::string service = path.substr(0, at);
  const std::string rel = path.substr(at + kShadowDir.size() + 1);
  const auto slash = rel.rfind('/');
  Placed out;
  out.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (out.name.empty() || out.name == "." || out.name == "..") {
    return pellix::Fail(pellix::Error(fmt::format("{}: no file name", path)));
  }
  PX_ASSIGN_OR_RETURN(pellix::fileio::UniqueFd svc, pellix::fileio::OpenRoot(service.empty() ? "/" : service));
  const auto open = [&](const std::string& below) -> pellix::Result<pellix::fileio::UniqueFd> {
    if (create) return pellix::fileio::MkdirAllBeneath(svc.get(), below, 0700);
    return pellix::fileio::OpenDirBeneath(svc.get(), below, pellix::fileio::Links::kNone);
  };
  const std::string below = std::string(kShadowDir.substr(1)) + (dir.empty() ? "" : "/" + dir);
  auto opened = open(below);
  if (!opened && pellix::Is(opened.error(), pellix::fileio::kLinkRefused) && !dir.empty()) {
    // The one link followed is an encrypted drive's own, to its real place inside the
    // drive, itself reached without following any link.
    if (auto real = ThroughEncryptedDrive(svc.get(), service.empty() ? "" : service, dir)) opened = open(*real);
  }
  if (!opened) return pellix::Fail(std::move(opened).error());
  out.dir = std::move(*opened);
  return out;
}

bool Missing(const pellix::Error& e) {
  return pellix::Is(e, pellix::kNotFound) || pellix::KindOf(e) == pellix::Kind::kNotFound;
}

}  // namespace tavix::thumbnail

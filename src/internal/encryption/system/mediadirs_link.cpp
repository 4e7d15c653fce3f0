#include "internal/encryption/system/mediadirs_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::encryption::system {
namespace {

namespace pp = pellix::path;

pellix::Error Sys(std::string_view what, const std::string& path, int err) {
  return pellix::Errorf("{} {}: {}", what, path, std::strerror(err));
}


// The folder holding the drive's snapshots; a removed personal drive's own, not that of
// the trash folder every removed drive shares.
std::string SnapshotRoot(const ZfsEncryptionPath& p) {
  if (p.IsTrashcanDrive() || !p.DrivePath()) return pp::Join({p.ServicePath(), ".snapshot", p.FilePath()});
  return p.DrivePath()->RootSnapshotPath();
}

struct LinkTexts {
  std::string_view target_dir;   // creating the target folder
  std::string_view link_parent;  // creating the link's parent folder
  std::string_view link;         // creating the link
  std::string_view check;        // reading what is at the link path
  std::string_view undo;         // removing the link ("... %s: %w")
};

// Makes the target folder (with its missing parents) inside the drive folder `drive`
// without following any link: the drive's user may have replaced what lies there with a
// link to somewhere else, which is refused. A drive that is not mounted (its mount point
// belongs to root) gets nothing: its folders wait in the dataset, and a folder made in
// the mount point would keep the dataset from being mounted there.
pellix::Status MakeTargetDir(const std::string& drive, const std::string& target) {
  const std::string prefix = drive + "/";
  if (!target.starts_with(prefix)) return pellix::Failf("{} does not lie in the drive {}", target, drive);
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(drive));
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return pellix::Fail(Sys("stat", drive, errno));
  if (st.st_uid == 0 && st.st_gid == 0) return pellix::Ok();
  auto made = pellix::fileio::MkdirAllBeneath(root.get(), target.substr(prefix.size()), 0700);
  if (!made) return pellix::Fail(std::move(made).error());
  return pellix::Ok();
}

pellix::Result<rollback::Fn> Symlink(const std::string& link, const std::string& target, const std::string& drive,
                                     const LinkTexts& t) {
  rollback::Fn undo = [link, undo_text = std::string(t.undo)]() -> pellix::Status {
    if (::unlink(link.c_str()) != 0) {
      return pellix::Fail(pellix::Wrapf(Sys("remove", link, errno), "{} {}", undo_text, link));
    }
    return pellix::Ok();
  };
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return undo;  // left by an earlier run or unlock: kept as it is
    return pellix::Failf("existing path {} is not a symlink", link);
  }
  if (errno != ENOENT) return pellix::Fail(pellix::Wrap(Sys("lstat", link, errno), std::string(t.check)));
  if (auto st2 = MakeTargetDir(drive, target); !st2) {
    return pellix::Fail(pellix::Wrap(std::move(st2).error(), std::string(t.target_dir)));
  }
  const auto slash = link.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeDirs(link.substr(0, slash), 0700); !st2) {
      return pellix::Fail(pellix::Wrap(std::move(st2).error(), std::string(t.link_parent)));
    }
  }
  int rc = 0;
  do {
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return pellix::Fail(pellix::Wrap(Sys("symlink", link, errno), std::string(t.link)));
  return undo;
}

}  // namespace

pellix::Result<std::string> ThumbDrivePath(const std::string& full_path) { return CacheDrivePath(full_path, ".thumbnails"); }

pellix::Result<std::string> StreamingDrivePath(const std::string& full_path) { return CacheDrivePath(full_path, ".streaming"); }

pellix::Result<rollback::Fn> SymlinkThumbnailMainDir(const ZfsEncryptionPath& p) {
  PX_ASSIGN_OR_RETURN(std::string link, ThumbDrivePath(p.DriveDataset()));
  return Symlink(link, p.UnencryptedThumbnailDir(), p.LiveDrivePath(),
                 {"create unencrypted thumbnail main dir", "create thumbnail main dir", "symlink thumbnail main dir",
                  "check existing thumbnail symlink", "remove thumbnail symlink"});
}

pellix::Result<rollback::Fn> SymlinkStreamingMainDir(const ZfsEncryptionPath& p) {
  PX_ASSIGN_OR_RETURN(std::string link, StreamingDrivePath(p.DriveDataset()));
  return Symlink(link, p.UnencryptedStreamingDir(), p.LiveDrivePath(),
                 {"create unencrypted streaming main dir", "create streaming main dir", "symlink streaming main dir",
                  "check existing streaming symlink", "remove streaming symlink"});
}

pellix::Result<rollback::Fn> SymlinkThumbnailSnpDir(const ZfsEncryptionPath& p) {
  PX_ASSIGN_OR_RETURN(std::string link, ThumbDrivePath(SnapshotRoot(p)));
  return Symlink(link, p.UnencryptedThumbnailSnapshotRootDir(), p.LiveDrivePath(),
                 {"create unencrypted thumbnail snapshot root dir", "create thumbnail snapshot root dir",
                  "symlink thumbnail snapshot root dir", "check existing thumbnail symlink", "remove thumbnail symlink"});
}

pellix::Result<rollback::Fn> SymlinkStreamingSnpDir(const ZfsEncryptionPath& p) {
  PX_ASSIGN_OR_RETURN(std::string link, StreamingDrivePath(SnapshotRoot(p)));
  return Symlink(link, p.UnencryptedStreamingSnapshotRootDir(), p.LiveDrivePath(),
                 {"create unencrypted streaming root dir", "create streaming snapshot root dir", "symlink streaming",
                  "check existing streaming symlink", "remove streaming symlink"});
}

}  // namespace tavix::encryption::system

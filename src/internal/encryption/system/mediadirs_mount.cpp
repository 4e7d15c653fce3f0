/*
 * Bind-mounts a drive's plain thumbnail and streaming folders onto the drive's cache paths, and
 * takes those mounts away again. The four public functions look up the plain folder and pass it to
 * one shared mount or unmount routine, with a constant that holds what differs between the two
 * caches. Each success returns the step that reverses it, for the caller to run if later work
 * fails. Those steps keep a reference to the client, which must outlive them.
 */
#include "internal/encryption/system/mediadirs_mount.h"

#include <fmt/format.h>

#include "internal/encryption/system/ecryptfs_fsops.h"
#include "internal/encryption/system/utils.h"
#include "pellix/process/process.h"
#include "pkg/osext/classify.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system::ecryptfs {
namespace {

// CAP_SYS_RESOURCE: lets the folder be made although the pool's quota is full.
constexpr int kCapSysResource = 24;
constexpr mode_t kMediaDirMode = 0700;

// What sets the two caches apart: how the cache path is found and how failures are worded. With
// path_failure_names_drive the text reads "thumb drive path: <cause>, <drive path>"; without it,
// "streaming drive path: <cause>".
struct Kind {
  pellix::Result<std::string> (*cache_path)(const std::string&);
  std::string_view create_plain;  // failure texts
  std::string_view create_cache;
  std::string_view path_failure;
  bool path_failure_names_drive;
};
constexpr Kind kThumb{FullPathToThumbDrivePath, "create unencrypted thumbnail dir", "create thumb drive path", "thumb drive path",
                      true};
constexpr Kind kStreaming{FullPathToStreamingDrivePath, "create unencrypted streaming dir", "create streaming drive path",
                          "streaming drive path", false};

// Makes the plain cache folder; a full quota is bypassed with the privileged mkdir.
pellix::Status MakePlainDir(const pellix::Context& ctx, const std::string& dir, const Kind& kind) {
  auto st = MakeDirs(dir, kMediaDirMode);
  if (st) return st;
  // Only a quota error leads on to the privileged mkdir; any other failure ends here with the
  // cache's own words in front.
  if (!osext::IsQuotaExceededError(&st.error())) return pellix::Fail(pellix::Wrap(st.error(), std::string(kind.create_plain)));
  pellix::process::Command cmd{.name = "/bin/mkdir", .args = {"-p", dir}, .search_dirs = {"/bin"}};
  cmd.ambient_caps = {kCapSysResource};
  // If the privileged attempt fails as well, the caller gets the first quota error, not that of
  // the mkdir run.
  if (auto run = pellix::process::RunCombined(ctx, cmd); !run) return st;
  return pellix::Ok();
}

// The wording that names the drive builds a new error from text alone, while the other wraps the
// cause.
pellix::Result<std::string> CachePathFor(const std::string& drive_path, const Kind& kind) {
  auto path = kind.cache_path(drive_path);
  if (!path) {
    if (kind.path_failure_names_drive) {
      return pellix::Fail(pellix::Error(fmt::format("{}: {}, {}", kind.path_failure, path.error(), drive_path)));
    }
    return pellix::Fail(pellix::Wrap(path.error(), std::string(kind.path_failure)));
  }
  return path;
}

rollback::Fn UnmountStep(const pellix::Context& ctx, drive_config::client::Client& tvdc, std::string point) {
  // The context and the mount point are copied into the step, but the client is held by reference.
  return [&tvdc, ctx, point]() -> pellix::Status {
    if (auto st = tvdc.DriveEcryptfsUnmount(ctx, point); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "umount dir {}", point));
    return pellix::Ok();
  };
}

pellix::Status BindMount(const pellix::Context& ctx, drive_config::client::Client& tvdc, const std::string& source,
                         const std::string& point) {
  if (auto st = tvdc.DriveBindMount(ctx, source, point); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "bind mount {} to {}", source, point));
  }
  return pellix::Ok();
}

// A bind mount needs both ends to exist, so the plain folder and the mount point are made first.
// The mount is the last step that can fail, so an error means there is no mount to undo and no
// step is returned.
pellix::Result<rollback::Fn> Mount(const pellix::Context& ctx, drive_config::client::Client& tvdc, const std::string& drive_path,
                                   const std::string& plain_dir, const Kind& kind) {
  PX_TRY(MakePlainDir(ctx, plain_dir, kind));
  PX_ASSIGN_OR_RETURN(std::string point, CachePathFor(drive_path, kind));
  if (auto st = MakeDirs(point, kMediaDirMode); !st)
    return pellix::Fail(pellix::Wrap(st.error(), std::string(kind.create_cache)));
  PX_TRY(BindMount(ctx, tvdc, plain_dir, point));
  return UnmountStep(ctx, tvdc, point);
}

// The plain folder plays no part in the unmount; it is kept for the undo step, which mounts it
// again at the same point. That step makes no folders, so both must still be there when it runs.
pellix::Result<rollback::Fn> Unmount(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                     const std::string& drive_path, const std::string& plain_dir, const Kind& kind) {
  auto point = kind.cache_path(drive_path);
  // The cache path is looked up directly rather than through CachePathFor, so this failure leaves
  // out the drive path for thumbnails too.
  if (!point) return pellix::Fail(pellix::Wrap(point.error(), std::string(kind.path_failure)));
  if (auto st = tvdc.DriveEcryptfsUnmount(ctx, *point); !st)
    return pellix::Fail(pellix::Wrapf(st.error(), "umount dir {}", *point));
  return rollback::Fn([&tvdc, ctx, plain_dir, p = *point] { return BindMount(ctx, tvdc, plain_dir, p); });
}

}  // namespace

pellix::Result<rollback::Fn> MountThumbnailDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                               const std::string& drive_path, const UnencryptedPaths& paths) {
  PX_ASSIGN_OR_RETURN(std::string plain, paths.UnencryptedThumbnailDir());
  return Mount(ctx, tvdc, drive_path, plain, kThumb);
}

pellix::Result<rollback::Fn> MountStreamingDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                               const std::string& drive_path, const UnencryptedPaths& paths) {
  PX_ASSIGN_OR_RETURN(std::string plain, paths.UnencryptedStreamingDir());
  return Mount(ctx, tvdc, drive_path, plain, kStreaming);
}

pellix::Result<rollback::Fn> UnmountThumbnailDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                 const std::string& drive_path, const UnencryptedPaths& paths) {
  // Looked up before anything is unmounted: without the plain folder's path there could be no undo
  // step, so a failure here leaves the mount in place.
  PX_ASSIGN_OR_RETURN(std::string plain, paths.UnencryptedThumbnailDir());
  return Unmount(ctx, tvdc, drive_path, plain, kThumb);
}

pellix::Result<rollback::Fn> UnmountStreamingDir(const pellix::Context& ctx, drive_config::client::Client& tvdc,
                                                 const std::string& drive_path, const UnencryptedPaths& paths) {
  PX_ASSIGN_OR_RETURN(std::string plain, paths.UnencryptedStreamingDir());
  return Unmount(ctx, tvdc, drive_path, plain, kStreaming);
}

}  // namespace tavix::encryption::system::ecryptfs

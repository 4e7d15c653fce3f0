#include "internal/remotebackup/local_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/drives/drives.h"
#include "internal/model/user.h"
#include "internal/remotebackup/destination_calls.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/osext/accounts.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

LocalServerSettings ReadLocalServerSettings(const brevane::application::Config& section) {
  auto count = [&](std::string_view key) { return static_cast<int>(std::clamp<std::int64_t>(section.GetInt(key), 0, 1 << 16)); };
  return LocalServerSettings{
      .connection_timeout = section.GetDuration("connectionTimeout"),
      .rclone_operation_timeout = section.GetDuration("rcloneOperationTimeout"),
      .transfers = count("transfers"),
      .multi_thread_streams = count("multiThreadStreams"),
  };
}

bool LocalPathsOverlap(std::string_view source, std::string_view destination) {
  const std::string src = pellix::path::Clean(source), dst = pellix::path::Clean(destination);
  if (src == dst) return true;
  // The root contains every rooted path.
  const std::string prefix = src.ends_with('/') ? src : src + "/";
  return dst.starts_with(prefix);
}

namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
namespace rclone = pkg::rclone;

constexpr std::string_view kUSB = "usb";
constexpr std::string_view kPersonal = "personal";

// A destination path resolved for one user.
struct ResolvedPath {
  drives::Drive drive;
  std::string data_root;  // the drive's data root on disk
  std::string inner;      // the path in the drive, cleaned and rooted ("/a/b")
  std::string full;       // data_root with inner
};

// The drive lookup of the drive checks, keeping the full record of the drive it found.
class keepingLookup final : public BackupDriveLookup {
 public:
  explicit keepingLookup(const drives::Drives& d) : drives_(d) {}
  pellix::Result<BackupDrive> GetDrive(const Context& ctx, const std::string& id) override {
    auto d = drives_.GetDrive(ctx, id);
    if (!d) {
      if (pellix::Is(d.error(), drives::kDriveNotFound)) return pellix::Fail(pellix::Wrap(Error(pellix::kNotFound), id));
      return pellix::Fail(d.error());
    }
    found = *d;
    return BackupDrive{.id = d->id, .type = d->type, .status = d->status, .owner_id = d->owner_id,
                       .data_dir = d->DrivePath()->GetDataPath("").String()};
  }
  std::optional<drives::Drive> found;

 private:
  const drives::Drives& drives_;
};

// The owner id as canonical text (as stored when it is no UUID).
std::string CanonicalID(std::string_view id) {
  if (auto u = tvorm::ParseUuid(id)) return tvorm::ToString(*u);
  return std::string(id);
}

// Fails when the part of `inner` that exists below `root` leads outside it through a
// link; the part that does not exist yet cannot.
Status CheckConfined(const std::string& root, const std::string& inner, std::string_view shown) {
  PX_ASSIGN_OR_RETURN(auto root_fd, pellix::fileio::OpenRoot(root));
  std::string rel = inner;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  for (;;) {
    auto opened = pellix::fileio::OpenBeneath(root_fd.get(), rel, O_PATH, pellix::fileio::Links::kInside);
    if (opened) return pellix::Ok();
    const Error& err = opened.error();
    if (pellix::Is(err, pellix::fileio::kOutsideRoot) || pellix::Is(err, pellix::fileio::kLinkRefused)) {
      return pellix::Fail(Error(kErrInvalidLocalRemotePath,
                                fmt::format("{}: {:?} leads outside its drive", kErrInvalidLocalRemotePath.text(), shown)));
    }
    // What exists was checked; a failure of any other kind is the later operation's.
    if (!pellix::Is(err, pellix::kNotFound) || rel.empty()) return pellix::Ok();
    const auto slash = rel.find_last_of('/');
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
}

bool AnyCancellation(const Error& err) {
  if (pellix::Is(err, pellix::kCanceled) || pellix::Is(err, pellix::kDeadlineExceeded)) return true;
  return std::ranges::any_of(err.joined(), [](const Error& e) { return AnyCancellation(e); });
}

class localServerManager final : public LocalDestinationManager {
 public:
  explicit localServerManager(LocalServerManagerOptions o) : o_(std::move(o)) {
    if (!o_.log) o_.log = pellix::logger::Discard();
    if (!o_.locks) o_.locks = EncryptionLockCheck();
    if (o_.accounts_root.empty()) o_.accounts_root = tvpath::HostRoot();
  }

  Status CheckLocalSrcDstOverlap(const Context& ctx, const Uuid& user_id, const std::vector<std::string>& source_dirs,
                                 std::string_view destination_dir) override {
    PX_ASSIGN_OR_RETURN(auto dst, ResolveDestinationPath(ctx, destination_dir, user_id));
    auto conn = o_.db->Acquire(ctx);
    if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn).error(), "get user"));
    auto user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", user_id);
    if (!user) return pellix::Fail(pellix::Wrap(std::move(user).error(), "get user"));
    for (const auto& source : source_dirs) {
      PX_ASSIGN_OR_RETURN(auto src, ResolveSrcFullPath(ctx, user->username, source));
      if (LocalPathsOverlap(src, dst.full)) {
        return pellix::Fail(
            Error(kErrSrcDstOverlap, fmt::format("{}: source {:?} overlaps with destination", kErrSrcDstOverlap.text(), source)));
      }
    }
    return pellix::Ok();
  }

  Status CreateConfig(const Context& ctx, const model::LocalServerConfig& config) override {
    const Limited c(ctx, o_.settings.rclone_operation_timeout);
    rclone::RawConfig raw;
    raw["type"] = std::string(rclone::kRemoteTypeLocal);
    raw[std::string(rclone::kParamUser)] = tvorm::ToString(config.user);
    if (auto st = o_.rclone->CreateConfig(c.ctx(), config.name, raw); !st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    o_.log->Debug("create config {}", config.name);
    return pellix::Ok();
  }

  Status DeleteConfig(const Context& ctx, std::string_view name) override {
    const Limited c(ctx, o_.settings.rclone_operation_timeout);
    if (auto st = o_.rclone->DeleteConfig(c.ctx(), name); !st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    o_.log->Debug("delete config {}", name);
    return pellix::Ok();
  }

  pellix::Result<model::LocalServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    const Limited c(ctx, o_.settings.rclone_operation_timeout);
    auto raw = o_.rclone->GetConfig(c.ctx(), name);
    if (!raw) return pellix::Fail(ParseRcloneError(std::move(raw).error()));
    PX_ASSIGN_OR_RETURN(auto local, rclone::ParseLocalConfig(name, *raw));
    auto it = local.parameters.find(rclone::kParamUser);
    if (it == local.parameters.end()) return pellix::Fail(kErrInvalidLocalServerConfig);
    auto user = tvorm::ParseUuid(it->second);
    if (!user) return pellix::Fail(pellix::Errorf("parse local server config user: invalid UUID {:?}", it->second));
    o_.log->Debug("get config {}", name);
    return model::LocalServerConfig{.name = std::string(name), .user = *user};
  }

  Status RecreateConfig(const Context& ctx, const RemoteBackupTask& task) override {
    const std::string name = TaskRemoteName(task.id);
    (void)DeleteConfig(ctx, name);  // there may be none
    if (auto st = CreateConfig(ctx, {.name = name, .user = task.user_id}); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "create local config"));
    }
    o_.log->Debug("recreate local config {} for user {}", name, tvorm::ToString(task.user_id));
    return pellix::Ok();
  }

  pellix::Result<std::vector<model::DirEntry>> ListDir(const Context& ctx, std::string_view name,
                                                       std::string_view path) override {
    PX_ASSIGN_OR_RETURN(auto config, RemoteUser(ctx, name));
    return ListUserDir(ctx, path, config.user);
  }

  pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(const Context& ctx,
                                                                          const model::LocalServerConfig& config,
                                                                          std::string_view path) override {
    return ListUserDir(ctx, path, config.user);
  }

  pellix::Result<std::vector<model::DirEntry>> ListDirWithUser(const Context& ctx, std::string_view name,
                                                               std::string_view path, const Uuid& user_id) override {
    PX_ASSIGN_OR_RETURN(auto config, RemoteUser(ctx, name));
    if (config.user != user_id) {
      return pellix::Fail(Error(kErrInsufficientAccess, std::string(kErrInsufficientAccess.text()) + ": user not match"));
    }
    return ListUserDir(ctx, path, config.user);
  }

  Status MoveDir(const Context& ctx, std::string_view name, std::string_view source, std::string_view destination) override {
    PX_ASSIGN_OR_RETURN(auto config, GetConfig(ctx, name));
    auto src = ResolveDestinationPath(ctx, source, config.user);
    if (!src) {
      // The drive checks speak of destinations; here the locked drive is the source's.
      if (pellix::Is(src.error(), kErrDstDriveLocked)) return pellix::Fail(kErrSrcLocked);
      return pellix::Fail(std::move(src).error());
    }
    // rclone reports a missing folder only as a failed rename.
    if (struct stat sb {}; ::lstat(src->full.c_str(), &sb) != 0 && errno == ENOENT) return pellix::Fail(kErrDirNotFound);
    PX_ASSIGN_OR_RETURN(auto dst, ResolveDestinationPath(ctx, destination, config.user));
    const Limited c(ctx, o_.settings.connection_timeout);
    auto st = o_.rclone->Move(c.ctx(), ":local:" + src->full, ":local:" + dst.full,
                              {rclone::WithMoveCreateEmptySrcDirs(true), rclone::WithMoveDeleteEmptySrcDirs(true)});
    if (!st) return pellix::Fail(ParseRcloneError(std::move(st).error()));
    o_.log->Debug("move dir {}:{} to {}:{}", name, source, name, destination);
    return pellix::Ok();
  }

  Status PreSync(const Context& ctx, ExecuteSyncParameters& params) override {
    auto dst = ResolveDestinationPath(ctx, params.destination, params.task.created_by.id);
    if (!dst) return pellix::Fail(pellix::Wrap(std::move(dst).error(), "resolve destination path"));
    const bool usb = dst->drive.type == kUSB;
    RepairGidOrphanIfNeeded(ctx, *o_.db, o_.log, dst->drive.type, dst->full, params.task, o_.drive_group_id);

    params.shown_destination = pellix::path::Join({dst->drive.name, dst->inner});
    params.disk_root = pellix::path::Clean(dst->data_root);
    params.shown_root = dst->drive.name;
    params.destination = dst->full;
    params.dest_drive_type = dst->drive.type;
    params.overwrite_remote = OverwriteRemoteParams{.typ = std::string(rclone::kRemoteTypeLocal), .name = ":local", .params = {}};
    if (!usb) {
      params.extra_args.emplace_back("--metadata");
      const std::string& username = params.task.created_by.username;
      auto account = osext::AccountFiles(o_.accounts_root).UserByName(username);
      if (account) {
        params.extra_args.emplace_back("--metadata-set");
        params.extra_args.push_back(fmt::format("uid={}", account->uid));
      } else {
        o_.log->Warn("failed to get uid for user {}: {}", username, account.error());
      }
    }
    params.multi_thread_streams = o_.settings.multi_thread_streams;
    params.transfers = o_.settings.transfers;
    return pellix::Ok();
  }

  void PostSync(const Context& ctx, const ExecuteSyncParameters& params, const std::optional<Error>& err) override {
    if (err || !o_.acl || params.dest_drive_type == kUSB) return;
    const std::string drive_id = FirstPathSegment(params.task.destination_dir);
    std::optional<Uuid> dst_drive;
    if (auto id = tvorm::ParseUuid(drive_id)) dst_drive = *id;
    auto st = o_.acl->ApplyRebaseToPaths(ctx, {LocalRebaseTarget{.path = params.destination, .is_dir = true}}, dst_drive);
    if (!st) {
      o_.log->Warn("failed to rebase inherited ACL on backup destination for task {}: {}, continuing",
                   tvorm::ToString(params.task.id), st.error());
    }
  }

 private:
  // The stored remote, which must name a user.
  pellix::Result<model::LocalServerConfig> RemoteUser(const Context& ctx, std::string_view name) {
    PX_ASSIGN_OR_RETURN(auto config, GetConfig(ctx, name));
    if (config.user == tvorm::kNilUuid) return pellix::Fail(kErrInvalidLocalServerUser);
    return config;
  }

  // "<drive id>[/<path>]" as a folder the user may write into.
  pellix::Result<ResolvedPath> ResolveDestinationPath(const Context& ctx, std::string_view path, const Uuid& user_id) {
    const auto slash = path.find('/');
    const std::string drive_id(path.substr(0, slash));
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (drive_id.empty()) return pellix::Fail(kErrInvalidLocalRemotePath);

    keepingLookup lookup(*o_.drives);
    PX_ASSIGN_OR_RETURN(auto checked, ValidateDriveForBackup(ctx, lookup, *o_.locks, drive_id));
    ResolvedPath out{.drive = std::move(*lookup.found), .data_root = std::move(checked.second), .inner = {}, .full = {}};
    const std::string user = tvorm::ToString(user_id);
    if (out.drive.type == kPersonal) {
      if (CanonicalID(out.drive.owner_id) != user) return pellix::Fail(kErrInsufficientAccess);
    } else {
      PX_ASSIGN_OR_RETURN(auto identity, o_.users->GetUser(user));
      const bool console_owner = identity.IsOwner();
      const model::Permission upload[] = {model::kPermissionUploadFiles};
      PX_ASSIGN_OR_RETURN(bool allowed, o_.drives->CheckUserPermission(ctx, user, out.drive.id, console_owner, upload));
      if (!allowed) return pellix::Fail(kErrInsufficientAccess);
    }
    auto data = out.drive.DrivePath()->GetDataPath(rest);
    out.inner = data.FilePath();
    out.full = data.String();
    PX_TRY(CheckConfined(out.data_root, out.inner, path));
    return out;
  }

  // The absolute folder of a task's source folder.
  pellix::Result<std::string> ResolveSrcFullPath(const Context& ctx, std::string_view username, std::string_view source) {
    if (drivepath::IsPersonalDriveURLPath(source)) {
      auto id = drivepath::ParsePersonalDriveID(source);
      if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "parse personal drive ID"));
      std::string_view rest = source;
      const std::string prefix = "/personal/" + tvorm::ToString(*id);
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      auto drive = o_.drives->GetDrive(ctx, tvorm::ToString(*id));
      if (!drive) return pellix::Fail(pellix::Wrap(std::move(drive).error(), "get drive"));
      return drive->DrivePath()->GetDataPath(rest).String();
    }
    auto ph = drivepath::NewPathHelper(username, source);
    if (!ph) return pellix::Fail(pellix::Wrapf(std::move(ph).error(), "parse path {:?}", source));
    return ph->FileFullPath();
  }

  pellix::Result<std::vector<model::DirEntry>> ListUserDir(const Context& ctx, std::string_view path, const Uuid& user_id) {
    std::vector<model::DirEntry> out;
    if (path.empty()) {
      PX_ASSIGN_OR_RETURN(auto list, o_.drives->ListUserDrives(ctx, tvorm::ToString(user_id)));
      std::vector<std::string> ids;
      for (const auto& d : list) {
        out.push_back(model::DirEntry{.path = d.id, .name = d.name, .drive_type = {}, .acl = {}, .worm_mode = {}});
        ids.push_back(d.id);
      }
      AttachWorm(ctx, out, ids, user_id);
    } else {
      PX_ASSIGN_OR_RETURN(auto dir, ResolveDestinationPath(ctx, path, user_id));
      PX_ASSIGN_OR_RETURN(out, ReadFolders(ctx, dir, path));
    }
    o_.log->Debug("list dir, user id {}, {}: {}", tvorm::ToString(user_id), path, Describe(out));
    return out;
  }

  void AttachWorm(const Context& ctx, std::vector<model::DirEntry>& entries, const std::vector<std::string>& ids,
                  const Uuid& user_id) {
    if (!o_.worm || ids.empty()) return;
    auto modes = o_.worm->WormInfoByDriveID(ctx, ids);
    if (!modes) {
      o_.log->Warn("failed to attach worm info to local drive list for user {}: {}", tvorm::ToString(user_id), modes.error());
      return;
    }
    for (auto& e : entries) {
      if (auto it = modes->find(e.path); it != modes->end()) e.worm_mode = it->second;
    }
  }

  // The folders directly below the resolved folder, in the order read.
  pellix::Result<std::vector<model::DirEntry>> ReadFolders(const Context& ctx, const ResolvedPath& dir, std::string_view path) {
    std::vector<model::DirEntry> out;
    auto st = dir.drive.ReadDir(
        ctx, drives::RootType{}, dir.inner,
        [&](const osext::DirEntry& e) {
          bool is_dir = e.IsDir();
          if (e.type == DT_UNKNOWN) {
            struct stat sb {};
            is_dir = ::lstat(pellix::path::Join({dir.full, e.name}).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
          }
          if (is_dir) {
            out.push_back(model::DirEntry{
                .path = pellix::path::Join({path, e.name}), .name = e.name, .drive_type = {}, .acl = {}, .worm_mode = {}});
          }
          return true;
        },
        o_.nfs_repair.get());
    if (!st) {
      if (pellix::Is(st.error(), pellix::kNotFound)) return pellix::Fail(kErrDirNotFound);
      return pellix::Fail(std::move(st).error());
    }
    return out;
  }

  static std::string Describe(const std::vector<model::DirEntry>& entries) {
    std::string s = "[";
    for (const auto& e : entries) {
      if (s.size() > 1) s += " ";
      s += fmt::format("{{Path:{} Name:{}}}", e.path, e.name);
    }
    return s + "]";
  }

  LocalServerManagerOptions o_;
};

}  // namespace

void RepairGidOrphanIfNeeded(const pellix::Context& ctx, pellix::database::Service& db, const pellix::logger::LoggerPtr& log,
                             std::string_view drive_type, const std::string& destination, RemoteBackupTask& task,
                             std::uint32_t gid) {
  if (task.gid_orphan_repaired || drive_type == kUSB) return;
  const std::string id = tvorm::ToString(task.id);
  auto [repaired, err] = RepairGidOrphanedDirs(ctx, destination, gid);
  if (err) {
    log->Warn("local backup task {}: gid repair walk of {} encountered errors ({} directories repaired despite them): {}", id,
              destination, repaired, *err);
  } else if (repaired == 0) {
    log->Debug("local backup task {}: gid repair walk of {} found no directories with incorrect group ownership", id,
               destination);
  } else {
    log->Info("local backup task {}: repaired {} directories with incorrect group ownership under {}", id, repaired, destination);
  }
  // An interrupted walk is done again at the next run; other failures do not repeat it.
  if (err && AnyCancellation(*err)) return;
  auto st = db.Query(ctx, "UPDATE remote_backup_tasks SET gid_orphan_repaired = true WHERE id = $1::uuid", id);
  if (!st) {
    log->Warn("local backup task {}: failed to persist gid repair completion flag: {}", id, st.error());
    return;
  }
  task.gid_orphan_repaired = true;
}

std::shared_ptr<LocalDestinationManager> NewLocalServerManager(LocalServerManagerOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<localServerManager>(std::move(options));
}

}  // namespace tavix::remotebackup

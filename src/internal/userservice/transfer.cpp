// Handing the content of an unused personal drive to another user: a deactivated user's
// drive, or a removed user's drive lying in its pool's trash. The content and the drive's
// trash move into a new folder of the receiving user's drive, then the source drive is
// deleted (a deactivated user keeps its profile without quota; a removed user's profile
// goes). The free space of the receiving drive is checked before anything moves. Every
// move is a rename that never replaces an entry, relative to directory descriptors opened
// beneath the pools' service folders; between file systems an entry is copied without
// following links and its source removed only once the whole copy is done, so a failed
// copy loses nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/userservice.h"
#include "internal/utils/lookups.h"
#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pkg/osext/owner.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

namespace {

constexpr int kMaxNameTries = 1000;

// The folder of a drive below its pool's service folder, opened without following links.
pellix::Result<pellix::fileio::UniqueFd> OpenDriveDir(const std::string& pool_id, const std::string& drive_folder,
                                                      std::string_view sub) {
  const std::string service = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service));
  const std::string rel = "homes/" + pellix::path::SafeSegment(drive_folder) + "/" + std::string(sub);
  return pellix::fileio::OpenDirBeneath(root.get(), rel, pellix::fileio::Links::kNone);
}

// A folder below a pool's service folder (a relative path), opened without following links.
pellix::Result<pellix::fileio::UniqueFd> OpenServiceDir(const std::string& pool_id, const std::string& rel) {
  const std::string service = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service));
  return pellix::fileio::OpenDirBeneath(root.get(), rel, pellix::fileio::Links::kNone);
}

// Makes `name`, or the first free "name (n)", inside dir; returns the name made.
pellix::Result<std::string> MkdirWithRename(int dir, const std::string& name) {
  for (int n = 0; n < kMaxNameTries; ++n) {
    const std::string candidate = utils::VersionSuffixName(name, true, n);
    if (::mkdirat(dir, candidate.c_str(), 0770) == 0) return candidate;
    if (errno != EEXIST) return pellix::Failf("create dir [{}] err: {}", candidate, std::strerror(errno));
  }
  return pellix::Failf("create dir [{}] err: no free name", name);
}

constexpr int kMaxCopyDepth = 512;

// A copy's entry that could not be made; a taken name is a conflict.
pellix::Status CreateFailed(const std::string& name) {
  const int err = errno;
  return pellix::Fail(pellix::Error(err == EEXIST ? pellix::Kind::kConflict : pellix::Kind::kInternal,
                                    fmt::format("copy [{}]: {}", name, std::strerror(err))));
}

// The entries of a folder in name order, with whether each is a folder.
pellix::Result<std::vector<std::pair<std::string, bool>>> Entries(int dir) {
  int listing = ::dup(dir);
  if (listing < 0) return pellix::Failf("read dir: {}", std::strerror(errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return pellix::Failf("read dir: {}", std::strerror(err));
  }
  ::rewinddir(d);
  std::vector<std::pair<std::string, bool>> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(std::string(n), e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the entry `name` of dir and everything below it, never following a link.
pellix::Status RemoveTree(int dir, const std::string& name, int depth = 0) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? pellix::Ok() : pellix::Status(pellix::Failf("remove [{}]: {}", name, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth > kMaxCopyDepth) return pellix::Failf("remove [{}]: too deep", name);
    PX_ASSIGN_OR_RETURN(auto child, pellix::fileio::OpenChildDir(dir, name));
    PX_ASSIGN_OR_RETURN(auto entries, Entries(child.get()));
    for (const auto& [n, is_dir] : entries) PX_TRY(RemoveTree(child.get(), n, depth + 1));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return pellix::Failf("remove [{}]: {}", name, std::strerror(errno));
    return pellix::Ok();
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return pellix::Failf("remove [{}]: {}", name, std::strerror(errno));
  return pellix::Ok();
}

// Copies the entry `name` of `from` to the new entry `target` of `to`: folders, files and
// links as links; modes, owners and modification times kept where the system lets us.
// `made` turns true once `target` exists as this copy's own (an entry already there is
// never taken over: that fails as a conflict).
pellix::Status CopyTree(int from, const std::string& name, int to, const std::string& target, bool& made, int depth = 0) {
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return pellix::Failf("copy [{}]: {}", name, std::strerror(errno));
  }
  const mode_t mode = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    if (depth > kMaxCopyDepth) return pellix::Failf("copy [{}]: too deep", name);
    if (::mkdirat(to, target.c_str(), 0700) != 0) return CreateFailed(name);
    made = true;
    PX_ASSIGN_OR_RETURN(auto src, pellix::fileio::OpenChildDir(from, name));
    PX_ASSIGN_OR_RETURN(auto dst, pellix::fileio::OpenChildDir(to, target));
    PX_ASSIGN_OR_RETURN(auto entries, Entries(src.get()));
    for (const auto& [n, is_dir] : entries) {
      bool inner = false;
      PX_TRY(CopyTree(src.get(), n, dst.get(), n, inner, depth + 1));
    }
    (void)::fchown(dst.get(), st.st_uid, st.st_gid);
    (void)::fchmod(dst.get(), mode);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(dst.get(), times);
    return pellix::Ok();
  }
  if (S_ISLNK(st.st_mode)) {
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(from, name.c_str(), link.data(), link.size());
    if (n < 0) return pellix::Failf("copy [{}]: {}", name, std::strerror(errno));
    link.resize(static_cast<std::size_t>(n));
    if (::symlinkat(link.c_str(), to, target.c_str()) != 0) return CreateFailed(name);
    made = true;
    (void)::fchownat(to, target.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    return pellix::Ok();
  }
  if (!S_ISREG(st.st_mode)) return pellix::Failf("copy [{}]: not a file, folder or link", name);
  pellix::fileio::UniqueFd src(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.get() < 0) return pellix::Failf("copy [{}]: {}", name, std::strerror(errno));
  pellix::fileio::UniqueFd dst(::openat(to, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return CreateFailed(name);
  made = true;
  if (auto st_copy = pellix::fileio::CopyFd(src.get(), dst.get()); !st_copy) {
    return pellix::Fail(pellix::Wrapf(st_copy.error(), "copy [{}]", name));
  }
  (void)::fchown(dst.get(), st.st_uid, st.st_gid);
  (void)::fchmod(dst.get(), mode);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(dst.get(), times);
  return pellix::Ok();
}

// Moves one entry: a rename that never replaces, or between file systems a copy whose
// source is removed once the copy is whole (a part-made copy is removed instead).
pellix::Status MoveEntry(int from, const std::string& name, int to, const std::string& target) {
  if (::renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) return pellix::Ok();
  const int err = errno;
  if (err != EXDEV) return pellix::Fail(pellix::Error(err == EEXIST ? pellix::Kind::kConflict : pellix::Kind::kInternal,
                                                      fmt::format("move [{}] err: {}", name, std::strerror(err))));
  bool made = false;
  if (auto st = CopyTree(from, name, to, target, made); !st) {
    if (!made) return st;  // the name was taken meanwhile: the caller tries the next
    (void)RemoveTree(to, target);
    return pellix::Fail(pellix::Wrapf(st.error(), "move [{}] err", name));
  }
  if (auto st = RemoveTree(from, name); !st) return pellix::Fail(pellix::Wrapf(st.error(), "move [{}] err", name));
  return pellix::Ok();
}

// Moves every entry of `from` into `to` under its own name, or the first free numbered
// one; failures are collected and the loop goes on. `moved` hears of each entry moved.
std::vector<pellix::Error> MoveEntries(int from, int to, const std::function<void(int dir, const std::string& name)>& moved) {
  auto names = Entries(from);
  if (!names) return {names.error()};
  std::vector<pellix::Error> failures;
  for (const auto& [name, is_dir] : *names) {
    for (int n = 0; n < kMaxNameTries; ++n) {
      const std::string target = utils::VersionSuffixName(name, is_dir, n);
      // A taken name is tried again with the next number.
      if (::faccessat(to, target.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
      auto st = MoveEntry(from, name, to, target);
      if (st) {
        if (moved) moved(to, target);
        break;
      }
      if (st.error().kind() == pellix::Kind::kConflict) continue;
      failures.push_back(st.error());
      break;
    }
  }
  return failures;
}

}  // namespace

pellix::Status UserService::CheckDstFreeSpace(const std::string& source, const std::string& destination) const {
  const auto ctx = pellix::Context::Background();
  auto dst = d_.tvdc->DriveQuotaGet(ctx, destination, false);
  if (!dst) return pellix::Fail(pellix::Wrapf(dst.error(), "get dst personal drive [{}] quota", destination));
  auto src = d_.tvdc->DriveQuotaGet(ctx, source, false);
  if (!src) return pellix::Fail(pellix::Wrapf(src.error(), "get src personal drive [{}] usage", source));
  const std::int64_t avail = *dst ? (*dst)->avail : 0;
  const std::int64_t used = *src ? (*src)->usage : 0;
  if (avail < used) return pellix::Fail(kInsufficientQuota);
  return pellix::Ok();
}

pellix::Status UserService::TransferPersonalDrive(const User& destination, const model::PersonalDrive& drive) {
  const Policy& profile = drive.storage_profile;
  if (!drive.user.id.is_nil() && drive.user.id == destination.id) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "a personal drive cannot be transferred to its own owner"));
  }
  if (!profile.storage_pool_id.empty() && d_.pools) PX_TRY(d_.pools->CheckPoolNotStorageFound(profile.storage_pool_id));
  if (!destination.applied_policy || destination.applied_policy->quota == 0 ||
      destination.applied_policy->storage_pool_id.empty()) {
    return pellix::Fail(pellix::Wrap(pellix::Error(kNoPersonalDrive), "transfer destination"));
  }
  // A removed user's drive is known by its profile's name; an owner's by the login.
  const bool removed = drive.user.id.is_nil();
  const std::string folder = removed ? profile.name : drive.user.username;
  bool in_place = !profile.storage_pool_id.empty() &&
                  !utils::LocatePersonalDrive(profile.storage_pool_id, pellix::path::SafeSegment(folder)).in_trash;
  if (in_place && removed) {
    // A removed user's drive named like a user's login is not that user's drive folder.
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    PX_ASSIGN_OR_RETURN(auto owners, tvorm::Pluck<std::int64_t>(conn, "SELECT count(*) FROM users WHERE username = $1", folder));
    in_place = owners.empty() || owners.front() == 0;
  }
  PX_TRY(in_place ? TransferDeactivatedPersonalDrive(destination, drive) : TransferRemovedPersonalDrive(destination, drive));

  if (d_.events) {
    LegacyEvent legacy;
    legacy.type = "personalDriveTransferred";
    legacy.data["user"] = LegacyUser(drive.user);
    legacy.data["destination"] = LegacyUser(destination);
    CatalogueEvent c;
    c.message = "PersonalDriveTransferredV1";
    c.data["user"] = drive.user.Name();
    c.data["destinationDrive"] = destination.Name() + "'s Drive";
    c.panel_data["targetUser"] = boost::json::object{{"id", tvorm::ToString(drive.user.id)}};
    c.panel_data["destinationDrive"] = boost::json::object{{"id", tvorm::ToString(destination.applied_policy_id)}};
    Background("personal drive transferred events", [this, legacy = std::move(legacy), c = std::move(c)]() mutable {
      d_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(c));
    });
  }
  log_->Info("transferred personal drive [{}] to user {}", profile.name, tvorm::ToString(destination.id));
  return pellix::Ok();
}

pellix::Status UserService::MoveDriveContent(const User& destination, const std::string& src_pool, const std::string& src_rel,
                                             const std::optional<std::string>& src_trash_rel, const std::string& name,
                                             std::string& made_path) {
  made_path.clear();
  const std::string& dst_pool = destination.applied_policy->storage_pool_id;
  PX_ASSIGN_OR_RETURN(auto src_data, OpenServiceDir(src_pool, src_rel));
  PX_ASSIGN_OR_RETURN(auto dst_data, OpenDriveDir(dst_pool, destination.username, ".data"));
  PX_ASSIGN_OR_RETURN(std::string made, MkdirWithRename(dst_data.get(), pellix::path::SafeSegment(name)));
  made_path = pellix::path::Join({tvpath::GetServicePathByStoragePoolID(dst_pool).String(), "homes",
                                  pellix::path::SafeSegment(destination.username), ".data", made});
  PX_ASSIGN_OR_RETURN(auto made_fd, pellix::fileio::OpenChildDir(dst_data.get(), made));
  // Each moved item becomes the receiving user's; the item itself, never what a link
  // among them points to.
  auto uid_text = d_.account_uid ? d_.account_uid(destination.username) : osext::GetUserID(destination.username);
  std::function<void(int, const std::string&)> take_over;
  if (!uid_text) {
    log_->Warn("change owner err: {}", uid_text.error());
  } else {
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(uid_text->data(), uid_text->data() + uid_text->size(), uid);
    if (ec != std::errc() || end != uid_text->data() + uid_text->size()) {
      log_->Warn("change owner err: bad user id \"{}\"", *uid_text);
    } else {
      take_over = [this, uid](int dir, const std::string& item) {
        int rc = 0;
        do {
          rc = ::fchownat(dir, item.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) log_->Warn("change owner err: chown {}: {}", item, std::strerror(errno));
      };
    }
  }
  std::vector<pellix::Error> failures = MoveEntries(src_data.get(), made_fd.get(), take_over);
  if (src_trash_rel) {
    auto trash_made = MkdirWithRename(made_fd.get(), pellix::path::SafeSegment(name + "'s Drive Trash"));
    if (!trash_made) {
      failures.push_back(trash_made.error());
    } else if (auto src_trash = OpenServiceDir(src_pool, *src_trash_rel); src_trash) {
      PX_ASSIGN_OR_RETURN(auto trash_fd, pellix::fileio::OpenChildDir(made_fd.get(), *trash_made));
      for (auto& e : MoveEntries(src_trash->get(), trash_fd.get(), take_over)) failures.push_back(std::move(e));
    }
  }
  if (!failures.empty()) {
    // What moved stays in the new folder; the source stays as it is.
    auto err = pellix::Join(std::move(failures));
    log_->Error("transfer resource to user {} err: {}", destination.username, err);
    return pellix::Fail(std::move(err));
  }
  return pellix::Ok();
}

pellix::Status UserService::TransferDeactivatedPersonalDrive(const User& destination, const model::PersonalDrive& drive) {
  const Policy& profile = drive.storage_profile;
  if (profile.enable) {
    log_->Error("cannot transfer active personal drive [{}]", profile.name);
    return pellix::Fail(kPersonalDriveNotDeactivated);
  }
  if (profile.quota == 0 || profile.storage_pool_id.empty()) {
    log_->Error("personal drive [{}] does not exist", profile.name);
    return pellix::Fail(kNoPersonalDrive);
  }
  const std::string src_name = drive.user.id.is_nil() ? profile.name : drive.user.username;
  const std::string& dst_pool = destination.applied_policy->storage_pool_id;
  const std::string source = tvpath::NewPersonalDrivePath(profile.storage_pool_id, src_name)->String();
  const std::string target = tvpath::NewPersonalDrivePath(dst_pool, destination.username)->String();
  if (auto st = CheckDstFreeSpace(source, target); !st) {
    log_->Error("check destination personal drive space err: {}", st.error());
    return st;
  }
  const std::string home = "homes/" + pellix::path::SafeSegment(src_name);
  std::string made;
  if (auto moved = MoveDriveContent(destination, profile.storage_pool_id, home + "/.data", home + "/.trashcan",
                                    profile.name, made);
      !moved) {
    if (!made.empty()) SendTransferNotice(source, made, false);
    return moved;
  }

  auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(tx,
                                            "UPDATE policies SET quota = 0, storage_pool_id = '', updated_at = now() "
                                            "WHERE id = $1 AND enable = false",
                                            profile.id));
    if (n == 0) return pellix::Fail(kPersonalDriveNotDeactivated);
    if (auto del = d_.tvdc->DriveDelete(pellix::Context::Background(), source, {cl::WithDeferredDeletion()}); !del) {
      return pellix::Fail(pellix::Wrapf(del.error(), "tvdc drive delete [{}]", source));
    }
    PX_TRY(tvorm::Exec(tx, "DELETE FROM personal_drive_encryptions WHERE policy_id = $1", tvorm::ToString(profile.id)));
    return pellix::Ok();
  });
  if (!st) {
    log_->Error("delete transferred deactivated drive: {}", st.error());
    return st;
  }
  Background("post personal drive transfer hooks", [this, src_name, pool = profile.storage_pool_id, profile] {
    if (auto st = RunEvery(hooks_.post_personal_drive_transfer, src_name, pool, profile); !st) {
      log_->Error("failed to run post personal drive transfer functions: {}", st.error());
    }
  });
  SendTransferNotice(source, made, true);
  return pellix::Ok();
}

pellix::Status UserService::TransferRemovedPersonalDrive(const User& destination, const model::PersonalDrive& drive) {
  const Policy& profile = drive.storage_profile;
  if (profile.quota == 0 || profile.storage_pool_id.empty()) {
    log_->Error("personal drive [{}] does not exist", profile.name);
    return pellix::Fail(kNoPersonalDrive);
  }
  const std::string trashed = tvpath::NewTrashedPersonalDrivePath(profile.storage_pool_id, profile.name);
  PX_ASSIGN_OR_RETURN(int version, utils::RemovedPersonalDriveVersion(trashed));
  if (version != 1 && version != 2) return pellix::Failf("invalid removed personal drive version");
  const std::string target =
      tvpath::NewPersonalDrivePath(destination.applied_policy->storage_pool_id, destination.username)->String();
  if (auto st = CheckDstFreeSpace(trashed, target); !st) {
    log_->Error("check destination personal drive space err: {}", st.error());
    return st;
  }
  // The folder below the pool's service folder: ".trashcan/homes/<name>".
  const std::string service = tvpath::GetServicePathByStoragePoolID(profile.storage_pool_id).String();
  const std::string rel = trashed.substr(service.size() + 1);
  std::string made;
  auto moved = version == 1
                   ? MoveDriveContent(destination, profile.storage_pool_id, rel, std::nullopt, profile.name, made)
                   : MoveDriveContent(destination, profile.storage_pool_id, rel + "/.data", rel + "/.trashcan",
                                      profile.name, made);
  if (!moved) {
    if (!made.empty()) SendTransferNotice(trashed, made, false);
    log_->Error("transfer resource (from {} to {}) err: {}", trashed, made, moved.error());
    return moved;
  }
  auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    auto n = tvorm::Exec(tx, "DELETE FROM policies WHERE id = $1 AND enable = $2", profile.id, false);
    if (!n) return pellix::Fail(pellix::Wrapf(n.error(), "delete storage profile [{}]", profile.name));
    if (*n == 0) return pellix::Fail(kPersonalDriveNotDeactivated);
    if (auto e = d_.tvdc->DriveEmptyTrash(pellix::Context::Background(), trashed, {cl::WithDeferredDeletion()}); !e) {
      return pellix::Fail(pellix::Wrap(e.error(), "tvdc drive empty trash"));
    }
    return pellix::Ok();
  });
  if (!st) {
    log_->Error("delete removed user's personal drive: {}", st.error());
    return st;
  }
  Background("post system trash delete hooks", [this, profile] {
    if (auto h = RunEvery(hooks_.post_system_trash_delete, profile); !h) {
      log_->Error("failed to run post system trash delete functions: {}", h.error());
    }
  });
  SendTransferNotice(trashed, made, true);
  return pellix::Ok();
}

void UserService::SendTransferNotice(const std::string& source, const std::string& made, bool finished) {
  if (!d_.transfer_notice) return;
  Background("personal drive transfer notice", [this, source, made, finished] { d_.transfer_notice(source, made, finished); });
}

}  // namespace tavix::userservice

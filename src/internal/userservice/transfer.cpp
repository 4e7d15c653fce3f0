// Handing the content of a deactivated user's personal drive to another user: the content
// and the drive's trash move into a new folder of the receiving user's drive, then the
// source drive is deleted and its profile left without quota. The free space of the
// receiving drive is checked before anything moves; every move is a rename that never
// replaces an entry, relative to directory descriptors opened beneath the pools' service
// folders.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/userservice.h"
#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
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

// Makes `name`, or the first free "name (n)", inside dir; returns the name made.
pellix::Result<std::string> MkdirWithRename(int dir, const std::string& name) {
  for (int n = 0; n < kMaxNameTries; ++n) {
    const std::string candidate = utils::VersionSuffixName(name, true, n);
    if (::mkdirat(dir, candidate.c_str(), 0770) == 0) return candidate;
    if (errno != EEXIST) return pellix::Failf("create dir [{}] err: {}", candidate, std::strerror(errno));
  }
  return pellix::Failf("create dir [{}] err: no free name", name);
}

// Moves every entry of `from` into `to` under its own name, or the first free numbered
// one; failures are collected and the loop goes on.
std::vector<pellix::Error> MoveEntries(int from, int to) {
  std::vector<pellix::Error> failures;
  int listing = ::dup(from);
  if (listing < 0) return {pellix::Errorf("read dir: {}", std::strerror(errno))};
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return {pellix::Errorf("read dir: {}", std::strerror(errno))};
  }
  std::vector<std::pair<std::string, bool>> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(std::string(n), e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& [name, is_dir] : names) {
    bool moved = false;
    for (int n = 0; n < kMaxNameTries && !moved; ++n) {
      const std::string target = utils::VersionSuffixName(name, is_dir, n);
      if (::renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
      } else if (errno != EEXIST) {
        failures.push_back(pellix::Errorf("move [{}] err: {}", name, std::strerror(errno)));
        break;
      }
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
  if (drive.user.id.is_nil()) {
    return pellix::Failf("transfer of a removed user's personal drive is not supported");
  }
  if (profile.enable) {
    log_->Error("cannot transfer active personal drive [{}]", profile.name);
    return pellix::Fail(kPersonalDriveNotDeactivated);
  }
  if (profile.quota == 0 || profile.storage_pool_id.empty()) {
    log_->Error("personal drive [{}] does not exist", profile.name);
    return pellix::Fail(kNoPersonalDrive);
  }
  if (!destination.applied_policy || destination.applied_policy->quota == 0 ||
      destination.applied_policy->storage_pool_id.empty()) {
    return pellix::Fail(pellix::Wrap(pellix::Error(kNoPersonalDrive), "transfer destination"));
  }
  const std::string& src_name = drive.user.username;
  const std::string& dst_pool = destination.applied_policy->storage_pool_id;
  const std::string source = tvpath::NewPersonalDrivePath(profile.storage_pool_id, src_name)->String();
  const std::string target = tvpath::NewPersonalDrivePath(dst_pool, destination.username)->String();
  if (auto st = CheckDstFreeSpace(source, target); !st) {
    log_->Error("check destination personal drive space err: {}", st.error());
    return st;
  }

  PX_ASSIGN_OR_RETURN(auto src_data, OpenDriveDir(profile.storage_pool_id, src_name, ".data"));
  PX_ASSIGN_OR_RETURN(auto dst_data, OpenDriveDir(dst_pool, destination.username, ".data"));
  PX_ASSIGN_OR_RETURN(std::string made, MkdirWithRename(dst_data.get(), pellix::path::SafeSegment(profile.name)));
  PX_ASSIGN_OR_RETURN(auto made_fd, pellix::fileio::OpenChildDir(dst_data.get(), made));
  std::vector<pellix::Error> failures = MoveEntries(src_data.get(), made_fd.get());
  auto trash_made = MkdirWithRename(made_fd.get(), pellix::path::SafeSegment(profile.name + "'s Drive Trash"));
  if (!trash_made) {
    failures.push_back(trash_made.error());
  } else if (auto src_trash = OpenDriveDir(profile.storage_pool_id, src_name, ".trashcan"); src_trash) {
    PX_ASSIGN_OR_RETURN(auto trash_fd, pellix::fileio::OpenChildDir(made_fd.get(), *trash_made));
    for (auto& e : MoveEntries(src_trash->get(), trash_fd.get())) failures.push_back(std::move(e));
  }
  if (!failures.empty()) {
    // What moved stays in the new folder; the source drive stays as it is.
    return pellix::Fail(pellix::Join(std::move(failures)));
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

}  // namespace tavix::userservice

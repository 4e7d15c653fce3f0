// Visits of share links by guests: the link by its token for the guest routes, and the
// verification of a visit with the counting of limited links.
//
// A limited link counts its visits under the row lock, so with a limit of N at most N
// visits pass however many arrive together. The password's key derivation is slow and
// bounded to a few at a time; it runs before the lock is taken, on the link as read
// unlocked, and under the lock the count checks again that the link still has the
// password, type and audience that were verified. A link changed in between is verified
// anew.
#include <algorithm>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/password.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace {

using model::FileSharing;
using model::Uuid;

// Rounds of "verify, then lock and find the link changed" before giving up.
constexpr int kVerifyRounds = 3;

// Whether what a verification judged is still what the locked link holds.
bool SameAudience(const FileSharing& verified, const FileSharing& locked) {
  if (verified.type != locked.type || verified.password != locked.password) return false;
  std::vector<Uuid> a, b;
  for (const auto& u : verified.shared_with_users) a.push_back(u.id);
  for (const auto& u : locked.shared_with_users) b.push_back(u.id);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

pellix::Status VerifyAccessLimit(const pellix::logger::LoggerPtr& log, const FileSharing& link) {
  if (link.BeyondAccessLimit()) {
    log->Info("file-sharing link {} access limit reached", tvorm::ToString(link.id));
    return pellix::Fail(kErrAccessLimitReached);
  }
  return {};
}

pellix::Status VerifyChecks(const pellix::logger::LoggerPtr& log, const FileSharing& link,
                            const std::vector<AccessCheck>& checks) {
  for (const auto& check : checks) {
    if (!check(link)) {
      log->Info("additional check failed");
      return pellix::Fail(kErrAccessCheckFailed);
    }
  }
  return {};
}

}  // namespace

pellix::Result<LinkWithPaths> Manager::GetFileSharingPublic(const pellix::Context& ctx, const std::string& token,
                                                            std::string_view sub_path, bool with_resource) {
  LinkWithPaths out;
  PX_ASSIGN_OR_RETURN(out.link, store_.GetByToken(ctx, token));
  log_->Debug("guest gets file-sharing link {}, resource path {}, get resource {}", tvorm::ToString(out.link.id),
              sub_path, with_resource);
  // The creator's names are shown to guests; a console that cannot be asked leaves them out.
  (void)MergeConsoleUsers(ctx, {&out.link});
  PX_ASSIGN_OR_RETURN(auto base, PathOfLink(out.link));
  out.share_base = base;
  PX_ASSIGN_OR_RETURN(auto broken, BrokenStoragePoolTimes(ctx));
  ApplyBrokenPoolExpiry(out.link, base, broken);
  PX_ASSIGN_OR_RETURN(auto at, ResourceSubPath(nullptr, base, sub_path));
  PX_TRY(ReadAt(ctx, out, std::move(at), with_resource));
  return out;
}

pellix::Result<FileSharing> Manager::VerifyAndAccess(const pellix::Context& ctx, const std::string& token,
                                                     const Challenge& challenge,
                                                     const std::vector<AccessCheck>& checks) {
  log_->Debug("verify and access file-sharing link");
  return CheckAccess(ctx, token, &challenge, checks);
}

pellix::Result<FileSharing> Manager::Access(const pellix::Context& ctx, const std::string& token,
                                            const std::vector<AccessCheck>& checks) {
  log_->Debug("access file-sharing link");
  return CheckAccess(ctx, token, nullptr, checks);
}

pellix::Status Manager::VerifyUser(const pellix::Context& ctx, const FileSharing& link,
                                   const Challenge& challenge) const {
  auto conn = db_->Acquire(ctx);
  if (!conn) {
    log_->Error("failed to get user by username: {}", conn.error());
    return pellix::Fail(kErrInternalError);
  }
  auto users = tvorm::Find(*conn, model::UserTable(), "WHERE username = $1 LIMIT 1", challenge.username);
  if (!users) {
    log_->Error("failed to get user by username: {}", users.error());
    return pellix::Fail(kErrInternalError);
  }
  if (users->empty()) {
    log_->Warn("user with username {} not found", challenge.username);
    return pellix::Fail(kErrChallengeFailed);
  }
  const Uuid id = users->front().id;
  const bool listed = std::any_of(link.shared_with_users.begin(), link.shared_with_users.end(),
                                  [&](const model::User& u) { return u.id == id; });
  if (!listed) {
    log_->Warn("user {} is not in shared with users list", tvorm::ToString(id));
    return pellix::Fail(kErrChallengeFailed);
  }
  if (!lookups_.verify_user_password) {
    log_->Error("unknown error when verifying the challenge: no identity service");
    return pellix::Fail(kErrInternalError);
  }
  auto st = lookups_.verify_user_password(challenge.username, challenge.password);
  if (st) return {};
  if (pellix::Is(st.error(), kErrTooManyRequests)) {
    log_->Info("verifying username {} is temporary unavailable: {}", challenge.username, st.error());
    return pellix::Fail(kErrTooManyRequests);
  }
  if (pellix::Is(st.error(), kErrChallengeFailed)) {
    log_->Info("failed to verify username/password: {}", st.error());
    return pellix::Fail(kErrChallengeFailed);
  }
  log_->Error("unknown error when verifying the challenge: {}", st.error());
  return pellix::Fail(kErrInternalError);
}

pellix::Status Manager::VerifyVisit(const pellix::Context& ctx, FileSharing& link, const Challenge* challenge,
                                    const std::vector<AccessCheck>& checks) const {
  PX_ASSIGN_OR_RETURN(auto base, PathOfLink(link));
  PX_ASSIGN_OR_RETURN(link.drive_locked, DriveLocked(ctx, base));
  if (link.drive_locked) return pellix::Fail(kErrDriveLocked);
  PX_TRY(VerifyAccessLimit(log_, link));
  if (challenge != nullptr) {
    if (link.type == model::kFileSharingUsersOnly) PX_TRY(VerifyUser(ctx, link, *challenge));
    if (link.HasPassword()) {
      auto st = VerifyPassword(challenge->password, link.password);
      if (!st) {
        if (pellix::Is(st.error(), kErrBadHashFormat)) {
          log_->Error("bad hash for file-sharing link {}: {}", tvorm::ToString(link.id), st.error());
          return pellix::Fail(kErrInternalError);
        }
        if (pellix::Is(st.error(), kErrChallengeFailed)) {
          log_->Info("failed to verify access: {}", st.error());
          return st;
        }
        log_->Error("unknown error when verifying the challenge: {}", st.error());
        return pellix::Fail(kErrInternalError);
      }
    }
  }
  return VerifyChecks(log_, link, checks);
}

pellix::Result<FileSharing> Manager::CheckAccess(const pellix::Context& ctx, const std::string& token,
                                                 const Challenge* challenge, const std::vector<AccessCheck>& checks) {
  for (int round = 0; round < kVerifyRounds; ++round) {
    // The slow checks on the link as read without a lock.
    PX_ASSIGN_OR_RETURN(auto read, store_.GetByToken(ctx, token));
    PX_TRY(VerifyVisit(ctx, read, challenge, checks));
    if (!read.HasAccessLimit()) {
      log_->Debug("no need to update file-sharing link {}", tvorm::ToString(read.id));
      return read;
    }

    PX_ASSIGN_OR_RETURN(auto locked, store_.LockByToken(ctx, token));
    auto& tx = locked.tx;
    FileSharing& link = locked.link;
    const auto fail = [&](const pellix::Error& err) -> pellix::Error {
      (void)tx.Rollback();
      return err;
    };
    log_->Debug("locked file-sharing link {} for update", tvorm::ToString(link.id));
    if (link.id != read.id || !SameAudience(read, link)) {
      (void)tx.Rollback();
      log_->Info("file-sharing link {} changed while it was verified, verifying again", tvorm::ToString(link.id));
      continue;
    }
    link.drive_locked = read.drive_locked;
    if (auto st = VerifyAccessLimit(log_, link); !st) return pellix::Fail(fail(st.error()));
    if (auto st = VerifyChecks(log_, link, checks); !st) return pellix::Fail(fail(st.error()));
    if (!link.HasAccessLimit()) {
      // The limit was taken off meanwhile: nothing to count.
      if (auto st = tx.Commit(); !st) return pellix::Fail(kErrInternalError);
      return std::move(link);
    }
    log_->Debug("increase accessed time for file-sharing link {}", tvorm::ToString(link.id));
    const model::Time now = now_();
    // The update time moves at least past the tokens' millisecond slack, so every token
    // issued before this visit stops matching.
    auto n = tvorm::Exec(tx,
                         "UPDATE file_sharings SET accessed_times = accessed_times + 1, "
                         "updated_at = GREATEST($2, updated_at + interval '2 milliseconds') WHERE id = $1",
                         link.id, now);
    if (!n || *n != 1) {
      log_->Error("failed to increase accessed_times: {}", n ? pellix::Error("no row updated") : n.error());
      return pellix::Fail(fail(kErrInternalError));
    }
    auto counted = tvorm::Find(tx, model::FileSharingTable(), "WHERE id = $1", link.id);
    if (!counted || counted->size() != 1) {
      log_->Error("failed to increase accessed_times: {}", counted ? pellix::Error("row gone") : counted.error());
      return pellix::Fail(fail(kErrInternalError));
    }
    link.accessed_times = counted->front().accessed_times;
    link.updated_at = counted->front().updated_at;
    if (auto st = tx.Commit(); !st) {
      log_->Error("failed to increase accessed_times: {}", st.error());
      return pellix::Fail(kErrInternalError);
    }
    return std::move(link);
  }
  log_->Error("file-sharing link kept changing while it was verified");
  return pellix::Fail(kErrInternalError);
}

}  // namespace tavix::filesharing

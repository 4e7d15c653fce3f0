/*
 * Decides whether a pool may be deleted, given the write-once drives on it and, where needed, the
 * owner's credentials. WormPoolDeleteGate drives the flow: it loads the drive states through
 * WormStates, refuses on compliance drives first, then has CheckConsoleOwner vet the credentials
 * for enterprise drives. WormAuthErrorResponse turns a failed check into the HTTP status and code
 * of the verdict. The database and the identity client sit behind the two interfaces, which the
 * factory functions hand out as shared const objects.
 */
#include "internal/api/storage/wormgate.h"

#include <chrono>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "internal/api/errors.h"
#include "internal/drives/drive_query.h"
#include "internal/model/snapshot.h"
#include "internal/model/worm.h"
#include "internal/worm/store.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::storage {

namespace {

// Full Unicode case folding, so "Straße" equals "STRASSE". Nothing is normalized: an é in one code
// point differs from e plus a combining accent. Two empty strings are equal, so callers must rule
// out an empty account first.
bool SameFolded(const std::string& a, const std::string& b) {
  auto fa = icu::UnicodeString::fromUTF8(a);
  auto fb = icu::UnicodeString::fromUTF8(b);
  return fa.foldCase() == fb.foldCase();
}

class DbStates final : public WormStates {
 public:
  explicit DbStates(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  // One failed query or unreadable configuration fails the whole call, as a drive left out of the
  // list would look to the gate like no obstacle.
  pellix::Result<std::vector<WormDriveState>> InPool(const pellix::Context& ctx, const std::string& pool_id) const override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto rows, conn.Query("SELECT id::text, name, worm::text FROM shared_drives "
                                              "WHERE storage_pool_id = $1 AND worm IS NOT NULL ORDER BY name",
                                              pool_id));
    std::vector<WormDriveState> out;
    if (rows.empty()) return out;
    std::vector<model::Uuid> ids;
    for (const auto& r : rows)
      if (auto u = tvorm::ParseUuid(std::string(r[0].Text()))) ids.push_back(*u);
    const std::string arr = drives::UuidArray(ids);
    // One instant serves both the file locks and the snapshots. Microseconds are the resolution of
    // PostgreSQL timestamps.
    const auto now = model::Time(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    // Keyed by UUID text, which must be spelled as PostgreSQL's id::text spells it, since the rows
    // are looked up by that below.
    std::set<std::string> locked, immutable;
    PX_ASSIGN_OR_RETURN(auto held, worm::Store(db_).ContainsLockedDrives(ctx, ids, now));
    for (const auto& [id, yes] : held)
      if (yes) locked.insert(tvorm::ToString(id));
    PX_ASSIGN_OR_RETURN(auto snapshots, tvorm::Find(conn, model::SharedDriveSnapshotTable(),
                                                    "WHERE shared_drive_id = ANY($1::uuid[]) AND worm IS NOT NULL", arr));
    for (const auto& s : snapshots)
      if (model::IsUnexpiredImmutable(s.worm, now)) immutable.insert(tvorm::ToString(s.shared_drive_id));
    for (const auto& r : rows) {
      boost::system::error_code ec;
      auto v = pellix::jsonlimit::Parse(r[2].Text(), ec);
      if (ec) return pellix::Failf("worm configuration of drive {}: {}", r[0].Text(), ec.message());
      // A JSON null passes the query's IS NOT NULL, which drops SQL NULL only; such a drive has no
      // configuration and is skipped.
      if (v.is_null()) continue;
      PX_ASSIGN_OR_RETURN(auto cfg, model::ParseWormDriveConfig(v));
      const std::string id(r[0].Text());
      out.push_back({.name = std::string(r[1].Text()),
                     .mode = cfg.mode,
                     .locked = locked.contains(id),
                     .has_unexpired_immutable_snapshot = immutable.contains(id)});
    }
    return out;
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

class IdentityAuth final : public OwnerAuthenticator {
 public:
  explicit IdentityAuth(std::shared_ptr<zulmgo::Client> c) : c_(std::move(c)) {}
  pellix::Result<zulmgo::helper::UserList> Users() const override { return c_->GetAllUsersWithCache(); }
  pellix::Status VerifyPassword(const std::string& account, const std::string& password) const override {
    return c_->VerifyUserPassword(account, password);
  }

 private:
  std::shared_ptr<zulmgo::Client> c_;
};

}  // namespace

std::shared_ptr<const WormStates> DatabaseWormStates(std::shared_ptr<pellix::database::Service> db) {
  return std::make_shared<DbStates>(std::move(db));
}

std::shared_ptr<const OwnerAuthenticator> IdentityOwnerAuthenticator(std::shared_ptr<zulmgo::Client> c) {
  return std::make_shared<IdentityAuth>(std::move(c));
}

// Missing credentials fail before the identity service is asked. A failed user query or an
// unexpected verification error is passed on unchanged, and so ends as a 500 rather than as bad
// credentials.
pellix::Status CheckConsoleOwner(const OwnerAuthenticator& auth, const std::optional<WormDeleteAuth>& cred) {
  if (!cred || cred->account.empty() || cred->password.empty()) return pellix::Fail(kOwnerAuthRequired);
  PX_ASSIGN_OR_RETURN(auto users, auth.Users());
  bool owner = false;
  // Without a user list nobody counts as owner.
  if (users) {
    for (const auto& u : *users) {
      if (!u.IsOwner()) continue;
      if (SameFolded(u.username, cred->account) || SameFolded(u.email, cred->account) ||
          SameFolded(u.user_email, cred->account))
        owner = true;
    }
  }
  // Asked whether or not an owner matched, so the answer takes as long either way.
  auto verified = auth.VerifyPassword(cred->account, cred->password);
  // Comes before the owner test, so a throttled caller learns of the limit even when the account
  // is no owner's.
  if (!verified && pellix::Is(verified.error(), zulmgo::kTooManyRequests)) return pellix::Fail(kTooManyAuthAttempts);
  // Must precede the success return: a correct password of a user who is not an owner is still
  // refused.
  if (!owner) return pellix::Fail(kInvalidOwnerCredentials);
  if (verified) return pellix::Ok();
  if (pellix::Is(verified.error(), zulmgo::kInvalidUsernameOrPassword)) return pellix::Fail(kInvalidOwnerCredentials);
  return verified;
}

// Missing and wrong credentials get the same answer. The text of an unexpected error stays out of
// the response.
GateVerdict WormAuthErrorResponse(const pellix::Error& err) {
  if (pellix::Is(err, kTooManyAuthAttempts))
    return {false, 403, "AUTHENTICATION_RATE_LIMITED", "too many attempts, try again later"};
  if (pellix::Is(err, kInvalidOwnerCredentials) || pellix::Is(err, kOwnerAuthRequired))
    return {false, 403, "AUTHENTICATION_FAILED_INVALID_CREDENTIALS", "invalid console owner credentials"};
  return {false, 500, StatusToErrorCode(500), "internal server error"};
}

// Unreadable states refuse with 503 instead of letting the deletion through.
GateVerdict WormPoolDeleteGate(const pellix::logger::Logger& log, const WormStates& states,
                               const OwnerAuthenticator& auth, const std::string& pool_id,
                               const std::optional<WormDeleteAuth>& cred) {
  auto got = states.InPool(pellix::Context::Background(), pool_id);
  if (!got) {
    log.Error("worm pool delete gate for pool {}: load worm states: {}", pool_id, got.error().message());
    return {false, 503, StatusToErrorCode(503), "worm status unavailable, try again later"};
  }
  std::vector<std::string> compliance, enterprise;
  for (const auto& d : *got) {
    // A compliance drive with neither locks nor unexpired snapshots lands in no list and needs no
    // owner, while an enterprise drive counts even when nothing on it is locked.
    if (d.mode == "compliance" && (d.locked || d.has_unexpired_immutable_snapshot)) compliance.push_back(d.name);
    if (d.mode == "enterprise") enterprise.push_back(d.name);
  }
  // Refused before any credentials are looked at, so with both kinds present even a valid owner
  // login does not help.
  if (!compliance.empty())
    return {false, 403, "E_WORM_COMPLIANCE_LOCKED",
            "pool contains a compliance WORM drive with locked files or an unexpired immutable snapshot and cannot be "
            "deleted"};
  if (!enterprise.empty()) {
    if (auto st = CheckConsoleOwner(auth, cred); !st) {
      log.Warn("security audit: worm pool delete owner re-auth failed for pool {}: {}", pool_id, st.error().message());
      return WormAuthErrorResponse(st.error());
    }
    log.Info("security audit: worm pool delete owner re-auth succeeded for pool {}, drives [{}]", pool_id,
             fmt::join(enterprise, " "));
  }
  // Also reached without credentials when both lists are empty; status stays 0 and the texts
  // empty.
  return {.proceed = true};
}

}  // namespace tavix::api::storage

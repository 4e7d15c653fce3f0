// The cloud-storage control routes and operations.
#include "internal/api/cloudstorage/cloudstorage.h"

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/pkg/auth/auth.h"
#include "internal/api/bodies.h"
#include "internal/api/cloudstorage/answers.h"
#include "internal/api/cloudstorage/requests.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/utils/host_facts.h"
#include "pellix/http/responses/responses.h"
#include "pkg/keyval/keyval.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::cloudstorage {
namespace {

namespace json = boost::json;
using RouterContext = pellix::http::router::Context;

// 1 << 20 is 1,048,576 bytes, the cap each handler here passes when it reads a request body.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The host of "ip:port", "[ip]:port" or a bare address.
std::string HostOf(const pellix::http::Request& r) {
  // The connection's own ip wins; remote_addr is taken apart only when that is empty. When both
  // are empty the result is an empty string, which CheckLocalCaller refuses.
  if (!r.remote_ip.empty()) return r.remote_ip;
  std::string_view a = r.remote_addr;
  if (a.starts_with('[')) {
    auto end = a.find(']');
    // For "[::1]:4000" the bracket closes at index 4, so substr(1, 3) gives "::1". Without a
    // closing bracket the text comes back whole.
    return std::string(end == std::string_view::npos ? a : a.substr(1, end - 1));
  }
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

pellix::Result<bool> ReadAdopted(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db) {
  PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx, "SELECT is_xqs_adopted FROM xqs_state LIMIT 1"));
  if (!row) return false;  // no row yet: nothing adopted
  return (*row)[0].Bool();
}

// Sets the flag on every row; the first call on an empty table makes the row.
pellix::Status WriteAdopted(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db, bool on) {
  // One statement does both steps: the UPDATE returns a row for each row it changed, and the
  // INSERT runs only when it returned none. On a table with a row nothing is inserted, so repeated
  // calls do not add rows.
  PX_ASSIGN_OR_RETURN(auto rows, db->Query(ctx,
                                            "WITH u AS (UPDATE xqs_state SET is_xqs_adopted = $1 RETURNING 1) "
                                            "INSERT INTO xqs_state (is_xqs_adopted) SELECT $1 WHERE NOT EXISTS (SELECT 1 FROM u)",
                                            on));
  (void)rows;
  return pellix::Ok();
}

// The members default to false, so a Notice built with only some of them set has the others
// cleared; SetOffsiteNotice relies on this.
struct Notice {
  bool has_orphaned_data = false, toast_dismissed = false, banner_dismissed = false;
};

// The stored notice; a value never stored reads as all false.
pellix::Result<Notice> LoadNotice(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                  Notice* partial) {
  // A value that is present but malformed is an error, unlike a missing one. `partial` may be
  // null; it is filled only when the value is an object with a member of the wrong type, and stays
  // untouched on a database error or a non-object.
  keyval::DBKeyVal kv(db);
  auto v = kv.Get(ctx, kOffsiteNoticeKey);
  Notice n;
  if (!v) {
    if (pellix::Is(v.error(), tvorm::kRecordNotFound)) return n;
    return pellix::Fail(std::move(v).error());
  }
  if (!v->is_object()) return pellix::Failf("decode {}: not an object", kOffsiteNoticeKey);
  const auto& o = v->as_object();
  std::optional<pellix::Error> bad;
  // Absent and null members keep the default false. A wrong type is remembered but does not stop
  // the reading, so the other members still get their values; only the first bad member is named
  // in the error.
  auto read = [&](std::string_view key, bool& out) {
    const auto* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) return;
    if (f->is_bool()) {
      out = f->as_bool();
    } else if (!bad) {
      bad = pellix::Errorf("decode {}: {} is not a boolean", kOffsiteNoticeKey, key);
    }
  };
  read("hasOrphanedData", n.has_orphaned_data);
  read("toastDismissed", n.toast_dismissed);
  read("bannerDismissed", n.banner_dismissed);
  if (bad) {
    // For {"hasOrphanedData":true,"toastDismissed":1} the partial notice is true, false, false,
    // and the error names toastDismissed.
    if (partial) *partial = n;
    return pellix::Fail(*bad);
  }
  return n;
}

// Writes all three members as one value in place of the old one, so a caller that changes one
// member must load the others first. The member names must match those LoadNotice reads.
pellix::Status StoreNotice(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                           const Notice& n) {
  keyval::DBKeyVal kv(db);
  return kv.Store(ctx, kOffsiteNoticeKey,
                  json::value(json::object{{"hasOrphanedData", n.has_orphaned_data},
                                           {"toastDismissed", n.toast_dismissed},
                                           {"bannerDismissed", n.banner_dismissed}}));
}

// A boolean that may be absent or null (nullopt); fails for another type.
// UUID texts as ids, at most kMaxResumeIDs; nullopt for a text that is none or a list
// past the cap.
std::optional<std::vector<model::Uuid>> Uuids(const std::vector<std::string>& texts) {
  // The cap is checked before any text is parsed: 1000 ids pass, 1001 are refused. An empty list
  // gives an empty vector, not nullopt, and the caller tells the two apart with different
  // messages.
  if (texts.size() > kMaxResumeIDs) return std::nullopt;
  std::vector<model::Uuid> out;
  for (const auto& t : texts) {
    auto id = tvorm::ParseUuid(t);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

class TreeAPI {
 public:
  // f_ refers into the filters that d_ holds, so d_ must be declared, and thereby initialized,
  // before f_.
  explicit TreeAPI(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  // Answers 200 even when the notice cannot be read: the failure is logged and the client gets the
  // members that could be read, with false for the others.
  void GetOffsiteNotice(tree::Context& c) const {
    Notice partial;
    auto n = LoadNotice(c.Req.ctx, d_->db, &partial);
    if (!n) {
      d_->log->Warn("offsite notice: load state: {}", n.error());
      n = partial;
    }
    c.JSON(200, pellix::http::router::ToAnswer(OffsiteNoticeAnswer{.hasOrphanedData = n->has_orphaned_data,
                                                                   .toastDismissed = n->toast_dismissed,
                                                                   .bannerDismissed = n->banner_dismissed}));
  }

  // A read-modify-write: the stored notice is loaded, only the members sent are changed, and the
  // whole is stored again. That keeps hasOrphanedData, which a client cannot set here.
  void DismissOffsiteNotice(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    if (!body || !body->is_object()) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    OffsiteNoticeReq req;
    try {
      ReadMembers(brevane::jsonwire::Reader(*body), req);
    } catch (const std::invalid_argument& e) {
      const std::string_view what = e.what();
      // Keeps the part of the exception's text before the first colon, which is used as the
      // member's name; a text without a colon is kept whole.
      pellix::Error cause(fmt::format("{} is not a boolean", what.substr(0, what.find(':'))));
      return f_.AbortWithError(c, 400, "invalid request body", &cause);
    }
    const auto& toast = req.toastDismissed;
    const auto& banner = req.bannerDismissed;
    // This asks whether a member was sent, not whether it is true: {"toastDismissed":false} passes
    // and clears the dismissal.
    if (!toast && !banner) return f_.AbortWithError(c, 400, "no field to update", nullptr);
    // No partial notice is asked for here. A half-read notice must not be written back, since that
    // would turn the unreadable members into stored false values.
    auto n = LoadNotice(c.Req.ctx, d_->db, nullptr);
    if (!n) return f_.AbortWithInternalError(c, 500, "load offsite notice state", &n.error());
    if (toast) n->toast_dismissed = *toast;
    if (banner) n->banner_dismissed = *banner;
    if (auto st = StoreNotice(c.Req.ctx, d_->db, *n); !st) {
      return f_.AbortWithInternalError(c, 500, "store offsite notice state", &st.error());
    }
    c.JSON(200, pellix::http::router::ToAnswer(
                    OffsiteNoticeDismissedAnswer{.toastDismissed = n->toast_dismissed, .bannerDismissed = n->banner_dismissed}));
  }

  void ResumeXQSBackup(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, kMaxBodyBytes);
    // Both start as nullopt and are set only from a well-formed body, so a missing body, a
    // non-object, a list of the wrong type, a bad id and a list past the cap all end in the one
    // 400 below.
    std::optional<std::vector<model::Uuid>> remote, m365;
    if (body && body->is_object()) {
      ResumeXQSBackupReq req;
      try {
        ReadMembers(brevane::jsonwire::Reader(*body), req);
        remote = Uuids(req.remoteBackupTasks);
        m365 = Uuids(req.m365BackupTasks);
      } catch (const std::invalid_argument&) {
        // A list of the wrong kind: refused below.
      }
    }
    if (!remote || !m365) {
      d_->log->Warn("resume XQS backup: invalid request body: {}", body ? "bad task lists" : "no JSON object");
      return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    }
    if (remote->empty() && m365->empty()) return f_.AbortWithError(c, 400, "no task to resume", nullptr);
    if (auto st = xqsbackup::ResumeTasks(c.Req.ctx, d_->db, *remote, *m365); !st) {
      d_->log->Error("failed to resume XQS backup tasks: {}", st.error());
      return f_.AbortWithError(c, 500, "failed to resume tasks", &st.error());
    }
    d_->log->Info("resumed XQS backup of {} remote backup task(s) and {} M365 task(s) by user {}", remote->size(),
                  m365->size(), GetUserID(c.Req));
    c.Resp.WriteHeader(204);
  }

 private:
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

// The hold as it is written in the log lines. The text is fixed and not derived from
// MigrationStore::kHold, so a change of the 60 seconds needs a change here too.
std::string HoldText() { return "1m0s"; }

class LegacyAPI {
 public:
  LegacyAPI(std::shared_ptr<const Deps> d, std::shared_ptr<MigrationStore> s) : d_(std::move(d)), store_(std::move(s)) {}

  // Joins two sources: the adoption flag from the database and the migration status from memory.
  // It has no local-caller check, since clients read it as well. An unreadable flag is a 500 here,
  // whereas IsXQSAdopted falls back to false.
  void GetStatus(RouterContext& c) const {
    auto adopted = ReadAdopted(c.Req.ctx, d_->db);
    if (!adopted) {
      d_->log->Error("failed to get xqs state: {}", adopted.error());
      return c.InternalError(pellix::Error("internal error"));
    }
    c.JSON(200, pellix::http::responses::NewSingleArbitraryResponse(pellix::http::router::ToAnswer(
                    XQSStatusAnswer{.enable = *adopted, .migration = {.status = store_->Effective()}})));
  }

  // Sets only the stored flag; the migration status stays as it is.
  void Adopt(RouterContext& c) const {
    if (!CheckLocalCaller(c, d_->log)) return;
    if (auto st = WriteAdopted(c.Req.ctx, d_->db, true); !st) {
      d_->log->Error("failed to set xqs adopt flag: {}", st.error());
      // The database's text stays in the log.
      return c.InternalError(pellix::Error("failed to set xqs adopt flag"));
    }
    d_->log->Info("xqs adopt flag set to true");
    c.Ok();
  }

  void Unadopt(RouterContext& c) const {
    if (!CheckLocalCaller(c, d_->log)) return;
    if (auto st = WriteAdopted(c.Req.ctx, d_->db, false); !st) {
      d_->log->Error("failed to clear xqs adopt flag: {}", st.error());
      return c.InternalError(pellix::Error("failed to clear xqs adopt flag"));
    }
    // Reset comes after the successful write, so a failed write leaves both the flag and the
    // status as they were.
    store_->Reset();
    d_->log->Info("xqs adopt flag set to false, migration status reset to none (held as started for {})", HoldText());
    c.Ok();
  }

  void SetMigration(RouterContext& c) const {
    // The caller is checked before the body is read, so a refused caller gets 403 whatever it
    // sent.
    if (!CheckLocalCaller(c, d_->log)) return;
    auto raw = c.Req.ReadAll(kMaxBodyBytes);
    std::string status;
    std::optional<pellix::Error> bad;
    if (!raw) {
      bad = raw.error();
    } else {
      boost::system::error_code ec;
      auto v = json::parse(*raw, ec);
      XQSMigrationReq req;
      // Text that is no JSON and JSON that is no object both leave req.status unset, and so give
      // the same "status is required" answer.
      if (!ec && v.is_object()) ReadMembersLenient(v.as_object(), req);
      if (!req.status) {
        bad = pellix::Error(pellix::Kind::kInvalid, "status is required");
      } else {
        status = *req.status;
        // "none" is not accepted from a caller; the store reaches it only at start and through
        // Reset.
        if (status != "started" && status != "migrated" && status != "failed") {
          bad = pellix::Error(pellix::Kind::kInvalid, fmt::format("status must be one of started migrated failed"));
        }
      }
    }
    if (bad) return c.BadRequest(*bad);
    // The old status comes from the same locked step that stores the new one, so the log shows the
    // true transition. Setting the current status again is still answered as a success.
    auto [old, changed] = store_->Set(status);
    if (!changed) {
      d_->log->Debug("xqs migration status already {}, no-op", status);
    } else if (status == "migrated") {
      d_->log->Info("xqs migration status changed: {} -> {} (held as started for {})", old, status, HoldText());
    } else {
      d_->log->Info("xqs migration status changed: {} -> {}", old, status);
    }
    c.Ok();
  }

 private:
  std::shared_ptr<const Deps> d_;
  std::shared_ptr<MigrationStore> store_;
};

}  // namespace

// An empty function, the default argument, means the system clock; tests pass their own to move
// time by hand.
MigrationStore::MigrationStore(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string MigrationStore::Effective() const {
  std::shared_lock l(mu_);
  // The comparison is strict, so the hold ends at exactly 60 seconds: "migrated" set at 12:00:00
  // reads "started" at 12:00:59 and "migrated" at 12:01:00. The stored status is already the new
  // one during the hold.
  if (hold_until_ && now_() < *hold_until_) return "started";
  return status_;
}

std::pair<std::string, bool> MigrationStore::Set(std::string_view status) {
  std::optional<std::chrono::system_clock::time_point> hold;
  if (status == "migrated") hold = now_() + kHold;
  std::unique_lock l(mu_);
  // Compared with the stored status, not the reported one. A repeat returns before hold_until_ is
  // touched, so sending "migrated" again does not lengthen a running hold.
  if (status == status_) return {status_, false};
  std::string old = status_;
  status_ = std::string(status);
  // For "started" and "failed" hold is empty, which ends a running hold at once, including one
  // begun by Reset.
  hold_until_ = hold;
  return {old, true};
}

// Unlike Set, this begins a new hold each time, even when the status is already "none".
void MigrationStore::Reset() {
  auto hold = now_() + kHold;
  std::unique_lock l(mu_);
  status_ = "none";
  hold_until_ = hold;
}

// Each refusal has already written the 403, so a handler must return at once when this gives
// false.
bool CheckLocalCaller(RouterContext& c, const pellix::logger::LoggerPtr& log) {
  const std::string host = HostOf(c.Req);
  if (!utils::IsLoopbackIP(host)) {
    log->Warn("non-loopback IP {} tries to access loopback-only API {:?}", host, c.Req.path);
    c.Forbidden();
    return false;
  }
  // A proxy on the same machine also connects from a loopback address, so the address alone does
  // not show a direct caller. The header's presence counts, even with an empty value.
  if (c.Req.headers.Has("X-Forwarded-For")) {
    log->Warn("forwarded request tries to access loopback-only API {:?}", c.Req.path);
    c.Forbidden();
    return false;
  }
  if (const auto* user = c.Req.ctx.Value(brevane::auth::kUserKey); user != nullptr && !user->UniqueID.empty()) {
    log->Warn("user {} tries to access loopback-only API {:?}", user->UniqueID, c.Req.path);
    c.Forbidden();
    return false;
  }
  // A request that names a user speaks for someone, also when the console resolves the
  // id to no user: it is no local process of the console.
  if (c.Req.headers.Has("X-UserId")) {
    log->Warn("user {:?} tries to access loopback-only API {:?}", c.Req.headers.Get("X-UserId"), c.Req.path);
    c.Forbidden();
    return false;
  }
  return true;
}

bool IsXQSAdopted(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                  const pellix::logger::LoggerPtr& log) {
  auto on = ReadAdopted(ctx, db);
  if (!on) {
    log->Warn("failed to read xqs state, defaulting to not adopted: {}", on.error());
    return false;
  }
  return *on;
}

xqsbackup::PausedTasks PausedXQSTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                      const pellix::logger::LoggerPtr& log) {
  auto paused = xqsbackup::LoadPausedTasks(ctx, db);
  if (!paused) {
    log->Warn("failed to load paused XQS tasks: {}, omitting pauseReason", paused.error());
    return {};
  }
  return std::move(*paused);
}

pellix::Status SetOffsiteNotice(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                bool has_orphaned_data) {
  // Nothing is loaded first: the stored value is replaced whole, and the two dismissals take their
  // default false.
  return StoreNotice(ctx, db, Notice{.has_orphaned_data = has_orphaned_data});
}

pellix::Status RefreshOffsiteNoticeAfterRestore(const pellix::Context& ctx,
                                                const std::shared_ptr<pellix::database::Service>& db,
                                                const pellix::logger::LoggerPtr& log,
                                                const std::function<pellix::Result<bool>(const pellix::Context&)>& detect,
                                                pellix::clock::Clock& clock) {
  bool orphaned = false;
  if (detect) {
    // The cap on a single wait equals the whole budget, so it is the budget that limits the
    // retries.
    const pellix::clock::BackoffPolicy policy{
        .initial = kOrphanedDataFirstWait, .max = kOrphanedDataBudget, .budget = kOrphanedDataBudget};
    auto st = pellix::clock::Retry(ctx, clock, policy, [&]() -> pellix::Status {
      // An answer of false is a success and ends the retries; only an error from detect is tried
      // again.
      PX_ASSIGN_OR_RETURN(orphaned, detect(ctx));
      return pellix::Ok();
    });
    if (!st) {
      // A failed detection is logged and not returned, so the fresh notice is stored in either
      // case.
      log->Warn("offsite notice: detect orphaned cloud data: {}", st.error());
      orphaned = false;
    }
  }
  return SetOffsiteNotice(ctx, db, orphaned);
}

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // The check must come before deps is moved into the API object, because the move leaves deps
  // null.
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const TreeAPI>(std::move(deps));
  // Each handler holds a copy of the shared pointer, so one TreeAPI serves all three and lives as
  // long as any of them.
  auto bind = [api](void (TreeAPI::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  return {
      {{"cloudstorage", "GetOffsiteNotice"}, bind(&TreeAPI::GetOffsiteNotice)},
      {{"cloudstorage", "DismissOffsiteNotice"}, bind(&TreeAPI::DismissOffsiteNotice)},
      {{"cloudstorage", "resumeXQSBackup"}, bind(&TreeAPI::ResumeXQSBackup)},
  };
}

std::vector<NamedRoute> LegacyRoutes(std::shared_ptr<const Deps> deps, std::shared_ptr<MigrationStore> store) {
  pellix::MustHave(deps->Check());
  // The store is shared with the caller, so a status set through these rows is the one the
  // caller's own pointer sees.
  auto api = std::make_shared<const LegacyAPI>(std::move(deps), std::move(store));
  auto bind = [api](void (LegacyAPI::*fn)(RouterContext&) const) {
    return [api, fn](RouterContext& c) { ((*api).*fn)(c); };
  };
  // getStatus appears twice with the same method and path, and only the last flag differs; the
  // handler name alone therefore does not identify a row.
  return {
      {"getStatus", {"GET", "/v1/xqs/status", bind(&LegacyAPI::GetStatus), true}},
      {"getStatus", {"GET", "/v1/xqs/status", bind(&LegacyAPI::GetStatus), false}},
      {"adopt", {"PUT", "/v1/xqs/adopt", bind(&LegacyAPI::Adopt), false}},
      {"unadopt", {"PUT", "/v1/xqs/unadopt", bind(&LegacyAPI::Unadopt), false}},
      {"setMigration", {"PUT", "/v1/xqs/migration", bind(&LegacyAPI::SetMigration), false}},
  };
}

}  // namespace tavix::api::cloudstorage

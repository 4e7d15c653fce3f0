/*
 * Keeps the ad_logon_name column of the users table matching the directory and derives the Samba
 * username map from that column. A full refresh runs ReadAll, then SyncWithDB, then the map
 * rebuild, the hooks and the e-mails. ApplyPendingLogonNames writes the names left over from the
 * last refresh that synced and ends in the same three steps. The two paths share pending_, and mu_
 * is held just to copy or change it, not across database calls, hooks or mail. A rebuild reads the
 * table itself, so names must be stored before one is scheduled.
 */
#include "internal/userservice/ad/logonnames.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::userservice::ad {

namespace {

constexpr int kPageSize = 50;
constexpr int kStoreAttempts = 4;    // 3 retries
constexpr int kRefreshAttempts = 6;  // 5 retries

pellix::clock::BackoffPolicy Policy(pellix::clock::Duration budget) {
  return {.initial = std::chrono::seconds(1), .max = std::chrono::seconds(60), .multiplier = 1.5, .jitter = 0.5,
          .budget = budget};
}

// Hooks take parsed UUIDs while this class keys its maps by id text; an id that does not parse is
// left out without an error.
std::map<model::Uuid, std::string> ByUuid(const std::map<std::string, std::string>& names) {
  std::map<model::Uuid, std::string> out;
  for (const auto& [id, name] : names) {
    if (auto u = tvorm::ParseUuid(id)) out.emplace(*u, name);
  }
  return out;
}

}  // namespace

// The blank is looked for in the joined text, so one in the workgroup counts too: "MY CORP" and
// "jane" give "MY CORP\jane" with the quotes around the whole, not around one half.
std::string DomainUsername(std::string_view workgroup, std::string_view name) {
  std::string out = fmt::format("{}\\{}", workgroup, name);
  if (out.find(' ') != std::string::npos) out = "\"" + out + "\"";
  return out;
}

// The comma expression runs the check before deps is moved from; swapped, it would look at emptied
// members. A missing required member throws here, so the methods call through db, reader and the
// others without testing them.
LogonNames::LogonNames(LogonNameDeps deps) : deps_((pellix::MustHave(deps.Check()), std::move(deps))), root_(pellix::Context::Background()) {
  if (!deps_.log) deps_.log = pellix::logger::Discard();
  auto [root, cancel] = pellix::WithCancel(pellix::Context::Background());
  root_ = root;
  cancel_ = cancel;
  throttle_ = std::make_unique<tvdc::throttle::Throttler>(
      root_, deps_.pool != nullptr ? *deps_.pool : pellix::executor::Shared("ad"), deps_.map_interval);
}

// Rebuilds run under root_ and use this, so the context is cancelled first and the throttler goes
// next, while deps_ and root_ still exist.
LogonNames::~LogonNames() {
  cancel_();
  throttle_.reset();
}

pellix::Result<std::string> LogonNames::Workgroup(const pellix::Context& ctx, const std::string& domain,
                                                  const zulmgo::ADConfig& cfg) {
  return deps_.reader->Workgroup(ctx, domain, cfg);
}

// RETURNING 1 yields a row when the id matched, so false means that no such user exists yet, which
// is not an error. An empty name clears the column to '' instead of NULL; the queries that select
// stored names exclude both.
pellix::Result<bool> LogonNames::SetLogonName(const pellix::Context& ctx, const std::string& id, const std::string& name) {
  PX_ASSIGN_OR_RETURN(auto rows, deps_.db->Query(ctx, "UPDATE users SET ad_logon_name = $1 WHERE id = $2::uuid RETURNING 1",
                                                 name, id));
  return !rows.empty();
}

pellix::Result<LogonNameResult> LogonNames::ReadAll(const pellix::Context& ctx, const zulmgo::ADConfig& cfg) {
  const std::string caller = deps_.owner_id ? deps_.owner_id() : std::string();
  std::vector<DirectoryEntry> entries;
  std::int64_t seen = 0;
  for (int page = 1;; ++page) {
    PX_TRY(ctx.Check());
    auto got = deps_.users->GetADUsers(ctx, caller, page, kPageSize);
    if (!got) return pellix::Failf("get AD users from zulm: {}", got.error().message());
    if (got->users.empty()) break;
    // Counts each listed user, including those skipped below, because the total it is compared
    // with covers the listing and not the usable entries.
    seen += static_cast<std::int64_t>(got->users.size());
    for (const auto& u : got->users) {
      if (u.match_user_id.empty() || u.dn.empty()) continue;
      // Parsing and printing the id again gives it one spelling; SyncWithDB later compares it as
      // text with id::text from the database.
      auto id = tvorm::ParseUuid(u.match_user_id);
      if (!id) continue;
      entries.push_back({tvorm::ToString(*id), u.dn});
    }
    // Saves asking for a page past the end; the empty-page check above still ends the loop if the
    // total is higher than what is really listed.
    if (seen >= got->pagination.total) break;
  }
  // Without entries the directory is not asked, and the result is empty, not an error: SyncWithDB
  // then clears every stored name.
  if (entries.empty()) return LogonNameResult{};
  return deps_.reader->LogonNames(ctx, cfg, entries);
}

pellix::Result<LogonNames::Synced> LogonNames::SyncWithDB(const pellix::Context& ctx, const LogonNameResult& read) {
  const auto& names = read.names;
  auto rows = deps_.db->Query(ctx, "SELECT id::text, ad_logon_name FROM users WHERE ad_logon_name IS NOT NULL AND ad_logon_name <> ''");
  if (!rows) return pellix::Failf("get users from db: {}", rows.error().message());
  // Starts from all names read and strikes out those already stored. With logon0 and logon2 read
  // and logon2 stored for its user, logon0 alone is left to write.
  std::map<std::string, std::string> to_update = names;
  std::set<std::string> to_clear;
  for (const auto& r : *rows) {
    const std::string id(r[0].Text());
    const std::string have(r[1].Text());
    auto it = to_update.find(id);
    if (it == to_update.end()) {
      // An id missing from the names is cleared unless its search failed: a failed search says
      // nothing about whether the user still has a logon name.
      if (!read.failed.contains(id)) to_clear.insert(id);
    } else if (it->second == have) {
      to_update.erase(it);
    }
  }
  Synced out;
  std::vector<pellix::Error> errors;
  pellix::clock::Backoff backoff(Policy(deps_.retry_budget), pellix::clock::System());
  // Each pass tries the names still left. Stored and failed ones leave the map, so what is
  // retried, and ends up pending, is just the names whose user has no row.
  for (int attempt = 0; attempt < kStoreAttempts && !to_update.empty(); ++attempt) {
    for (auto it = to_update.begin(); it != to_update.end();) {
      auto changed = SetLogonName(ctx, it->first, it->second);
      if (!changed) {
        // The error is kept and the loop goes on, so one failing user does not stop the others;
        // the message is built before erase makes the iterator invalid.
        errors.push_back(pellix::Wrapf(changed.error(), "update AD logon name for user id {}", it->first));
        it = to_update.erase(it);
      } else if (*changed) {
        out.updated.insert(*it);
        it = to_update.erase(it);
      } else {
        ++it;
      }
    }
    if (to_update.empty() || attempt + 1 == kStoreAttempts) break;
    auto wait = backoff.Next();
    // Running out of waits or a cancelled sleep is not an error here: the names left over become
    // pending.
    if (!wait || !ctx.SleepFor(*wait)) break;
  }
  for (const auto& id : to_clear) {
    if (auto st = SetLogonName(ctx, id, ""); !st) {
      errors.push_back(pellix::Wrapf(st.error(), "remove AD logon name for user id {}", id));
    } else {
      out.removed.insert(id);
    }
  }
  if (!out.updated.empty()) deps_.log->Info("added/updated {} user logon names", out.updated.size());
  if (!out.removed.empty()) deps_.log->Info("removed {} user logon names", out.removed.size());
  out.pending = std::move(to_update);
  if (!errors.empty()) return pellix::Fail(pellix::Join(std::move(errors)));
  return out;
}

void LogonNames::UpdateAllLogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg, bool force_map) {
  std::map<std::string, std::string> updated;
  std::set<std::string> removed;
  // Stays unset until a sync succeeds. That tells "nothing learned", where pending_ keeps its old
  // content, from "nothing pending", where an empty map replaces it.
  std::optional<std::map<std::string, std::string>> pending;
  pellix::clock::Backoff backoff(Policy(deps_.retry_budget), pellix::clock::System());
  std::optional<pellix::Error> last;
  // Reading and storing are retried as one unit, so each attempt compares the table with a fresh
  // directory read. Just the last error is logged, and a success resets it.
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    auto names = ReadAll(ctx, cfg);
    if (!names) {
      last = pellix::Wrapf(names.error(), "get from AD");
    } else {
      auto synced = SyncWithDB(ctx, *names);
      if (synced) {
        updated.insert(synced->updated.begin(), synced->updated.end());
        removed.insert(synced->removed.begin(), synced->removed.end());
        pending = std::move(synced->pending);
        last.reset();
        break;
      }
      last = pellix::Wrapf(synced.error(), "sync with db");
    }
    auto wait = backoff.Next();
    if (attempt + 1 == kRefreshAttempts || !wait || !ctx.SleepFor(*wait)) break;
  }
  if (last) deps_.log->Error("failed to update all AD logon names: {}", *last);
  if (pending) {
    std::lock_guard lock(mu_);
    pending_ = *pending;
  }
  if (pending && !pending->empty()) {
    deps_.log->Warn("{} AD users not yet in drive's database, their logon names are retried on the next polls",
                    pending->size());
  }
  if (!updated.empty() || !removed.empty()) {
    ScheduleUsernameMapRefresh();
    RunHooks(updated, removed);
    if (!updated.empty()) SendEnabledEmail(ctx, updated);
  } else if (force_map) {
    ScheduleUsernameMapRefresh();
  }
}

void LogonNames::ApplyPendingLogonNames(const pellix::Context& ctx) {
  std::map<std::string, std::string> pending;
  {
    // Works on a copy so that the lock is not held during the database calls below.
    std::lock_guard lock(mu_);
    pending = pending_;
  }
  if (pending.empty()) return;
  std::map<std::string, std::string> applied;
  for (const auto& [id, name] : pending) {
    auto changed = SetLogonName(ctx, id, name);
    if (!changed) {
      deps_.log->Error("failed to apply pending AD logon name for user id {}: {}", id, changed.error());
    } else if (*changed) {
      applied.emplace(id, name);
    }
  }
  if (applied.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, name] : applied) {
      // A refresh may have replaced pending_ while the names were being written. If "logon5" was
      // applied but the entry now says "logon6", the newer name must stay for the next poll, hence
      // the comparison of the value as well as the id.
      if (auto it = pending_.find(id); it != pending_.end() && it->second == name) pending_.erase(it);
    }
  }
  deps_.log->Info("added {} pending user logon names", applied.size());
  ScheduleUsernameMapRefresh();
  RunHooks(applied, {});
  SendEnabledEmail(ctx, applied);
}

void LogonNames::SendEnabledEmail(const pellix::Context& ctx, const std::map<std::string, std::string>& names) {
  if (!deps_.send_email || !deps_.users_by_id) return;
  const auto [workgroup, domain] = deps_.joined ? deps_.joined() : std::pair<std::string, std::string>{};
  if (domain.empty()) {
    deps_.log->Error("failed to send email to AD user: Samba AD integration not enabled");
    return;
  }
  auto users = deps_.users_by_id(ctx);
  if (!users) {
    deps_.log->Error("failed to send email to AD user: failed to get tavos users: {}", users.error());
    return;
  }
  for (const auto& [id, logon] : names) {
    auto it = users->find(id);
    if (it == users->end()) continue;
    // The first address wins and user_email is the fallback; when both are empty the user is
    // logged and skipped, and the rest are still mailed.
    const std::string& address = !it->second.email.empty() ? it->second.email : it->second.user_email;
    if (address.empty()) {
      deps_.log->Error("failed to send email to AD user: user {} has no email", id);
      continue;
    }
    // ad_domain carries the workgroup, such as CORP, not the domain name, which is used above just
    // to tell whether the console is joined.
    const boost::json::value payload{{"senderNamePrefix", "Tavix Drive"},
                                     {"type", kUserEmailType},
                                     {"recipientEmails", boost::json::array{boost::json::string(address)}},
                                     {"vars", {{"ad_domain", workgroup}, {"ad_account_name", logon}}}};
    if (auto st = deps_.send_email(ctx, std::string(kUserEmailTopic), payload); !st) {
      deps_.log->Error("failed to send email to AD user: {}", st.error());
    }
  }
  std::string listed;
  for (const auto& [id, logon] : names) listed += (listed.empty() ? "" : " ") + id + ":" + logon;
  deps_.log->Info("sent email to AD users: map[{}]", listed);
}

void LogonNames::DropPendingLogonNames() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

std::map<std::string, std::string> LogonNames::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

// Hooks run one after another on the caller's thread. Both callers have released mu_ by then, so a
// hook may call Pending() without a deadlock.
void LogonNames::RunHooks(const std::map<std::string, std::string>& updated, const std::set<std::string>& removed) {
  if (!deps_.hooks) return;
  std::set<model::Uuid> gone;
  for (const auto& id : removed) {
    if (auto u = tvorm::ParseUuid(id)) gone.insert(*u);
  }
  for (const auto& hook : deps_.hooks()) hook(ByUuid(updated), gone);
}

void LogonNames::ScheduleUsernameMapRefresh() {
  // Uses root_ and not the caller's context, so a rebuild is tied to the lifetime of this object
  // and not to the poll or refresh that asked for it.
  throttle_->Run([this] { UpdateUsernameMap(root_); });
}

void LogonNames::UpdateUsernameMap(const pellix::Context& ctx) {
  const auto [workgroup, domain] = deps_.joined ? deps_.joined() : std::pair<std::string, std::string>{};
  // Not joined to a domain: no map to keep, which is how most consoles run.
  if (domain.empty()) {
    deps_.log->Debug("username map not updated: Samba AD integration not enabled");
    return;
  }
  // Reads the full set of stored names, not a list of changes, which is why one rebuild can stand
  // in for several requests. A failed query returns before the map is touched; a result without
  // rows still sends an empty map.
  auto rows = deps_.db->Query(ctx, "SELECT username, ad_logon_name FROM users WHERE ad_logon_name IS NOT NULL AND ad_logon_name <> '' ORDER BY username");
  if (!rows) {
    deps_.log->Error("failed to get users from db: {}", rows.error());
    return;
  }
  std::vector<SambaADUsernameMapEntry> entries;
  for (const auto& r : *rows) {
    entries.push_back({.unix_name = std::string(r[0].Text()), .client_name = DomainUsername(workgroup, r[1].Text())});
  }
  if (auto st = deps_.samba->SambaADUpdateUsernameMap(ctx, entries); !st) {
    deps_.log->Error("failed to update username map: {}", st.error());
    return;
  }
  deps_.log->Info("updated username map");
}

}  // namespace tavix::userservice::ad

/*
 * Runs the passes that copy directory users from Graph into the store. Trigger registers a
 * SyncDone in active_syncs_ and starts RunTenant on tasks_; RunTenant calls DoSync, repeats it for
 * an expired link or an authentication failure, then removes the entry and closes the completion.
 * Periodic rounds reach Trigger through TriggerAll, called by ticker_ when no clock was given and
 * by Loop otherwise. mu_ guards the map and the started and stopped flags, and is not held while a
 * pass talks to Graph or the store. Stop is final: a later Start does nothing and a later Trigger
 * gives back a closed completion.
 */
#include "pkg/protect/m365backup/usersync/usersync.h"

#include <set>
#include <utility>

#include "pkg/protect/msgraph/errors.h"

namespace tavix::m365backup {

// ---- Completion ----------------------------------------------------------------------

bool SyncDone::Wait(const pellix::Context& ctx) const {
  std::unique_lock lock(mu_);
  // The predicate reads closed_ under mu_, so a completion closed before this call needs no
  // further notification.
  return pellix::Wait(ctx, cv_, lock, [&] { return closed_; });
}

bool SyncDone::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SyncDone::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool IsAuthError(const pellix::Error& err) {
  const std::string text = err.message();
  // Looks at the message text, not at a status field, so the prefix DoSync wraps around a Graph
  // error does not hide the code.
  return text.find("401") != std::string::npos || text.find("403") != std::string::npos;
}

// ---- Manager -------------------------------------------------------------------------

UserSyncManager::UserSyncManager(std::shared_ptr<UserSyncService> service, pellix::logger::LoggerPtr logger)
    : UserSyncManager(std::move(service), std::move(logger), Options{}) {}

// A null logger is replaced by a discarding one. A given clock is held by reference, so it must
// outlive the manager.
UserSyncManager::UserSyncManager(std::shared_ptr<UserSyncService> service, pellix::logger::LoggerPtr logger,
                                 Options options)
    : service_(std::move(service)),
      logger_((logger ? logger : pellix::logger::Discard())->WithTopic("user-sync")),
      clock_(options.clock ? *options.clock : pellix::clock::System()),
      own_ticks_(options.clock == nullptr) {
  // The manager's own context, independent of any caller's: cancelling it in Stop is what ends
  // passes and retry waits.
  std::tie(ctx_, cancel_) = pellix::WithCancel(pellix::Context::Background());
}

UserSyncManager::~UserSyncManager() { Stop(); }

void UserSyncManager::Start() {
  std::lock_guard lock(mu_);
  // A second Start must not add a second source of rounds, and a stopped manager cannot be
  // restarted because its context is already cancelled.
  if (started_ || stopped_) return;
  started_ = true;
  if (own_ticks_) {
    ticker_.Start({.name = "m365 user sync", .period = kPeriod, .first = std::chrono::steady_clock::duration::zero(),
                   .logger = logger_},
                  [this](const pellix::Context&) { TriggerAll(); }, ctx_);
  } else {
    tasks_.Start([this] { Loop(); });
  }
  logger_->Info("user sync manager started with periodic sync (every {})", "4h0m0s");
}

void UserSyncManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Cancelling comes before the joins: a pass in a retry wait, or the loop in its 4 hour sleep,
    // would otherwise hold them up.
    cancel_();
  }
  // Nothing new starts once stopped_ is set; joining outside the lock lets the passes
  // close their completions (and a round under way trigger, which takes the lock).
  ticker_.Stop();
  tasks_.JoinAll();
  logger_->Info("user sync manager stopped");
}

// The first round comes before any sleep. Sleep returns false once ctx_ ends, which ends the loop.
void UserSyncManager::Loop() {
  TriggerAll();
  while (clock_.Sleep(ctx_, kPeriod)) TriggerAll();
}

void UserSyncManager::TriggerAll() {
  auto apps = service_->Store().ListApplications();
  if (!apps) {
    logger_->Error("failed to list applications for periodic user sync: {}", apps.error().message());
    return;
  }
  logger_->Info("starting periodic user sync for {} applications", apps->size());
  // A tenant whose last pass still runs is not started again; Trigger only hands back its
  // completion.
  for (const auto& app : *apps) Trigger(app.tenant_id);
}

SyncDonePtr UserSyncManager::Trigger(std::string_view tenant_id) {
  std::lock_guard lock(mu_);
  if (auto it = active_syncs_.find(tenant_id); it != active_syncs_.end()) return it->second;
  auto done = std::make_shared<SyncDone>();
  if (stopped_) {
    // Closed before it is handed out, so a caller waiting on it does not hang.
    done->Close();  // nothing runs after Stop
    return done;
  }
  // Registered before the task starts, so the erase in RunTenant finds the entry however fast the
  // pass ends.
  active_syncs_.emplace(std::string(tenant_id), done);
  logger_->Info("triggering user sync for tenant {}", tenant_id);
  // The task owns a copy of the id, since the caller's view may be gone before the pass runs.
  tasks_.Start([this, tenant = std::string(tenant_id), done] { RunTenant(tenant, done); });
  return done;
}

pellix::Status UserSyncManager::SyncTenantUsers(const pellix::Context& ctx, std::string_view tenant_id) {
  auto done = Trigger(tenant_id);
  if (!done->Wait(ctx)) return pellix::Fail(ctx.Err());
  return pellix::Ok();
}

void UserSyncManager::RunTenant(std::string tenant_id, SyncDonePtr done) {
  // The entry goes before the completion closes, so a waiter that wakes and triggers again gets a
  // new pass, not the finished one. Every way out of RunTenant has to call this, or the tenant
  // would stay registered and its waiters blocked.
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      active_syncs_.erase(tenant_id);
    }
    done->Close();
  };

  auto result = DoSync(ctx_, tenant_id);
  // The first call is not counted as a retry, so a tenant gets at most 1 + 4 = 5 passes. Expired
  // links and authentication failures draw on the same 4.
  for (int attempt = 1; !result && attempt <= kMaxRetries; ++attempt) {
    const auto& err = result.error();
    if (msgraph::HasStatusCode(err, {410})) {
      logger_->Warn("user sync for tenant {} delta link expired, retrying(attempts={}): {}", tenant_id, attempt,
                    err.message());
      // DoSync reads the application again on each call, so the emptied link turns the next pass
      // into a full one. No wait is needed. If the reset fails, the old link would only expire
      // again, hence the break.
      if (auto st = service_->Store().UpdateTenantDeltaLink(tenant_id, ""); !st) {
        logger_->Error("reset tenant({}) user sync delta link failed(attempts={}): {}", tenant_id, attempt,
                       st.error().message());
        break;
      }
    } else if (IsAuthError(err)) {
      service_->ForgetGraphClient(tenant_id);
      logger_->Warn("auth error during user sync for tenant {}, retrying(attempts={}): {}", tenant_id, attempt,
                    err.message());
      // Attempts 1, 2, 3 and 4 shift to 1, 2, 4 and 8 seconds. False means the manager is
      // stopping, and the completion must still be closed.
      if (!clock_.Sleep(ctx_, std::chrono::seconds(1) * (1 << (attempt - 1)))) {
        finish();
        return;
      }
    } else {
      break;
    }
    result = DoSync(ctx_, tenant_id);
  }
  if (result) {
    logger_->Info("background user sync completed successfully for tenant {}", tenant_id);
  } else {
    logger_->Error("background user sync failed for tenant {}: {}", tenant_id, result.error().message());
  }
  finish();
}

pellix::Status UserSyncManager::DoSync(const pellix::Context& ctx, std::string_view tenant_id) {
  auto& store = service_->Store();
  auto app = store.GetTenantApplication(tenant_id);
  if (!app) return pellix::Fail(pellix::Wrap(std::move(app.error()), "get application"));
  auto client = service_->GetGraphClient(ctx, tenant_id);
  if (!client) return pellix::Fail(pellix::Wrap(std::move(client.error()), "get graph client"));

  auto request = client->GetUsersDelta(app->users_delta_link);
  request.WithSelect("id,displayName,userPrincipalName,userType").WithTop(kPageSize);

  const bool full = app->users_delta_link.empty();
  bool baseline = false;
  // Users the store holds as active that this read has not returned yet. It stays empty on an
  // incremental pass, where a missing user only means an unchanged one.
  std::set<std::string, std::less<>> to_confirm;
  if (full) {
    auto ids = store.GetActiveUserIDsForTenant(tenant_id);
    if (!ids) return pellix::Fail(pellix::Wrap(std::move(ids.error()), "get existing user IDs"));
    to_confirm.insert(ids->begin(), ids->end());
    logger_->Info("full sync: tracking {} existing users for deletion detection", to_confirm.size());
    auto known = store.CountUsersForTenant(tenant_id);
    if (!known) return pellix::Fail(pellix::Wrap(std::move(known.error()), "count known users"));
    // Checked before the first page is written, because that write would make the count non-zero.
    // The flag then holds for all pages of the pass.
    if (*known == 0) {
      baseline = true;
      logger_->Info("baseline user sync for tenant {}: auto-enable of new users is skipped", tenant_id);
    }
  }

  std::string delta_link;
  std::size_t total = 0;
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    auto page = request.Next(ctx);
    // The end of the pages arrives as an error value and has to be told apart before the general
    // failure check.
    if (!page && pellix::Is(page.error(), msgraph::kErrEndOfPagination)) break;
    if (!page) return pellix::Fail(pellix::Wrap(std::move(page.error()), "fetch users from graph api failed"));

    const Time now = tvorm::Now();
    std::vector<User> users;
    users.reserve(page->value.size());
    for (const auto& item : page->value) {
      const auto& u = item.data;
      User user;
      user.tenant_id = std::string(tenant_id);
      user.user_id = u.id;
      user.user_principal_name = u.user_principal_name;
      user.display_name = u.display_name;
      user.user_type = u.user_type;
      user.deleted = u.IsRemoved();
      user.synced_at = now;
      // Seen, so not a candidate for deletion. With a, b and c stored and a and b returned, only c
      // is left after the last page.
      if (auto it = to_confirm.find(u.id); it != to_confirm.end()) to_confirm.erase(it);
      users.push_back(std::move(user));
    }
    if (auto st = store.SyncUsers(tenant_id, users, baseline); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st.error()), "sync users page failed"));
    }
    if (page->HasDeltaLink()) delta_link = page->odata.delta_link;
    total += page->value.size();
  }

  // Reached only when every page was read. A failure earlier returns first, so a partial read
  // never marks the users it did not get to.
  if (!to_confirm.empty()) {
    std::vector<std::string> unseen(to_confirm.begin(), to_confirm.end());
    if (auto st = store.MarkUsersDeleted(tenant_id, unseen); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st.error()), "mark unseen users deleted"));
    }
    logger_->Info("marked {} unseen users as deleted for tenant {}", unseen.size(), tenant_id);
  }
  // Stored last: a pass that fails midway keeps the old link, and the next one reads the same
  // changes again.
  if (auto st = store.UpdateTenantDeltaLink(tenant_id, delta_link); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st.error()), "update delta link"));
  }
  logger_->Info("synced {} users for tenant {} using delta query", total, tenant_id);
  return pellix::Ok();
}

}  // namespace tavix::m365backup

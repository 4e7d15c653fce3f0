/*
 * Repairs remote backup tasks after a restore in one pass driven by PostRestore. Tasks and
 * accounts are read once at the start, and these snapshots are passed by const reference to the
 * steps, so what a later step writes to the database does not change what the others decide on.
 * Two degrees of absence matter: an empty account map means no accounts exist, while an empty
 * optional means nothing is known about them. Failures become log lines and the loops go on with
 * the next task; the helper keeps no state between calls beyond its options.
 */
#include "internal/remotebackup/restore_helper.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/xqsbackup/writer.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using AccountMap = std::map<Uuid, model::RemoteBackupAccount>;
using StatusMap = std::map<Uuid, std::string>;

// Compared verbatim with the status column of the restored account rows; another status does not
// by itself pause a task.
constexpr std::string_view kStatusExpired = "expired";

std::string IdText(const Uuid& id) { return tvorm::ToString(id); }

// The types whose credential belongs to an account row rather than to the task. RecreateRemotes
// tests the two families separately, because each has its own registry.
bool IsAccountType(std::string_view t) { return IsS3CompatibleRemoteType(t) || IsOAuth2RemoteType(t); }

// An enabled schedule that starts runs by itself.
bool RecursEnabled(const model::SnapshotSchedule& s) {
  // With interval 0, weekdays "1,3" still counts as recurring; interval 0 with both day lists
  // empty does not, so such a one-off schedule is never paused.
  return s.enable && (s.interval > 0 || !s.weekdays.empty() || !s.monthdays.empty());
}

class restoreHelper final : public RestoreHelper {
 public:
  explicit restoreHelper(RestoreHelperOptions o) : o_(std::move(o)) {
    // Checked before anything else touches the options: the methods below use task_mgr without
    // testing it.
    pellix::MustHave(o_.Check());
    // After this the log calls need no null test.
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  void PostRestore() override {
    const Context ctx = Context::Background();
    // Comes first so that the request is already ignored should a later step take long or fail.
    // The mark is kept by the task manager and outlives this helper.
    o_.task_mgr->SuppressNextConsoleRename();
    std::vector<RemoteBackupTask> tasks;
    // On failure the list stays empty, which turns the steps that loop over tasks into no-ops
    // while the account refresh below still runs.
    if (auto got = o_.task_mgr->GetTasks(ctx); got) {
      tasks = std::move(*got);
    } else {
      o_.log->Warn("remote backup post restore: failed to list tasks, skipping remote recreation and re-auth pause: {}",
                   got.error());
    }
    // Must be loaded before RefreshAccountStatus, which may overwrite an "expired" status that
    // PauseReauthNeededTasks still has to see.
    const std::optional<AccountMap> accounts = LoadAccountsByID(ctx);
    RecreateRemotes(ctx, tasks, accounts);
    RefreshAccountStatus(ctx);
    PauseReauthNeededTasks(ctx, tasks, accounts);
    FlagXQSInheritanceTasks(ctx, tasks);
    o_.log->Info("remote backup post restore completed");
  }

 private:
  std::optional<AccountMap> LoadAccountsByID(const Context& ctx) {
    // A missing account manager is turned into a failed listing, so both cases take the same path.
    // Hence a filled result also proves that account_mgr is set, which RecreateAccountRemote and
    // NeedsReauth rely on.
    pellix::Result<std::vector<model::RemoteBackupAccount>> listed =
        o_.account_mgr ? o_.account_mgr->ListAccounts(ctx)
                       : pellix::Result<std::vector<model::RemoteBackupAccount>>(pellix::Failf("no account manager"));
    if (!listed) {
      o_.log->Warn(
          "remote backup post restore: failed to list accounts, account-based remotes will be skipped and account-based "
          "tasks left enabled: {}",
          listed.error());
      return std::nullopt;
    }
    AccountMap out;
    for (auto& a : *listed) {
      // The key is copied before the row is moved into the map, so it does not depend on a
      // moved-from object.
      const Uuid id = a.id;
      out[id] = std::move(a);
    }
    return out;
  }

  void RecreateRemotes(const Context& ctx, const std::vector<RemoteBackupTask>& tasks, const std::optional<AccountMap>& accounts) {
    // Types that match no branch, such as rsync and the cloud-storage type, have no remote
    // recreated here and are passed over without a log line.
    for (const auto& task : tasks) {
      const std::string& type = task.remote.type;
      if (IsS3CompatibleRemoteType(type)) {
        RecreateAccountRemote(ctx, task, accounts, o_.s3_server.get());
      } else if (IsOAuth2RemoteType(type)) {
        RecreateAccountRemote(ctx, task, accounts, o_.oauth2_server.get());
      } else if (type == model::kRemoteSMB) {
        if (!Have(o_.smb_server.get(), task)) continue;
        // A remote that still holds its password is left untouched; replacing it with a
        // placeholder would lose that password.
        if (o_.smb_server->RemoteHasPassword(ctx, task)) continue;
        if (auto st = o_.smb_server->RecreatePasswordlessConfig(ctx, task); !st) {
          o_.log->Warn("remote backup post restore: failed to recreate remote for task {} (type={}): {}", IdText(task.id), type,
                       st.error());
        }
      } else if (type == model::kRemoteKnav) {
        if (!Have(o_.smb_server.get(), task)) continue;
        // The live credential is tried first, and the placeholder only after that fails, so a KNAV
        // task can log two warnings but gets at most one working config.
        auto st = o_.smb_server->RecreateKNAVConfig(ctx, task);
        if (st) continue;
        o_.log->Warn(
            "remote backup post restore: failed to recreate KNAV remote with live credential for task {}, falling back to "
            "passwordless placeholder: {}",
            IdText(task.id), st.error());
        if (auto fallback = o_.smb_server->RecreatePasswordlessConfig(ctx, task); !fallback) {
          o_.log->Warn("remote backup post restore: failed to recreate passwordless placeholder for KNAV task {}: {}",
                       IdText(task.id), fallback.error());
        }
      } else if (type == model::kRemoteLocal) {
        if (!Have(o_.local_server.get(), task)) continue;
        if (auto st = o_.local_server->RecreateConfig(ctx, task); !st) {
          o_.log->Warn("remote backup post restore: failed to recreate local remote for task {}: {}", IdText(task.id), st.error());
        }
      }
    }
  }

  // Whether the destination manager of the task's type is there; logs when it is not.
  bool Have(const void* manager, const RemoteBackupTask& task) const {
    // Takes a void pointer so that managers and registries of unrelated types can share one test
    // and one message.
    if (manager != nullptr) return true;
    o_.log->Warn("remote backup post restore: no destination manager for task {} (type={}), skipping remote recreation",
                 IdText(task.id), task.remote.type);
    return false;
  }

  // Manager is deduced from the registry passed in, so object stores and cloud drives share the
  // same checks and log texts.
  template <typename Manager>
  void RecreateAccountRemote(const Context& ctx, const RemoteBackupTask& task, const std::optional<AccountMap>& accounts,
                             const ServerManagerRegistry<Manager>* registry) {
    const std::string& type = task.remote.type;
    if (!task.remote.account_id) {
      o_.log->Warn("remote backup post restore: account-based task {} (type={}) has no account id, skipping remote recreation",
                   IdText(task.id), type);
      return;
    }
    const Uuid& account_id = *task.remote.account_id;
    // The default-made iterator is only a filler for the missing map: the test below stops at
    // !accounts and never compares it.
    const auto it = accounts ? accounts->find(account_id) : AccountMap::const_iterator{};
    if (!accounts || it == accounts->end()) {
      o_.log->Warn("remote backup post restore: account {} for task {} (type={}) not found, skipping remote recreation",
                   IdText(account_id), IdText(task.id), type);
      return;
    }
    // A credential that opens here needs no secretless remote. This is asked before Have, so a
    // missing registry is not reported for a task that would not have used it.
    if (o_.account_mgr->CredentialDecryptable(ctx, account_id)) return;
    if (!Have(registry, task)) return;
    if (auto st = registry->RecreateConfig(ctx, task, std::optional<model::RemoteBackupAccount>(it->second)); !st) {
      o_.log->Warn("remote backup post restore: failed to recreate remote for task {} (type={}): {}", IdText(task.id), type,
                   st.error());
    }
  }

  void RefreshAccountStatus(const Context& ctx) {
    if (!o_.account_mgr) return;
    if (auto st = o_.account_mgr->CheckAccountsStatus(ctx); !st) {
      o_.log->Warn("remote backup post restore: failed to refresh account status: {}", st.error());
    }
  }

  void PauseReauthNeededTasks(const Context& ctx, const std::vector<RemoteBackupTask>& tasks,
                              const std::optional<AccountMap>& accounts) {
    if (tasks.empty()) return;
    std::optional<StatusMap> statuses;
    // Without the account list the statuses stay unset rather than empty, which NeedsReauth takes
    // as "do not judge".
    if (accounts) {
      statuses.emplace();
      for (const auto& [id, a] : *accounts) (*statuses)[id] = a.status;
    }
    for (const auto& task : tasks) {
      // The schedule is tested first, so credentials are opened and remotes queried only for tasks
      // that could be paused, and an already disabled task is not written again.
      if (!RecursEnabled(task.schedule) || !NeedsReauth(ctx, task, statuses)) continue;
      if (auto st = PauseTask(ctx, task); !st) {
        o_.log->Warn("remote backup post restore: failed to pause re-auth-needed task {} (type={}): {}", IdText(task.id),
                     task.remote.type, st.error());
      } else {
        o_.log->Info("remote backup post restore: paused task {} (type={}) pending re-authentication", IdText(task.id),
                     task.remote.type);
      }
    }
  }

  bool NeedsReauth(const Context& ctx, const RemoteBackupTask& task, const std::optional<StatusMap>& statuses) {
    const std::string& type = task.remote.type;
    if (IsAccountType(type)) {
      // Not knowing counts as no need: a failed account listing must not disable every
      // account-based task.
      if (!task.remote.account_id || !statuses) return false;
      const auto it = statuses->find(*task.remote.account_id);
      // An expired account pauses its task even if the credential decrypts. An account missing
      // from the map falls through to the credential test.
      if (it != statuses->end() && it->second == kStatusExpired) return true;
      return !o_.account_mgr->CredentialDecryptable(ctx, *task.remote.account_id);
    }
    if (type == model::kRemoteSMB) return o_.smb_server && !o_.smb_server->RemoteHasPassword(ctx, task);
    if (type == model::kRemoteRsync) {
      const auto& secret = task.remote.encrypted_secret;
      // The reverse default of the SMB line above: without a cryptor no rsync secret can be
      // opened, so the task counts as needing its password.
      if (!secret || secret->empty() || !o_.cred_cryptor) return true;
      return !o_.cred_cryptor->Decrypt(*secret).has_value();
    }
    return false;
  }

  pellix::Status PauseTask(const Context& ctx, const RemoteBackupTask& task) {
    RemoteBackupTaskUpdate update;
    // The whole schedule is copied and just the enable flag changed, so interval, days and run
    // times survive for when the owner turns it on again.
    update.schedule = task.schedule;
    update.schedule->enable = false;
    PX_TRY(o_.task_mgr->PatchTask(ctx, task.id, update, false));
    return pellix::Ok();
  }

  void FlagXQSInheritanceTasks(const Context& ctx, const std::vector<RemoteBackupTask>& tasks) {
    std::vector<Uuid> ids;
    for (const auto& t : tasks) {
      if (t.remote.type == model::kRemoteXQS) ids.push_back(t.id);
    }
    // Without cloud tasks the probe is not made at all.
    if (ids.empty() || !o_.xqs_prober) return;
    auto has_data = o_.xqs_prober->HasCloudSpaceData(ctx);
    // Must precede the general error branch below; otherwise a console without cloud storage would
    // have its tasks flagged as after a failed probe.
    if (!has_data && pellix::Is(has_data.error(), xqsbackup::kErrCloudStorageNotConfigured)) return;
    if (has_data && *has_data) return;
    if (!has_data) {
      o_.log->Warn("remote backup post restore: XQS cloud probe failed, flagging inheritance (fail-closed): {}",
                   has_data.error());
    }
    // Reached with an answer of "no data" or with a probe error; both flag every collected task.
    for (const auto& id : ids) {
      if (auto st = o_.task_mgr->MarkXQSInheritancePending(ctx, id); !st) {
        o_.log->Warn("remote backup post restore: failed to flag XQS task {} for inheritance: {}", IdText(id), st.error());
      } else {
        o_.log->Info("remote backup post restore: XQS task {} flagged pending inheritance decision", IdText(id));
      }
    }
  }

  RestoreHelperOptions o_;
};

}  // namespace

std::shared_ptr<RestoreHelper> NewRestoreHelper(RestoreHelperOptions options) {
  return std::make_shared<restoreHelper>(std::move(options));
}

}  // namespace tavix::remotebackup

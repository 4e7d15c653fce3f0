// The one-shot move of the secrets of older tasks into accounts: one account per owner,
// remote type and remote account; each task linked to its account, and the secret in
// its rclone remote emptied. The flag remote_backup_account_initialized of the settings
// row records that it completed.
#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/remotebackup/account/manager.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::account {
namespace {

std::string Id(const Uuid& id) { return tvorm::ToString(id); }

// Joins the same three values that SaveAccounts passes as its conflict columns, so one entry of
// the index stands for one stored row. Two s3 tasks of user U with the remote account AKIABOB both
// give "U-s3-AKIABOB" and share an account.
std::string IndexKey(const Uuid& user_id, std::string_view remote_type, std::string_view remote_account) {
  return fmt::format("{}-{}-{}", Id(user_id), remote_type, remote_account);
}

// A non-empty text parameter of a raw configuration.
std::optional<std::string> TextParameter(const rclone::RawConfig& raw, std::string_view key) {
  auto it = raw.find(key);
  // A missing key, a value of another JSON type and an empty string all come back as nullopt, so
  // callers need a single fallback.
  if (it == raw.end() || !it->second.is_string() || it->second.as_string().empty()) return std::nullopt;
  return std::string(it->second.as_string());
}

}  // namespace

pellix::Result<std::string> getAccount(const RemoteBackupTask& task) {
  const auto& r = task.remote;
  // The remote type decides which field names the account; an unset field and an empty one fail
  // alike.
  if (IsOAuth2Type(r.type)) {
    if (!r.oauth2_account || r.oauth2_account->empty()) return pellix::Failf("missing oauth2account");
    return *r.oauth2_account;
  }
  if (IsAccessKeyType(r.type)) {
    if (!r.access_key || r.access_key->empty()) return pellix::Failf("missing access key");
    return *r.access_key;
  }
  return pellix::Failf("task not supported");
}

std::string extractAccountMetadata(std::string_view remote_type, const rclone::RawConfig& raw) {
  // The result is a JSON object in every case, so the metadata text can be parsed without a check
  // for empty. A OneDrive remote with drive_type "business" gives {"driveType":"business"}; one
  // without it gives "{}".
  if (remote_type != model::kRemoteOneDrive) return "{}";
  auto drive_type = TextParameter(raw, "drive_type");
  if (!drive_type) return "{}";
  return boost::json::serialize(boost::json::object{{"driveType", *drive_type}});
}

// Only reads: the remote keeps its secret until Migrate has stored the account and linked the
// task. A failure here therefore leaves the task working as before.
pellix::Result<accountManager::TaskSecret> accountManager::getAccountAndCredential(const pellix::Context& ctx,
                                                                                   const RemoteBackupTask& task,
                                                                                   const Late& late) {
  PX_ASSIGN_OR_RETURN(std::string account, getAccount(task));
  const std::string& type = task.remote.type;
  const bool oauth2 = IsOAuth2Type(type);
  // A task without a remote id uses the name "task-" plus its own id. Migrate builds the name in
  // the same way when it empties the secret, and the two must agree or another remote would be
  // updated.
  const std::string remote = task.remote.id.empty() ? "task-" + Id(task.id) : task.remote.id;
  const auto& adapter = oauth2 ? late.oauth2_adapter : late.s3_adapter;
  if (!adapter) return pellix::Failf("{} adapter not set", oauth2 ? "OAuth2" : "S3");
  auto raw = adapter->GetConfig(ctx, remote);
  if (!raw) return pellix::Failf("get {} config for remote {}: {}", oauth2 ? "OAuth2" : "S3", remote, raw.error());
  const std::string_view param = SecretParameter(type);
  if (param.empty()) return pellix::Failf("invalid cfg for type {}", type);
  auto it = raw->find(param);
  // An absent or non-text parameter is an ordinary failure, unlike the empty text below.
  if (it == raw->end() || !it->second.is_string()) {
    return pellix::Failf("credential parameter '{}' not found in rclone config for remote {}", param, remote);
  }
  std::string credential(it->second.as_string());
  // An empty secret gets its own error code, by which Migrate tells a remote that was emptied
  // earlier from a real failure and logs it as information only.
  if (credential.empty()) {
    return pellix::Fail(
        pellix::Wrapf(pellix::Error(kErrCredentialAlreadyCleared), "parameter '{}' for remote {}", param, remote));
  }
  std::string remote_account = account;
  if (type == model::kRemoteOneDrive) {
    if (auto drive = TextParameter(*raw, "drive_id")) remote_account = *drive;
  }
  return TaskSecret{std::move(account), std::move(remote_account), std::move(credential), extractAccountMetadata(type, *raw)};
}

bool accountManager::isInitialized(const pellix::Context& ctx) {
  auto rows = o_.db->Query(ctx, "SELECT remote_backup_account_initialized FROM settings LIMIT 1");
  // A failed query, an empty table and a NULL flag all count as not initialized, so Migrate goes
  // on in each of these cases.
  if (!rows || rows->empty()) return false;
  auto v = (*rows)[0][0].Bool();
  return v && *v;
}

pellix::Status accountManager::setInitialized(const pellix::Context& ctx) {
  PX_TRY(o_.db->Query(ctx, "UPDATE settings SET remote_backup_account_initialized = true"));
  return pellix::Ok();
}

pellix::Result<std::vector<RemoteBackupAccount>> accountManager::SaveAccounts(const pellix::Context& ctx,
                                                                              std::vector<RemoteBackupAccount>& accounts) {
  // One statement for all: every account is stored, or none.
  PX_ASSIGN_OR_RETURN(auto tx, o_.db->Begin(ctx));
  for (auto& a : accounts) {
    a.updated_at = tvorm::Now();
    // The second list holds what a repeated key overwrites. The loop works on references, so the
    // accounts returned after the commit are the same objects that were passed to Upsert.
    PX_TRY(tvorm::Upsert(tx, model::RemoteBackupAccountTable(), a, {"user_id", "remote_type", "remote_account"},
                         {"account", "credential", "status", "updated_at", "metadata"}));
  }
  PX_TRY(tx.Commit());
  return accounts;
}

// Works in an order that keeps each secret in at least one place: read it from the remote, commit
// the account, link the task, and only then empty the remote. Failures are logged, not returned.
// An early return leaves the flag unset, so a later call starts again.
void accountManager::Migrate() {
  const auto& log = o_.log;
  const pellix::Context ctx = pellix::Context::Background();
  if (isInitialized(ctx)) {
    log->Info("remote backup accounts have been initialized");
    return;
  }
  log->Info("migration: starting remote backup accounts initialization");
  // One snapshot serves the whole pass, so the adapter that read a secret is also the one that
  // empties it.
  const Late late = Collaborators();
  if (!late.tasks) {
    log->Error("migration: failed to get tasks: {}", "task manager not set");
    return;
  }
  auto tasks = late.tasks->GetTasks(ctx);
  if (!tasks) {
    log->Error("migration: failed to get tasks: {}", tasks.error());
    return;
  }
  auto existing = AllAccounts(ctx);
  if (!existing) {
    log->Error("migration: failed to query existing accounts: {}", existing.error());
    return;
  }
  std::map<std::string, RemoteBackupAccount> index;
  // The key is built before the assignment empties the account, as std::move by itself moves
  // nothing.
  for (auto& a : *existing) index[IndexKey(a.user_id, a.remote_type, a.remote_account)] = std::move(a);

  std::set<std::string> touched;
  std::set<std::string> created;  // accounts this pass made (not the user's earlier ones)
  std::vector<std::pair<const RemoteBackupTask*, std::string>> pending;  // task and its index key
  for (const auto& task : *tasks) {
    log->Info("migration: processing task {} (name={}, type={})", Id(task.id), task.name, task.remote.type);
    // Tasks of types without an account, such as smb, and tasks that already have an account id
    // need no move.
    if (!(IsOAuth2Type(task.remote.type) || IsAccessKeyType(task.remote.type)) || task.remote.account_id) continue;
    auto secret = getAccountAndCredential(ctx, task, late);
    if (!secret) {
      if (pellix::Is(secret.error(), kErrCredentialAlreadyCleared)) {
        log->Info("migration: skipping task {}, credential already cleared (post-downgrade scenario): {}", Id(task.id),
                  secret.error());
      } else {
        log->Error("migration: failed to get account and credential for task {}: {}", Id(task.id), secret.error());
      }
      continue;
    }
    const std::string key = IndexKey(task.user_id, task.remote.type, secret->remote_account);
    auto it = index.find(key);
    if (it != index.end()) {
      // The new secret replaces the one in memory, so among tasks with the same key the last in
      // the list wins. With g1 before g2 for one Google account, the account ends up with the
      // token of g2.
      it->second.credential.text = secret->credential;
      it->second.account = secret->account;
      it->second.metadata.text = secret->metadata;
      it->second.status = std::string(kStatusActive);
    } else {
      RemoteBackupAccount a;
      a.account = secret->account;
      a.user_id = task.user_id;
      a.remote_type = task.remote.type;
      a.remote_account = secret->remote_account;
      a.credential.text = secret->credential;
      a.status = std::string(kStatusActive);
      a.metadata.text = secret->metadata;
      index.emplace(key, std::move(a));
      created.insert(key);
    }
    touched.insert(key);
    // The pointer refers into the task list, which must stay alive and unchanged until the linking
    // loop below is done.
    pending.emplace_back(&task, key);
  }

  if (!touched.empty()) {
    std::vector<RemoteBackupAccount> save;
    // Writes back only the accounts that a task supplied a secret for, each once, since touched is
    // a set. Other existing accounts stay out of the save.
    for (const auto& key : touched) save.push_back(index[key]);
    auto saved = SaveAccounts(ctx, save);
    if (!saved) {
      log->Error("migration: failed to batch save accounts: {}", saved.error());
      return;
    }
    std::vector<std::string> ids;
    for (const auto& a : *saved) {
      ids.push_back(Id(a.id));
      // Puts the saved accounts back into the index, because the linking loop takes the account id
      // from there.
      index[IndexKey(a.user_id, a.remote_type, a.remote_account)] = a;
    }
    log->Info("migration: successfully saved {} accounts: [{}]", saved->size(), fmt::join(ids, " "));
  } else {
    log->Info("migration: no accounts to save");
  }

  int migrated = 0;
  for (const auto& [task, key] : pending) {
    const Uuid account_id = index[key].id;
    const std::string task_id = Id(task->id);
    // The link comes before the secret is emptied. In the opposite order, a failed link would
    // leave the task with neither an account nor a secret of its own.
    auto linked = o_.db->Query(ctx, "UPDATE remote_backup_tasks SET remote_account_id = $1 WHERE id = $2",
                               tvorm::Bind(account_id), tvorm::Bind(task->id));
    if (!linked) {
      log->Error("migration: failed to update task {} with account_id: {}", task_id, linked.error());
      continue;
    }
    log->Info("migration: updated task {} with account_id {} in database", task_id, Id(account_id));
    const bool oauth2 = IsOAuth2Type(task->remote.type);
    const std::string kind = oauth2 ? "OAuth2" : "S3";
    const auto& adapter = oauth2 ? late.oauth2_adapter : late.s3_adapter;
    const std::string remote = task->remote.id.empty() ? "task-" + task_id : task->remote.id;
    // The adapter cannot be null here: a task is pending only after getAccountAndCredential used
    // the same adapter from the same snapshot. One call sets the account id and empties the
    // secret.
    auto st = adapter->UpdateConfig(ctx, remote,
                                    {rclone::WithUpdateConfigParameter("account_id", Id(account_id)),
                                     rclone::WithUpdateConfigParameter(std::string(SecretParameter(task->remote.type)), ""),
                                     rclone::WithUpdateConfigOpt("nonInteractive", true)});
    if (st) {
      log->Info("migration: successfully updated {} config for remote {}", kind, remote);
      ++migrated;
      continue;
    }
    log->Error("migration: failed to update {} config for remote {}: {}", kind, remote, st.error());
    auto rollback =
        o_.db->Query(ctx, "UPDATE remote_backup_tasks SET remote_account_id = NULL WHERE id = $1", tvorm::Bind(task->id));
    if (rollback) {
      log->Warn("migration: rolled back task {} account_id due to config update failure", task_id);
      // The task keeps its own secret in its remote; an account this pass made that no
      // task uses would be deleted as idle later and its token revoked under the task. It
      // goes now, unrevoked. An account the user had before stays.
      if (!created.contains(key)) continue;
      // NOT EXISTS spares an account that another task already uses: if g1 is linked and the
      // update for g2 fails, the account stays for g1.
      auto orphan = o_.db->Query(ctx,
                                 "DELETE FROM remote_backup_accounts WHERE id = $1 AND NOT EXISTS "
                                 "(SELECT 1 FROM remote_backup_tasks WHERE remote_account_id = $1)",
                                 tvorm::Bind(account_id));
      if (!orphan) log->Error("migration: failed to remove unused account {}: {}", Id(account_id), orphan.error());
    } else {
      log->Error("migration: failed to rollback task {} account_id after config update failure: {}", task_id, rollback.error());
    }
  }

  // With two pending tasks and none migrated the flag stays unset and the next start tries again;
  // with one of two migrated it is set. An empty list also passes, so an installation without such
  // tasks finishes at once.
  if (!pending.empty() && migrated == 0) {
    log->Error("migration: all tasks are failed");
    return;
  }
  if (auto st = setInitialized(ctx); !st) {
    log->Error("migration: failed to mark migration as initialized: {}", st.error());
    return;
  }
  log->Info("migration: remote backup accounts migration completed successfully (created {} accounts, updated {} tasks)",
            index.size(), pending.size());
  // Runs after the flag is stored, so a failed check is logged but does not cause the migration to
  // repeat.
  if (late.health) {
    log->Info("migration: starting initial account status check");
    if (auto st = CheckAccountsStatus(ctx); !st) {
      log->Error("migration: failed to run initial account status check: {}", st.error());
    } else {
      log->Info("migration: initial account status check completed");
    }
  }
}

}  // namespace tavix::remotebackup::account

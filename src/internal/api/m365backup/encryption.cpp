// The batch task encryption route and the realtime notifications of migrations.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/backend.h"
#include "internal/api/m365backup/internal.h"
#include "internal/api/m365backup/requests.h"

namespace tavix::api::m365backup {

namespace json = boost::json;

namespace {

struct EncryptionEntry {
  std::string task_id;
  bool encryption_enabled = false;
};

// {"tasks": [{"taskId", "encryptionEnabled"}, ...]}: at least one entry, each with a task id.
std::optional<std::vector<EncryptionEntry>> BindBatch(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  TasksEncryptionReq q;
  if (!ReadMembersChecked(*o, q) || q.tasks.empty()) return std::nullopt;
  std::vector<EncryptionEntry> out;
  for (const auto& t : q.tasks) {
    if (t.taskId.empty()) return std::nullopt;
    out.push_back({t.taskId, t.encryptionEnabled.value_or(false)});
  }
  return out;
}

}  // namespace

void M365BackupApi::InstallMigrationNotifications() {
  auto notify = deps_.notify;
  auto log = deps_.log;
  B().SetMigrationCallbacks(
      [notify, log](const m3::MigrationProgressEvent& e) {
        json::object payload{{"taskId", e.task_id},
                             {"progress", e.progress},
                             {"status", e.status},
                             {"targetState", e.target_state}};
        if (e.eta_seconds > 0) payload["eta"] = e.eta_seconds;
        if (notify) notify(kEventMigrationProgress, payload);
      },
      [notify](const std::string& task_id, const std::string&, const m3::EncryptionMigrationTargetState& target) {
        if (notify) notify(kEventMigrationCompleted, json::object{{"taskId", task_id}, {"targetState", target}});
      },
      [notify](const std::string& task_id, const std::string&, const m3::EncryptionMigrationTargetState& target,
               const std::string& error) {
        if (notify) {
          notify(kEventMigrationFailed, json::object{{"taskId", task_id}, {"targetState", target}, {"error", error}});
        }
      });
}

void M365BackupApi::ReportMigrationWhenDone(std::shared_ptr<svc::BatchResults> results, bool encrypt,
                                            const std::optional<Performer>& user) const {
  if (!results) return;
  // The migrations run on the service whether or not the wait starts; a refused wait
  // (logged by Background) only loses the audit events.
  if (!user) {
    (void)Background("migration wait", [results](const pellix::Context& ctx) { (void)results->Receive(ctx); });
    return;
  }
  (void)Background("migration events", [this, results, encrypt, user = *user](const pellix::Context& ctx) {
    auto r = results->Receive(ctx);
    if (r) SendBatchEncryptionEvent(deps_, r->succeeded, r->failed, encrypt, user);
  });
}

void M365BackupApi::UpdateTasksEncryption(tree::Context& c) const {
  auto raw = JSONBody(c);
  auto entries = raw ? BindBatch(*raw) : std::nullopt;
  if (!entries) return f().AbortWithError(c, 400, "invalid request body", nullptr);
  log()->Info("batch updating encryption for {} M365 tasks", entries->size());
  // A stopped handler object waits for no migration any more: refused before any task
  // row changes, so nothing is switched that no one follows.
  if (!BackgroundOpen()) {
    pellix::Error cause("the backup API has stopped");
    return f().AbortWithInternalError(c, 500, "failed to start encryption update", &cause);
  }

  std::optional<Performer> admin;
  std::optional<pellix::Error> admin_err;
  {
    auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
    pellix::Result<std::string> name = pellix::Fail(pellix::Error("no identity service"));
    if (user.UniqueID.empty()) {
      name = pellix::Fail(pellix::Error("no login user"));
    } else if (deps_.identity) {
      auto found = deps_.identity(c.Req.ctx, user.UniqueID);
      name = found ? pellix::Result<std::string>(found->Name()) : pellix::Fail(found.error());
    }
    if (name) {
      admin = Performer{user.UniqueID, *name};
    } else {
      admin_err = name.error();
      log()->Warn("failed to get admin user for batch encryption event: {}", name.error());
    }
  }

  std::vector<TaskEncryptionResultAnswer> results;
  std::vector<svc::TaskBatchInfo> to_encrypt, to_decrypt;
  int ok = 0;
  for (const auto& e : *entries) {
    TaskEncryptionResultAnswer r{.taskId = e.task_id, .success = false, .error = std::nullopt};
    auto fail = [&](std::string_view why) {
      r.error = std::string(why);
      results.push_back(std::move(r));
    };
    auto task = B().GetTask(e.task_id, false);
    if (!task) {
      fail(pellix::Is(task.error(), m3::kErrTaskNotFound) ? "task not found" : "failed to get task");
      continue;
    }
    if (task->encryption_enabled != e.encryption_enabled) {
      task->encryption_enabled = e.encryption_enabled;
      auto changed = B().UpdateTaskEncryptionOnly(*task);
      if (!changed) {
        log()->Warn("update encryption of M365 task {}: {}", e.task_id, changed.error());
        fail(pellix::Is(changed.error(), m3::kErrStoragePoolIsLocked) ? "storage pool is locked"
                                                                       : "failed to update task");
        continue;
      }
      if (*changed) {
        svc::TaskBatchInfo info{e.task_id, task->name, ""};
        (e.encryption_enabled ? to_encrypt : to_decrypt).push_back(std::move(info));
      }
    }
    r.success = true;
    ++ok;
    results.push_back(std::move(r));
  }

  for (bool encrypt : {true, false}) {
    auto& batch = encrypt ? to_encrypt : to_decrypt;
    if (batch.empty()) continue;
    auto handle = B().EncryptTasksBatch(batch, encrypt);
    if (!admin) {
      log()->Warn("batch {} started but audit event skipped: failed to get admin user: {}",
                  encrypt ? "encryption" : "decryption", admin_err ? admin_err->message() : std::string());
    }
    ReportMigrationWhenDone(std::move(handle.results), encrypt, admin);
  }

  const int total = static_cast<int>(entries->size());
  using pellix::http::router::ToAnswer;
  if (ok == total) {
    return c.JSON(200, ToAnswer(TasksEncryptionAnswer{
                           .message = fmt::format("Successfully started encryption update for {} tasks", total),
                           .results = std::move(results)}));
  }
  if (ok == 0) {
    return c.JSON(400, ToAnswer(TasksEncryptionAnswer{.message = "Failed to update any tasks", .results = std::move(results)}));
  }
  c.JSON(207, ToAnswer(TasksEncryptionAnswer{
                  .message = fmt::format("Partially started: {} succeeded, {} failed", ok, total - ok),
                  .results = std::move(results)}));
}

}  // namespace tavix::api::m365backup

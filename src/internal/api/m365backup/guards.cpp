// The guards of the routes (task and pool ready, encryption lock) and the answers
// several handlers share: a locked pool, a failed task opening, the acting user.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/backend.h"

namespace tavix::api::m365backup {

void M365BackupApi::TaskPoolReady(tree::Context& c) const {
  const std::string task_id = c.Param("taskId");
  auto task = B().GetTask(task_id, false);
  if (!task) {
    if (pellix::Is(task.error(), m3::kErrTaskNotFound)) return f().AbortWithError(c, 404, "task not found", &task.error());
    return f().AbortWithInternalError(c, 500, "get task failed", &task.error());
  }
  (void)RequireProvisionedStoragePool(c, task->storage_pool_id, "m365 task " + task_id);  // answered when false
}

bool M365BackupApi::RequireProvisionedStoragePool(tree::Context& c, std::string_view pool_id,
                                                  std::string_view label) const {
  const std::string prefix = label.empty() ? std::string() : fmt::format("{}: ", label);
  if (!deps_.pool_state) {
    pellix::Error cause(pellix::Kind::kUnavailable, "no pool-readiness manager");
    log()->Warn("{}storage pool {} unavailable: {}", prefix, pool_id, cause);
    f().AbortWithError(c, 400, "storage pool unavailable", &cause);
    return false;
  }
  auto pool = deps_.pool_state(c.Req.ctx, pool_id);
  if (!pool) {
    log()->Warn("{}storage pool {} unavailable: {}", prefix, pool_id, pool.error());
    f().AbortWithError(c, 400, "storage pool unavailable", &pool.error());
    return false;
  }
  if (pool->storage_found) {
    log()->Warn("{}storage pool {} is a found pool (status={}), m365 backup unavailable", prefix, pool_id, pool->status);
    pellix::Error cause(fmt::format("pool status {}", pool->status));
    f().AbortWithError(c, 403, "m365 backup is not available on found storage pools", &cause);
    return false;
  }
  if (pool->provision_state != kPoolProvisioned) {
    log()->Warn("{}storage pool {} not ready (state={})", prefix, pool_id, pool->provision_state);
    pellix::Error cause(fmt::format("provision state {}", pool->provision_state));
    f().AbortWithError(c, 403, "storage pool not ready", &cause);
    return false;
  }
  return true;
}

void M365BackupApi::EncryptionLock(tree::Context& c) const {
  const std::string task_id = c.Param("taskId");
  if (task_id.empty()) return;
  auto task = B().GetTask(task_id, false);
  if (!task) return;  // the pool guard before this one answered a missing task
  if (task->encryption_enabled && B().IsStoragePoolLocked(task->storage_pool_id)) {
    AbortWithStoragePoolLocked(c, task->storage_pool_id, kStoragePoolLockedMessage);
  }
}

void M365BackupApi::AbortWithStoragePoolLocked(tree::Context& c, std::string_view pool_id,
                                               std::string_view message) const {
  log()->Warn("storage pool locked: {}, pool: {}", message, pool_id);
  boost::json::object body{{"err", boost::json::object{{"code", kStoragePoolLockedCode}, {"msg", message}}}};
  if (!pool_id.empty()) body["storagePoolId"] = pool_id;
  c.AbortWithStatusJSON(403, body);
}

bool M365BackupApi::HandleOpenTaskError(tree::Context& c, const pellix::Error* err) const {
  if (err == nullptr) return false;
  if (pellix::Is(*err, m3::kErrTaskNotFound)) {
    f().AbortWithError(c, 404, "task not found", err);
  } else if (pellix::Is(*err, m3::kErrStoragePoolIsLocked)) {
    AbortWithStoragePoolLocked(c, "", kStoragePoolLockedMessage);
  } else {
    f().AbortWithInternalError(c, 500, "open task failed", err);
  }
  return true;
}

std::optional<Performer> M365BackupApi::EventPerformer(tree::Context& c) const {
  auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
  if (user.UniqueID.empty()) return std::nullopt;
  if (!deps_.identity) return std::nullopt;
  auto found = deps_.identity(c.Req.ctx, user.UniqueID);
  if (!found) {
    log()->Warn("failed to get user {} for an audit event: {}", user.UniqueID, found.error());
    return std::nullopt;
  }
  return Performer{user.UniqueID, found->Name()};
}

}  // namespace tavix::api::m365backup

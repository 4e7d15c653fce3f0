// TaskStore: the registered application, tenants as a whole and the tenant's users,
// with the write path of the user synchronisation and the automatic enabling of new users.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_internal.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using store_internal::Bg;
using store_internal::FailWrap;

// Keeps the table to a single tenant. With t1 stored, registering t1 again updates its row, while
// registering t2 fails with kErrMultipleApplicationsNotAllowed. The advisory lock lasts until the
// transaction ends, so the caller's transaction must cover both the check and the write.
pellix::Status TaskStore::CreateApplicationTx(db::Querier& tx, M365Application& app) {
  // Registrations run one at a time: on an empty table there is no row to lock, and two
  // tenants registering side by side would otherwise both be inserted.
  if (auto locked = tvorm::Exec(tx, "SELECT pg_advisory_xact_lock(hashtext('m365_applications'))"); !locked) {
    return FailWrap(locked.error(), "check existing application failed");
  }
  // There is no tenant filter on purpose, as a row of any tenant matters here. Not found is the
  // normal case of a first registration, and other errors stop it.
  auto existing = tvorm::First(tx, M365ApplicationTable(), "FOR UPDATE");
  if (!existing && !pellix::Is(existing.error(), tvorm::kRecordNotFound)) {
    return FailWrap(existing.error(), "check existing application failed");
  }
  if (existing && existing->tenant_id != app.tenant_id) return pellix::Fail(kErrMultipleApplicationsNotAllowed);
  // Every column but created_at takes the new registration's value.
  return tvorm::Upsert(tx, M365ApplicationTable(), app, {"tenant_id"},
                       {"application_id", "tenant_name", "application_object_id", "credentials", "users_delta_link",
                        "service_auth_status", "updated_at"});
}

// Takes the application by value because the transactional variant needs one it can modify.
pellix::Status TaskStore::CreateApplication(M365Application app) {
  return db_->WithTx(Bg(), [&](db::Tx& tx) { return CreateApplicationTx(tx, app); });
}

pellix::Result<M365Application> TaskStore::GetTenantApplication(std::string_view tenant_id) {
  // No tenant id is text that is not UTF-8 or that holds a NUL.
  if (!db::ValidText(tenant_id)) {
    return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in " + M365ApplicationTable().name()));
  }
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // A tenant without an application yields kRecordNotFound, unlike GetApplicationByID, which
  // reports absence as an empty optional.
  return tvorm::First(conn, M365ApplicationTable(), "WHERE tenant_id = $1 ORDER BY application_id", tenant_id);
}

pellix::Result<std::optional<M365Application>> TaskStore::GetApplicationByID(std::string_view application_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  auto app = tvorm::First(conn, M365ApplicationTable(), "WHERE application_id = $1", application_id);
  if (!app) {
    // Absence is a successful, empty answer, so callers see an error only when the lookup itself
    // failed.
    if (pellix::Is(app.error(), tvorm::kRecordNotFound)) return std::optional<M365Application>();
    return pellix::Fail(app.error());
  }
  return std::optional<M365Application>(std::move(*app));
}

// Removes only the application row, and an unknown id is no error. DeleteTenantRecords is the
// method that also checks for tasks and removes the users.
pellix::Status TaskStore::DeleteApplication(std::string_view application_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_applications WHERE application_id = $1", application_id));
  return pellix::Ok();
}

pellix::Result<std::vector<M365Application>> TaskStore::ListApplications() {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // The id breaks ties between equal creation times and so keeps the order stable.
  return tvorm::Find(conn, M365ApplicationTable(), "ORDER BY created_at DESC, application_id");
}

// An unknown tenant matches no row and still returns Ok, so success does not prove that the link
// was stored.
pellix::Status TaskStore::UpdateTenantDeltaLink(std::string_view tenant_id, std::string_view link) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "UPDATE m365_applications SET users_delta_link = $1, updated_at = now() WHERE tenant_id = $2",
                     link, tenant_id));
  return pellix::Ok();
}

pellix::Status TaskStore::SetServiceAuthFailed(std::string_view application_id, M365Service service) {
  const std::string_view key = ServiceKey(service);
  // A service without a key is refused before a connection is taken. Otherwise the status would be
  // filed under an empty name.
  if (key.empty()) return pellix::Failf("unsupported service for auth status: {}", String(service));
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  // Merged in the database, so a concurrent update of another service's entry stays. A
  // stored value that is no object (a JSON null) counts as empty: merging into it would
  // make an array of it.
  PX_TRY(tvorm::Exec(conn,
                     "UPDATE m365_applications SET service_auth_status = (CASE WHEN "
                     "jsonb_typeof(service_auth_status) = 'object' THEN service_auth_status ELSE '{}'::jsonb END) || "
                     "jsonb_build_object($1::text, $2::text), updated_at = now() WHERE application_id = $3",
                     key, kAuthFailed, application_id));
  return pellix::Ok();
}

namespace {

// Inserts each user, or overwrites the synchronised fields of the stored row.
pellix::Status SaveUsers(db::Querier& tx, std::vector<User> users) {
  for (auto& u : users) {
    PX_TRY(tvorm::Upsert(tx, UserTable(), u, {"tenant_id", "user_id"},
                         {"user_principal_name", "display_name", "user_type", "deleted", "synced_at",
                          "change_version"}));
  }
  return pellix::Ok();
}

// Enables the non-guest users in every task of the tenant that enables new users
// automatically; a state that exists already only gets enabled.
pellix::Status AutoEnableUsers(db::Querier& tx, std::string_view tenant_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return pellix::Ok();
  auto kept_rows = tvorm::Pluck<std::string>(
      tx, "SELECT user_id FROM m365_users WHERE tenant_id = $1 AND user_id = ANY($2) AND user_type <> 'Guest'",
      tenant_id, ids);
  if (!kept_rows) return FailWrap(kept_rows.error(), "filter guest users");
  if (kept_rows->empty()) return pellix::Ok();
  // Page order, each id once: one statement may not write the same state twice.
  std::vector<std::string> kept;
  // The query returns rows in no fixed order, so the input list drives the loop. For ids b, a, b
  // with both users kept, the result is b, a.
  for (const auto& id : ids) {
    if (std::find(kept_rows->begin(), kept_rows->end(), id) != kept_rows->end() &&
        std::find(kept.begin(), kept.end(), id) == kept.end()) {
      kept.push_back(id);
    }
  }
  auto tasks = tvorm::Find(tx, M365BackupTaskTable(),
                           "WHERE tenant_id = $1 AND local_deleted_at IS NULL AND auto_enable_new_users = true "
                           "ORDER BY created_at, id",
                           tenant_id);
  if (!tasks) return FailWrap(tasks.error(), "fetch tasks for enabling users");
  std::vector<Uuid> task_ids;
  std::vector<std::string> entity_ids;
  std::vector<std::int64_t> services;
  // The three vectors are parallel: index i of each describes one state, and unnest joins them
  // again by position. All three must grow together, because unnest fills a shorter array with
  // NULLs.
  for (const auto& t : *tasks) {
    for (M365Service s : t.services.ToSlice()) {
      for (const auto& id : kept) {
        task_ids.push_back(t.id);
        entity_ids.push_back(id);
        services.push_back(static_cast<std::int64_t>(s));
      }
    }
  }
  // Reached when no task enables new users automatically or when those tasks have no services.
  if (task_ids.empty()) return pellix::Ok();
  // A conflict changes nothing but the enabled flag, so an existing state keeps its status. Rows
  // use entity_type 1, the same value by which MarkUsersDeletedTx finds users' states.
  auto inserted = tvorm::Exec(
      tx,
      "INSERT INTO m365_task_service_backup_states (task_id, entity_type, entity_id, service, enabled, status) "
      "SELECT t, 1, e, s, true, 1 FROM unnest($1::uuid[], $2::text[], $3::bigint[]) AS x(t, e, s) "
      "ON CONFLICT (task_id, entity_type, entity_id, service) DO UPDATE SET enabled = true",
      task_ids, entity_ids, services);
  if (!inserted) return FailWrap(inserted.error(), "enable users failed");
  return pellix::Ok();
}

}  // namespace

// Keeps the user rows and only flags them, then switches off their backup states. Both updates
// share one timestamp and belong in one transaction, so that no deleted user stays enabled.
pellix::Status TaskStore::MarkUsersDeletedTx(db::Querier& tx, std::string_view tenant_id,
                                            const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return pellix::Ok();
  const Time now = tvorm::Now();
  auto marked = tvorm::Exec(tx,
                            "UPDATE m365_users SET deleted = true, synced_at = $1, updated_at = $1 "
                            "WHERE tenant_id = $2 AND user_id = ANY($3)",
                            now, tenant_id, user_ids);
  if (!marked) return FailWrap(marked.error(), "mark users deleted");
  // States carry no tenant of their own in this statement, so the subquery limits it to the
  // tenant's tasks. The same user id in another tenant's task is left alone.
  auto disabled = tvorm::Exec(tx,
                              "UPDATE m365_task_service_backup_states SET enabled = false, updated_at = $1 "
                              "WHERE entity_type = 1 AND entity_id = ANY($2) "
                              "AND task_id IN (SELECT id FROM m365_backup_tasks WHERE tenant_id = $3)",
                              now, user_ids, tenant_id);
  if (!disabled) return FailWrap(disabled.error(), "disable deleted users failed");
  return pellix::Ok();
}

// Sorts one batch of users into new, changed and deleted by comparing it with the stored rows,
// then writes each group in a single transaction. Stored users that are missing from the batch are
// not touched, so a removal has to arrive as an entry with deleted set.
pellix::Status TaskStore::SyncUsers(std::string_view tenant_id, const std::vector<User>& users,
                                    bool skip_auto_enable) {
  if (users.empty()) return pellix::Ok();
  return db_->WithTx(Bg(), [&](db::Tx& tx) -> pellix::Status {
    std::vector<std::string> ids;
    ids.reserve(users.size());
    for (const auto& u : users) ids.push_back(u.user_id);
    // Locks the stored rows until the transaction ends, so the comparison stays valid for the
    // writes. Locking in user_id order keeps two overlapping synchronisations from waiting for
    // each other in a circle.
    auto stored_rows =
        tvorm::Find(tx, UserTable(), "WHERE tenant_id = $1 AND user_id = ANY($2) ORDER BY user_id FOR UPDATE",
                    tenant_id, ids);
    if (!stored_rows) return FailWrap(stored_rows.error(), "fetch existing users");
    // The map points into stored_rows, which must stay alive and unchanged while the loop uses it.
    std::unordered_map<std::string, const User*> stored;
    for (const auto& u : *stored_rows) stored.emplace(u.user_id, &u);

    std::vector<User> fresh, changed;
    std::vector<std::string> fresh_ids, gone_ids;
    for (const auto& u : users) {
      auto it = stored.find(u.user_id);
      if (it == stored.end()) {
        if (u.deleted) continue;  // never stored and already removed
        fresh.push_back(u);
        fresh_ids.push_back(u.user_id);
        continue;
      }
      const User& old = *it->second;
      // Only these four fields decide whether a row is written. A user for whom nothing but
      // synced_at or change_version differs is skipped, so the stored values of those two fields
      // do not advance.
      if (u.user_principal_name == old.user_principal_name && u.display_name == old.display_name &&
          u.user_type == old.user_type && u.deleted == old.deleted) {
        continue;
      }
      if (u.deleted) {
        // Only the id is kept: the row gets flagged, and other fields that changed along with the
        // deletion are not saved.
        gone_ids.push_back(u.user_id);
      } else if (old.deleted) {
        fresh.push_back(u);  // back in the directory: like a new user
        fresh_ids.push_back(u.user_id);
      } else {
        changed.push_back(u);
      }
    }
    if (!fresh.empty()) {
      // The users are moved away here, which is why their ids were collected separately. Saving
      // comes first because the enabling step looks the users up in the table.
      if (auto st = SaveUsers(tx, std::move(fresh)); !st) return FailWrap(st.error(), "save users failed");
      if (!skip_auto_enable) {
        if (auto st = AutoEnableUsers(tx, tenant_id, fresh_ids); !st) {
          return FailWrap(st.error(), "auto-enable new users failed");
        }
      }
    }
    if (!changed.empty()) {
      // Changed users are saved without the enabling step, so a rename does not switch a disabled
      // backup on again.
      if (auto st = SaveUsers(tx, std::move(changed)); !st) return FailWrap(st.error(), "save users failed");
    }
    if (!gone_ids.empty()) {
      if (auto st = MarkUsersDeletedTx(tx, tenant_id, gone_ids); !st) {
        return FailWrap(st.error(), "mark users deleted failed");
      }
    }
    return pellix::Ok();
  });
}

pellix::Result<std::vector<std::string>> TaskStore::GetActiveUserIDsForTenant(std::string_view tenant_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  return tvorm::Pluck<std::string>(
      conn, "SELECT user_id FROM m365_users WHERE tenant_id = $1 AND deleted = false ORDER BY user_id", tenant_id);
}

// Counts the users marked deleted as well, so the number can exceed the length of
// GetActiveUserIDsForTenant's list.
pellix::Result<std::int64_t> TaskStore::CountUsersForTenant(std::string_view tenant_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_ASSIGN_OR_RETURN(auto n, tvorm::Pluck<std::int64_t>(conn, "SELECT count(*) FROM m365_users WHERE tenant_id = $1",
                                                         tenant_id));
  return n.empty() ? 0 : n.front();
}

// Removes the rows for good, unlike MarkUsersDeleted, and leaves the backup states as they are.
pellix::Status TaskStore::DeleteUsersByTenant(std::string_view tenant_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(Bg()));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM m365_users WHERE tenant_id = $1", tenant_id));
  return pellix::Ok();
}

pellix::Status TaskStore::MarkUsersDeleted(std::string_view tenant_id, const std::vector<std::string>& user_ids) {
  // Saves opening a transaction that would have nothing to do.
  if (user_ids.empty()) return pellix::Ok();
  return db_->WithTx(Bg(), [&](db::Tx& tx) { return MarkUsersDeletedTx(tx, tenant_id, user_ids); });
}

// Deletes a tenant's application and users, but only once no live task is left. It takes several
// statements that depend on the lock, so the caller must run it inside a transaction.
pellix::Status TaskStore::DeleteTenantRecordsTx(db::Querier& tx, std::string_view tenant_id) {
  // Such a tenant has no rows to delete (see GetTenantApplication).
  if (!db::ValidText(tenant_id)) return pellix::Ok();
  // The tenant's application rows are locked before the tasks are counted: an import
  // holds them while it creates its task, so the count waits for it and sees the task.
  if (auto locked = tvorm::Exec(tx, "SELECT 1 FROM m365_applications WHERE tenant_id = $1 FOR UPDATE", tenant_id);
      !locked) {
    return FailWrap(locked.error(), "count tasks");
  }
  // Locally deleted tasks do not count. A tenant with just such tasks can be removed, and their
  // rows stay in the task table.
  auto count = tvorm::Pluck<std::int64_t>(
      tx, "SELECT count(*) FROM m365_backup_tasks WHERE tenant_id = $1 AND local_deleted_at IS NULL", tenant_id);
  if (!count) return FailWrap(count.error(), "count tasks");
  const std::int64_t n = count->empty() ? 0 : count->front();
  // Returns before the first DELETE, so a refused tenant keeps all its records.
  if (n > 0) return pellix::Fail(pellix::Error(pellix::Kind::kConflict, fmt::format("tenant still has {} task(s)", n)));
  if (auto st = tvorm::Exec(tx, "DELETE FROM m365_applications WHERE tenant_id = $1", tenant_id); !st) {
    return FailWrap(st.error(), "delete application");
  }
  if (auto st = tvorm::Exec(tx, "DELETE FROM m365_users WHERE tenant_id = $1", tenant_id); !st) {
    return FailWrap(st.error(), "delete users");
  }
  return pellix::Ok();
}

pellix::Status TaskStore::DeleteTenantRecords(std::string_view tenant_id) {
  return db_->WithTx(Bg(), [&](db::Tx& tx) { return DeleteTenantRecordsTx(tx, tenant_id); });
}

// Runs under the caller's context, whereas the other methods here that open their own connection
// use Bg(). Users marked deleted are included, and the query needs no ORDER BY because the set
// sorts the ids.
pellix::Result<std::set<std::string>> TaskStore::ListUserIDsByTenant(const pellix::Context& ctx,
                                                                     std::string_view tenant_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto ids,
                      tvorm::Pluck<std::string>(conn, "SELECT user_id FROM m365_users WHERE tenant_id = $1", tenant_id));
  return std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace tavix::m365backup

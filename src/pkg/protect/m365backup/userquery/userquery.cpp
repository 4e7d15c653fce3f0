#include "pkg/protect/m365backup/userquery/userquery.h"

#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace db = pellix::database;
using Fragment = TenantUserQueryer::Fragment;

namespace {

struct StatusName {
  std::string_view name;
  int priority;
};
constexpr std::array<StatusName, 9> kStatusNames{{
    {"success", 1},
    {"inProgress", 2},
    {"queued", 3},
    {"dataDeleting", 4},
    {"partialSuccess", 5},
    {"failed", 6},
    {"noBackupYet", 7},
    {"unlicensed", 10},
    {"unknown", 100},
}};

constexpr std::string_view kUserGroup = "u.tenant_id, u.user_id, u.user_principal_name, u.display_name, u.user_type, u.deleted";

// The priority of the state `alias` (the user's state updated last among the tasks in
// scope); MIN over the group, which holds one row per user.
std::string StatusCases(std::string_view alias) {
  constexpr std::string_view kCases =
      "MIN(CASE WHEN $joinName.data_deleting THEN 4 "
      "WHEN $joinName.trigger_priority > 0 THEN 3 "
      "WHEN NOT $joinName.enabled THEN 8 "
      "WHEN $joinName.id IS NULL THEN 9 "
      "WHEN $joinName.status = 3 AND $joinName.error_count = 0 THEN 1 "
      "WHEN $joinName.status = 2 THEN 2 "
      "WHEN $joinName.status = 3 AND $joinName.error_count > 0 THEN 5 "
      "WHEN $joinName.status = 4 AND COALESCE($joinName.last_error, '') <> 'unlicensed' THEN 6 "
      "WHEN $joinName.status = 1 THEN 7 "
      "WHEN $joinName.status = 4 AND $joinName.last_error = 'unlicensed' THEN 10 "
      "ELSE 100 END)";
  std::string out(kCases);
  constexpr std::string_view kName = "$joinName";
  for (auto pos = out.find(kName); pos != std::string::npos; pos = out.find(kName, pos + alias.size())) {
    out.replace(pos, kName.size(), alias);
  }
  return out;
}

// Appends a fragment's text and values.
void Append(Fragment& to, const Fragment& f) {
  to.sql += f.sql;
  to.params.insert(to.params.end(), f.params.begin(), f.params.end());
}

// The text with its "?" placeholders numbered $1, $2 ... (quoted text left alone).
std::string Numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  bool quoted = false;
  int n = 0;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

pellix::Result<db::Rows> Run(const pellix::Context& ctx, db::Service& database, const Fragment& f) {
  PX_ASSIGN_OR_RETURN(auto conn, database.Acquire(ctx));
  return conn.Exec(Numbered(f.sql), f.params);
}

db::Param TextArray(const std::vector<std::string>& v) { return tvorm::Codec<std::vector<std::string>>::Encode(v); }

// "VALUES (?::uuid, ?::timestamptz), ..." of every scheduled task's next backup.
pellix::Result<Fragment> BuildTaskNextBackupValues(const pellix::Context& ctx, db::Service& database) {
  constexpr std::string_view kEmpty = "(SELECT NULL::uuid AS task_id, NULL::timestamptz AS next_backup_time)";
  auto conn = database.Acquire(ctx);
  if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn.error()), "fetch tasks failed"));
  auto tasks = tvorm::Find(*conn, M365BackupTaskTable(), "WHERE schedule IS NOT NULL");
  if (!tasks) return pellix::Fail(pellix::Wrap(std::move(tasks.error()), "fetch tasks failed"));
  Fragment out;
  const Time now = tvorm::Now();
  for (const auto& task : *tasks) {
    auto next = task.NextTriggerTime(now);
    if (!next) continue;
    out.sql += out.sql.empty() ? "VALUES (?::uuid, ?::timestamptz)" : ",(?::uuid, ?::timestamptz)";
    out.params.push_back(tvorm::Codec<Uuid>::Encode(task.id));
    out.params.push_back(tvorm::Codec<Time>::Encode(*next));
  }
  if (out.sql.empty()) return Fragment{std::string(kEmpty), {}};
  return out;
}

// The columns of a table's mapping under `alias`, each as "alias.col AS prefix__col".
template <typename T>
std::string PrefixedColumns(const tvorm::Table<T>& table, std::string_view alias, std::string_view prefix) {
  std::string out;
  for (const auto& c : table.columns()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{} AS {}__{}", alias, c.name, prefix, c.name);
  }
  return out;
}

template <typename T>
pellix::Status ScanPrefixed(const tvorm::Table<T>& table, const db::Row& row, std::string_view prefix, T& rec) {
  for (const auto& c : table.columns()) {
    PX_ASSIGN_OR_RETURN(auto field, row.Get(fmt::format("{}__{}", prefix, c.name)));
    PX_TRY(c.decode(rec, field));
  }
  return pellix::Ok();
}

}  // namespace

int StatusPriority(std::string_view name) {
  for (const auto& s : kStatusNames) {
    if (s.name == name) return s.priority;
  }
  return 0;
}

TenantUserQueryer::TenantUserQueryer(std::shared_ptr<db::Service> db, std::string tenant_id,
                                     pellix::logger::LoggerPtr logger)
    : db_(std::move(db)), tenant_id_(std::move(tenant_id)), logger_(logger ? std::move(logger) : pellix::logger::Discard()) {
  // A tenant id no row can hold (not UTF-8, or with a NUL) names no tenant.
  if (db::ValidText(tenant_id_)) {
    conditions_.push_back({"u.tenant_id = ?", {db::Param(tenant_id_)}});
  } else {
    conditions_.push_back({"false", {}});
  }
  conditions_.push_back({"u.user_type != ?", {db::Param(std::string("Guest"))}});
}

TenantUserQueryer& TenantUserQueryer::WithKeyword(std::string_view keyword) {
  // No name holds text that is not UTF-8 or that holds a NUL.
  if (!db::ValidText(keyword)) {
    conditions_.push_back({"false", {}});
    return *this;
  }
  std::string escaped;
  // LIKE's wildcards and its escape character, the backslash, are taken literally.
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string pattern = "%" + escaped + "%";
  conditions_.push_back({"(u.user_principal_name LIKE ? OR u.display_name LIKE ?)", {db::Param(pattern), db::Param(pattern)}});
  return *this;
}

TenantUserQueryer& TenantUserQueryer::WithTaskIDs(std::vector<std::string> ids) {
  if (!ids.empty()) task_ids_ = std::move(ids);
  return *this;
}

TenantUserQueryer& TenantUserQueryer::WithStoragePoolIDs(std::vector<std::string> ids) {
  if (!ids.empty()) storage_pool_ids_ = std::move(ids);
  return *this;
}

void TenantUserQueryer::AddStatusJoin(std::string_view alias) {
  joins_.push_back({fmt::format("LEFT JOIN LATERAL (SELECT s.* FROM m365_task_service_backup_states s "
                                "INNER JOIN all_task_ids ON all_task_ids.id = s.task_id "
                                "WHERE s.entity_type = 1 AND s.entity_id = u.user_id "
                                "ORDER BY s.updated_at DESC LIMIT 1) {} ON true",
                                alias),
                    {}});
}

TenantUserQueryer& TenantUserQueryer::WithStatuses(const std::vector<std::string>& names) {
  std::vector<std::string> priorities;
  for (const auto& n : names) priorities.push_back(std::to_string(StatusPriority(n)));
  AddStatusJoin("status_filter");
  having_.push_back({fmt::format("({})::text = ANY(?::text[])", StatusCases("status_filter")), {TextArray(priorities)}});
  return *this;
}

TenantUserQueryer& TenantUserQueryer::WithTaskAssignedOnly() {
  task_assignment_ = 1;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithTaskUnassignedOnly() {
  task_assignment_ = 2;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithActiveUsersOnly() {
  conditions_.push_back({"u.deleted = ?", {tvorm::Codec<bool>::Encode(false)}});
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDeletedUsersOnly() {
  conditions_.push_back({"u.deleted = ?", {tvorm::Codec<bool>::Encode(true)}});
  return *this;
}

TenantUserQueryer& TenantUserQueryer::WithOrderByEmail() {
  order_bys_ = {{"user_principal_name"}, {"display_name"}, {"user_id"}};
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByName() {
  order_bys_ = {{"display_name"}, {"user_principal_name"}, {"user_id"}};
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByTask() {
  joins_.push_back({"LEFT JOIN m365_task_service_backup_states ots ON ots.entity_type = 1 AND ots.entity_id = u.user_id", {}});
  joins_.push_back({"LEFT JOIN m365_backup_tasks t ON t.id = ots.task_id", {}});
  selects_.push_back("COUNT(DISTINCT t.id) AS order_task_count");
  selects_.push_back("MIN(t.name) AS order_task_name");
  order_bys_ = {{"order_task_count", true}, {"order_task_name"}, {"user_principal_name"}, {"display_name"}, {"user_id"}};
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByStatus() {
  AddStatusJoin("status_order");
  selects_ = {"u.*", StatusCases("status_order") + " AS status_priority"};
  order_bys_ = {{"status_priority"}, {"user_principal_name"}, {"display_name"}, {"user_id"}};
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOrderByNextBackupTime() {
  joins_.push_back({"LEFT JOIN m365_task_service_backup_states s_next ON s_next.entity_type = 1 AND s_next.entity_id = u.user_id", {}});
  joins_.push_back({"LEFT JOIN task_next_backup_time tnb ON tnb.task_id = s_next.task_id AND s_next.enabled", {}});
  selects_.push_back("MIN(tnb.next_backup_time) AS order_next_backup_time");
  order_bys_ = {{"order_next_backup_time"}, {"user_principal_name"}, {"display_name"}, {"user_id"}};
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDesc() {
  desc_ = true;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithOffset(int n) {
  offset_ = n;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithLimit(int n) {
  limit_ = n;
  return *this;
}
TenantUserQueryer& TenantUserQueryer::WithDelta(std::int64_t version) {
  delta_version_ = version;
  conditions_.push_back({"u.change_version > ?", {db::Param(static_cast<long long>(version))}});
  order_bys_ = {{"u.change_version"}, {"u.user_id"}};
  return *this;
}

pellix::Result<TenantUserPage> TenantUserQueryer::Execute(const pellix::Context& ctx) const {
  auto values = BuildTaskNextBackupValues(ctx, *db_);
  if (!values) return pellix::Fail(pellix::Wrap(std::move(values.error()), "build task next backup values failed"));

  // The task scope (tasks deleted locally included). An id that is no UUID names no task;
  // a scope of only such ids matches nothing.
  std::vector<std::string> scope_ids;
  for (const auto& id : task_ids_) {
    if (auto parsed = tvorm::ParseUuid(id)) scope_ids.push_back(tvorm::ToString(*parsed));
  }
  // Likewise a pool id no row can hold (not UTF-8, or with a NUL) names no pool.
  const std::vector<std::string> pool_ids = db::ValidTexts(storage_pool_ids_);
  Fragment scope{"SELECT id FROM m365_backup_tasks WHERE true", {}};
  if (!task_ids_.empty()) Append(scope, {" AND id = ANY(?::uuid[])", {TextArray(scope_ids)}});
  if (!storage_pool_ids_.empty()) Append(scope, {" AND storage_pool_id = ANY(?::text[])", {TextArray(pool_ids)}});

  // The users query, on a copy of the conditions.
  std::vector<Fragment> conditions = conditions_;
  if (task_assignment_ == 1 || task_assignment_ == 2) {
    conditions.push_back({std::string(task_assignment_ == 1 ? "EXISTS (" : "NOT EXISTS (") +
                              "SELECT 1 FROM m365_task_service_backup_states s WHERE s.entity_type = ? AND "
                              "s.entity_id = u.user_id AND s.task_id IN (SELECT id FROM all_task_ids))",
                          {db::Param(static_cast<long long>(EntityType::kUser))}});
  }
  auto users_query = [&](bool paged) {
    Fragment q{"SELECT ", {}};
    for (std::size_t i = 0; i < selects_.size(); ++i) q.sql += (i ? ", " : "") + selects_[i];
    q.sql += " FROM m365_users as u";
    for (const auto& j : joins_) Append(q, {" " + j.sql, j.params});
    for (std::size_t i = 0; i < conditions.size(); ++i) Append(q, {(i ? " AND (" : " WHERE (") + conditions[i].sql + ")", conditions[i].params});
    q.sql += fmt::format(" GROUP BY {}", kUserGroup);
    for (std::size_t i = 0; i < having_.size(); ++i) Append(q, {(i ? " AND " : " HAVING ") + having_[i].sql, having_[i].params});
    if (paged) {
      q.sql += " ORDER BY ";
      for (std::size_t i = 0; i < order_bys_.size(); ++i) {
        OrderBy key = order_bys_[i];
        key.desc = key.desc != desc_;
        q.sql += (i ? "," : "") + key.String();
      }
      if (offset_ > 0) q.sql += fmt::format(" OFFSET {}", offset_);
      if (limit_ > 0) q.sql += fmt::format(" LIMIT {}", limit_);
    }
    return q;
  };
  auto with = [&](bool paged) {
    Fragment w{"WITH task_next_backup_time(task_id, next_backup_time) AS (", {}};
    Append(w, *values);
    w.sql += "), all_task_ids(id) AS (";
    Append(w, scope);
    w.sql += "), u AS (";
    Append(w, users_query(paged));
    w.sql += ") ";
    return w;
  };

  Fragment count = with(false);
  count.sql += "SELECT COUNT(u.*) FROM u";
  auto counted = Run(ctx, *db_, count);
  if (!counted) return pellix::Fail(pellix::Wrap(std::move(counted.error()), "count failed"));
  TenantUserPage page;
  if (!counted->empty()) {
    auto n = (*counted)[0][0].Int();
    if (!n) return pellix::Fail(pellix::Wrap(std::move(n.error()), "count failed"));
    page.total = *n;
  }

  std::string sort;
  for (std::size_t i = 0; i < order_bys_.size(); ++i) {
    OrderBy key = order_bys_[i];
    key.desc = key.desc != desc_;
    sort += (i ? "," : "") + key.String();
  }
  Fragment rows_q = with(true);
  rows_q.sql += fmt::format(
      "SELECT {}, {}, t.id AS task_id, t.name AS task_name, tnb.next_backup_time AS task_next_backup_time "
      "FROM u "
      "LEFT JOIN m365_task_service_backup_states s ON s.entity_type = 1 AND s.entity_id = u.user_id AND s.task_id IN "
      "(SELECT id FROM all_task_ids) "
      "LEFT JOIN m365_backup_tasks t ON t.id = s.task_id "
      "LEFT JOIN task_next_backup_time tnb ON tnb.task_id = t.id AND s.enabled "
      "ORDER BY {}",
      PrefixedColumns(UserTable(), "u", "u"), PrefixedColumns(BackupStateTable(), "s", "s"), sort);
  PX_ASSIGN_OR_RETURN(auto rows, Run(ctx, *db_, rows_q));

  // One TenantUser per run of rows of one user (every sort ends with the user id).
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row = rows[i];
    User user;
    PX_TRY(ScanPrefixed(UserTable(), row, "u", user));
    if (page.users.empty() || page.users.back().user.user_id != user.user_id) {
      page.users.push_back(TenantUser{std::move(user), {}});
    }
    PX_ASSIGN_OR_RETURN(auto task_id, row.Get("task_id"));
    if (task_id.IsNull()) continue;
    TenantUserTask entry;
    entry.task_id = std::string(task_id.Text());
    PX_ASSIGN_OR_RETURN(auto task_name, row.Get("task_name"));
    entry.task_name = std::string(task_name.Text());
    PX_ASSIGN_OR_RETURN(auto next, row.Get("task_next_backup_time"));
    if (!next.IsNull()) {
      Time t{};
      PX_TRY(tvorm::Codec<Time>::Decode(next, t));
      entry.next_backup_time = t;
    }
    PX_TRY(ScanPrefixed(BackupStateTable(), row, "s", entry.backup_state));
    page.users.back().backup_states.push_back(std::move(entry));
  }

  // The locally deleted tasks whose cloud data is kept.
  if (!page.users.empty()) {
    std::map<std::string, std::size_t> index;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < page.users.size(); ++i) {
      index.emplace(page.users[i].user.user_id, i);
      ids.push_back(page.users[i].user.user_id);
    }
    Fragment q{"SELECT DISTINCT c.task_id, t.name AS task_name, c.entity_id FROM m365_task_service_cloud_backup_states c "
               "JOIN m365_backup_tasks t ON t.id = c.task_id AND t.local_deleted_at IS NOT NULL AND "
               "t.xqs_data_deleting_at IS NULL WHERE c.entity_type = ? AND c.entity_id = ANY(?::text[])",
               {db::Param(static_cast<long long>(EntityType::kUser)), TextArray(ids)}};
    if (!task_ids_.empty()) Append(q, {" AND t.id = ANY(?::uuid[])", {TextArray(scope_ids)}});
    if (!storage_pool_ids_.empty()) Append(q, {" AND t.storage_pool_id = ANY(?::text[])", {TextArray(pool_ids)}});
    q.sql += " ORDER BY t.name";
    auto deleted = Run(ctx, *db_, q);
    if (!deleted) return pellix::Fail(pellix::Wrap(std::move(deleted.error()), "list local-deleted tasks of users"));
    for (std::size_t i = 0; i < deleted->size(); ++i) {
      const auto row = (*deleted)[i];
      auto it = index.find(std::string(row[2].Text()));
      if (it == index.end()) continue;
      TenantUserTask entry;
      entry.task_id = std::string(row[0].Text());
      entry.task_name = std::string(row[1].Text());
      entry.local_deleted = true;
      page.users[it->second].backup_states.push_back(std::move(entry));
    }
  }
  return page;
}

pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx, db::Service& database) {
  auto rows = database.Query(ctx, "SELECT COALESCE(MAX(change_version), 0) FROM m365_users");
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows.error()), "query max change_version failed"));
  if (rows->empty()) return std::int64_t{0};
  auto n = (*rows)[0][0].Int();
  if (!n) return pellix::Fail(pellix::Wrap(std::move(n.error()), "query max change_version failed"));
  return *n;
}

}  // namespace tavix::m365backup

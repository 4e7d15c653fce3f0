/*
 * Rewrites and trims stored event rows with SQL on the given database service. The layout split
 * decodes a row with ParseEventProtoBytes, takes its parts out with EncodePart and writes a page
 * back in one statement. The type move takes its event names from the registry and updates by id
 * window, and retention counts both tables before DeleteOldest removes the surplus. A failed
 * statement ends the operation with a wrapped error, while a row that will not decode is only
 * logged.
 */
#include "internal/sysevent/maintenance.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tavix::sysevent {

namespace db = pellix::database;

pellix::Result<std::unique_ptr<Message>> ParseEventProtoBytes(std::string_view name, std::string_view bytes) {
  const auto* def = GetEventDefinition(name);
  if (def == nullptr) return pellix::Failf("event definition '{}' not found", name);
  auto msg = def->NewMessage();
  if (!msg || !msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return pellix::Failf("failed to unmarshal event {}: invalid wire encoding", name);
  }
  return msg;
}

namespace {

std::string AsString(const db::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
db::Bytes AsBytes(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return db::Bytes(p, p + s.size());
}

// The set part `field` of a decoded event, encoded alone; nullopt when unset or failing.
std::optional<std::string> EncodePart(const Message& msg, std::string_view field, std::int64_t id,
                                      std::string_view what, const pellix::logger::Logger& log) {
  const auto* fd = msg.GetDescriptor()->FindFieldByName(std::string(field));
  if (fd == nullptr || fd->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return std::nullopt;
  const auto* refl = msg.GetReflection();
  // Presence is asked first because GetMessage on an unset field returns the default instance,
  // which would encode as an empty part instead of none. A part that is set but empty gives an
  // empty string, not nullopt.
  if (!refl->HasField(msg, fd)) return std::nullopt;
  std::string out;
  if (!refl->GetMessage(msg, fd).SerializeToString(&out)) {
    log.Warn("marshal {} message failed for record {}: serialization failed", what, id);
    return std::nullopt;
  }
  return out;
}

}  // namespace

pellix::Status MigratePanelDataColumn(const pellix::Context& ctx, db::Service& d, const pellix::logger::Logger& log) {
  // The column is looked for in the schema the connection works in, whatever the
  // database is called.
  auto exists = d.QueryRow(ctx,
                           "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                           "AND table_name = 'system_events' AND column_name = 'panel_data'");
  if (!exists) return pellix::Fail(pellix::Wrap(exists.error(), "check panel_data column existence failed"));
  if (*exists && (**exists)[0].Int().value_or(0) > 0) return pellix::Ok();
  log.Info("Migrate system_events table to add panel_data column");
  // The column has to exist before the loop starts, since both its SELECT and its UPDATE name it.
  if (auto r = d.Query(ctx, "ALTER TABLE system_events ADD COLUMN IF NOT EXISTS panel_data bytea"); !r) {
    return pellix::Fail(pellix::Wrap(r.error(), "add panel_data column failed"));
  }
  std::int64_t last = 0;
  for (;;) {
    auto rows = d.Query(ctx,
                        "SELECT id, event_name, data, panel_data FROM system_events WHERE id > $1 ORDER BY id LIMIT 100",
                        last);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "query system events failed"));
    if (rows->empty()) return pellix::Ok();
    std::vector<std::int64_t> ids;
    std::vector<db::Param> params;
    std::vector<std::string> tuples;
    for (const auto& r : *rows) {
      const std::int64_t id = r[0].Int().value_or(0);
      // Advanced before any row is skipped: the next page starts after this id, so a page made up
      // only of skipped rows would otherwise be read again without end.
      last = std::max(last, id);
      // Non-empty panel bytes mark a row as already split; its data is then no longer a whole
      // event and must not be decoded as one. Null and empty both count as not split.
      const bool has_panel = !r[3].IsNull() && !r[3].Blob().value_or(db::Bytes{}).empty();
      if (has_panel) continue;
      const std::string name(r[1].Text());
      const std::string data = r[2].IsNull() ? std::string() : AsString(r[2].Blob().value_or(db::Bytes{}));
      auto msg = ParseEventProtoBytes(name, data);
      if (!msg) {
        log.Warn("parse event proto bytes for record {} failed: {}", id, msg.error());
        continue;
      }
      auto new_data = EncodePart(**msg, "data", id, "data", log);
      auto new_panel = EncodePart(**msg, "panel_data", id, "panel data", log);
      // A row without a separate data part keeps its stored bytes, while a missing panel part is
      // written as NULL.
      params.emplace_back(new_data ? AsBytes(*new_data) : AsBytes(data));
      params.emplace_back(new_panel ? db::Param(AsBytes(*new_panel)) : db::Param(nullptr));
      // The placeholders follow from the two parameters just added: the first converted row uses
      // $1 and $2, the second $3 and $4, up to $200 for a full page. The id is an integer and is
      // written straight into the text. The casts give the VALUES columns their types, which bare
      // parameters and nulls would not.
      tuples.push_back(fmt::format("({}::bigint, ${}::bytea, ${}::bytea)", id, params.size() - 1, params.size()));
    }
    // A page with nothing to convert sends no update: the next page follows.
    if (tuples.empty()) continue;
    // Logs the last id and the size of the page read, which can exceed the number of rows updated.
    log.Info("Updating system events {}:{}", last, rows->size());
    std::string sql = "UPDATE system_events AS e SET data = e2.data, panel_data = e2.panel_data FROM (VALUES ";
    for (std::size_t i = 0; i < tuples.size(); ++i) sql += (i ? ", " : "") + tuples[i];
    sql += ") AS e2(id, data, panel_data) WHERE e.id = e2.id";
    auto conn = d.Acquire(ctx);
    if (!conn) return pellix::Fail(pellix::Wrap(conn.error(), "update system events failed"));
    if (auto r = conn->Exec(sql, params); !r) return pellix::Fail(pellix::Wrap(r.error(), "update system events failed"));
  }
}

pellix::Status MigrateBackupsEventType(const pellix::Context& ctx, db::Service& d, const pellix::logger::Logger& log) {
  std::vector<std::string> names;
  for (const auto& def : GetAllEventDefinitions()) {
    if (def.GetType() == pb::TYPE_BACKUPS) names.push_back(def.EventName());
  }
  // Shared by the bounds query and the updates, so both select the same rows. It takes $1 for the
  // names, which leaves $2 and $3 for the window. Updated rows drop out of it, so a run after a
  // failure finds only what is left.
  static constexpr std::string_view kScope = "event_name = ANY($1::text[]) AND event_type IN (16, 20)";
  auto bounds = d.QueryRow(
      ctx, fmt::format("SELECT coalesce(min(id), 0), coalesce(max(id), 0) FROM system_events WHERE {}", kScope), names);
  if (!bounds) return pellix::Fail(pellix::Wrap(bounds.error(), "find legacy rows failed"));
  const std::int64_t lo = *bounds ? (**bounds)[0].Int().value_or(0) : 0;
  const std::int64_t hi = *bounds ? (**bounds)[1].Int().value_or(0) : 0;
  // With no matching row both bounds fall back to 0, and there is nothing to move.
  if (hi == 0) return pellix::Ok();
  constexpr std::int64_t kWindow = 10'000;
  std::int64_t total = 0;
  // Windows exclude their lower end and include their upper one, so they meet without overlap.
  // With ids from 3,000 to 25,000 they are (15000, 25000], (5000, 15000] and (-5000, 5000]; the
  // next start, -5,000, lies below lo and ends the loop.
  for (std::int64_t current = hi; current >= lo; current -= kWindow) {
    auto r = d.Query(ctx,
                     fmt::format("UPDATE system_events SET event_type = 9 WHERE {} AND id > $2 AND id <= $3", kScope),
                     names, current - kWindow, current);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), fmt::format("update event type failed after {} rows", total)));
    total += r->affected();
  }
  log.Info("moved {} system events to the backups type", total);
  return pellix::Ok();
}

namespace {

// Deletes the `count` oldest rows of one of the two event tables.
pellix::Status DeleteOldest(const pellix::Context& ctx, db::Service& d, std::string_view table, std::int64_t count,
                            const pellix::logger::Logger& log) {
  // Rows without a creation time go first, and id settles equal times, so the choice is
  // deterministic. The table name is formatted into the statement because it cannot be a
  // parameter; it must come from a constant, as both callers do.
  auto r = d.Query(ctx,
                   fmt::format("DELETE FROM {0} WHERE id = ANY(ARRAY(SELECT id FROM {0} ORDER BY created_at ASC "
                               "NULLS FIRST, id LIMIT $1))",
                               table),
                   count);
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), fmt::format("delete records in {} table failed", table)));
  log.Info("[Retention] {},{} records has been deleted from {} table", count, r->affected(), table);
  return pellix::Ok();
}

}  // namespace

pellix::Status Retention(const pellix::Context& ctx, db::Service& d, std::int64_t row_cap,
                         const pellix::logger::Logger& log) {
  auto events = d.QueryRow(ctx, "SELECT count(*) FROM system_events");
  if (!events) return pellix::Fail(pellix::Wrap(events.error(), "get count of system_events table failed"));
  auto logs = d.QueryRow(ctx, "SELECT count(*) FROM sys_logs");
  if (!logs) return pellix::Fail(pellix::Wrap(logs.error(), "get count of sys_logs table failed"));
  const std::int64_t n_events = *events ? (**events)[0].Int().value_or(0) : 0;
  const std::int64_t n_logs = *logs ? (**logs)[0].Int().value_or(0) : 0;
  const std::int64_t excess = n_events + n_logs - row_cap;
  if (excess <= 0) return pellix::Ok();
  log.Info("[Retention] there is some records to be deleted, sys_events={}, sys_logs={}", n_events, n_logs);
  // The surplus comes out of sys_logs as far as that table reaches, and system_events gives up
  // only the rest. With a cap of 100, 110 events and 20 logs the excess is 30: all 20 logs go,
  // then the 10 oldest events. With 80 events and 50 logs, 30 logs go and no event is touched.
  const std::int64_t n = std::min(n_logs, excess);
  if (n > 0) PX_TRY(DeleteOldest(ctx, d, "sys_logs", n, log));
  const std::int64_t m = std::max<std::int64_t>(excess - n, 0);
  if (m > 0) PX_TRY(DeleteOldest(ctx, d, "system_events", m, log));
  return pellix::Ok();
}

}  // namespace tavix::sysevent

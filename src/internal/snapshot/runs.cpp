/*
 * Keeps the database row of one snapshot run in step with the run itself. TableOf picks the table
 * and its drive column from the run type, and the other methods build their SQL around that
 * choice. Create has to come first because it makes the run id that the later updates select by.
 * After it, a run starts either through FixInvalidRunStatus followed by SetInProgress or through
 * Start alone, and ends with SetSucceeded or SetFailed. Each statement runs under its own timeout,
 * and a failure is both logged and returned.
 */
#include "internal/snapshot/runs.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

// Counts per statement, not per run. The contexts derive from Background(), so a caller's own
// cancellation does not reach these writes and a cancelled take can still be recorded as failed.
constexpr auto kDbTimeout = std::chrono::seconds(5);


}  // namespace

SnapshotRunWriter::SnapshotRunWriter(std::string run_type, std::shared_ptr<pellix::database::Service> db,
                                     pellix::logger::LoggerPtr logger, model::Uuid drive_id)
    : run_type_(std::move(run_type)), db_(std::move(db)), logger_(std::move(logger)), drive_id_(drive_id) {}

// These fixed names are the only table and column names formatted into the SQL; ids, trigger,
// codes and the like are bound as parameters. A new run type needs a branch here, or Create
// refuses it and the other calls return Ok without writing.
std::optional<SnapshotRunWriter::Table> SnapshotRunWriter::TableOf() const {
  if (run_type_ == kRunTypeUser) return Table{"personal_drive_snapshot_runs", "user_id"};
  if (run_type_ == kRunTypeSharedDrive) return Table{"shared_drive_snapshot_runs", "shared_drive_id"};
  return std::nullopt;
}

pellix::Status SnapshotRunWriter::Create(std::string_view trigger) {
  const auto t = TableOf();
  if (!t) return pellix::Fail(kErrInvalidRunType);
  // Set before the insert, so RunID() already holds the new id even when the insert fails. Another
  // Create on the same writer moves it to a new row.
  run_id_ = tvorm::NewUuid();
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kDbTimeout);
  auto st = db_->Query(ctx,
                       fmt::format("INSERT INTO {} (id, created_at, updated_at, trigger, status, error_codes, {}) "
                                   "VALUES ($1::uuid, now(), now(), $2, 'pending', '', $3::uuid)",
                                   t->name, t->key),
                       tvorm::ToString(run_id_), std::string(trigger), tvorm::ToString(drive_id_));
  cancel();
  if (!st) {
    logger_->Error("failed to create snapshot run of {} {}: {}", run_type_, tvorm::ToString(drive_id_), st.error());
    return pellix::Fail(st.error());
  }
  return pellix::Ok();
}

// Runs one UPDATE on this writer's row. $1 is the run id and set_clause may use $2 for extra; an
// empty extra is not bound, so a clause that names $2 needs a non-empty value. The text in what is
// used for the log line only.
pellix::Status SnapshotRunWriter::Update(std::string_view what, std::string_view set_clause, const std::string& extra) {
  const auto t = TableOf();
  if (!t) return pellix::Ok();
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kDbTimeout);
  const auto sql = fmt::format("UPDATE {} SET updated_at = now(), {} WHERE id = $1::uuid", t->name, set_clause);
  auto st = extra.empty() ? db_->Query(ctx, sql, tvorm::ToString(run_id_))
                          : db_->Query(ctx, sql, tvorm::ToString(run_id_), extra);
  cancel();
  if (!st) {
    logger_->Error("failed to set snapshot run of {} {} to {}: {}", run_type_, tvorm::ToString(drive_id_), what,
                   st.error());
    return pellix::Fail(st.error());
  }
  return pellix::Ok();
}

pellix::Status SnapshotRunWriter::SetInProgress() {
  return Update("in-progress", "status = 'in-progress', started_at = now()", "");
}

pellix::Status SnapshotRunWriter::SetSucceeded(const model::Uuid& snapshot_id) {
  // A nil id leaves the snapshot_id column out of the update, so the column stays NULL instead of
  // holding an all-zero uuid.
  if (snapshot_id == model::Uuid{}) {
    return Update("succeeded", "status = 'succeeded', finished_at = now()", "");
  }
  return Update("succeeded", "status = 'succeeded', finished_at = now(), snapshot_id = $2::uuid",
                tvorm::ToString(snapshot_id));
}

pellix::Status SnapshotRunWriter::SetFailed(const pellix::Error& err) {
  return Update("failed", "status = 'failed', finished_at = now(), error_codes = $2", errors::ToErrCode(&err));
}

pellix::Status SnapshotRunWriter::FixInvalidRunStatus() {
  const auto t = TableOf();
  if (!t) return pellix::Ok();
  // This error matches no specific snapshot error, so the rows it closes carry the general code
  // E_UNKNOWN.
  const auto code = errors::ToErrCode(pellix::Status(pellix::Fail(pellix::Error("invalid status"))));
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kDbTimeout);
  auto rows = db_->Query(ctx,
                         fmt::format("UPDATE {} SET status = 'failed', finished_at = now(), updated_at = now(), "
                                     "error_codes = $1 WHERE status IN ('pending', 'in-progress') AND id <> $2::uuid "
                                     "AND {} = $3::uuid",
                                     t->name, t->key),
                         code, tvorm::ToString(run_id_), tvorm::ToString(drive_id_));
  cancel();
  if (!rows) {
    logger_->Error("failed to fix invalid snapshot run status of {} {}: {}", run_type_, tvorm::ToString(drive_id_),
                   rows.error());
    return pellix::Fail(rows.error());
  }
  if (rows->affected() > 0) {
    logger_->Warn("fixed {} invalid snapshot run status of {} {}", rows->affected(), run_type_, tvorm::ToString(drive_id_));
  }
  return pellix::Ok();
}

pellix::Status SnapshotRunWriter::Start() {
  const auto t = TableOf();
  if (!t) return pellix::Ok();
  const auto code = errors::ToErrCode(pellix::Status(pellix::Fail(pellix::Error("invalid status"))));
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kDbTimeout);
  auto rows = db_->Query(ctx,
                         fmt::format("WITH fixed AS (UPDATE {0} SET status = 'failed', finished_at = now(), "
                                     "updated_at = now(), error_codes = $1 WHERE status IN ('pending', 'in-progress') "
                                     "AND id <> $2::uuid AND {1} = $3::uuid RETURNING 1) "
                                     "UPDATE {0} SET updated_at = now(), status = 'in-progress', started_at = now() "
                                     "WHERE id = $2::uuid RETURNING (SELECT count(*) FROM fixed)",
                                     t->name, t->key),
                         code, tvorm::ToString(run_id_), tvorm::ToString(drive_id_));
  cancel();
  if (!rows) {
    logger_->Error("failed to start snapshot run of {} {}: {}", run_type_, tvorm::ToString(drive_id_), rows.error());
    return pellix::Fail(rows.error());
  }
  std::int64_t fixed = 0;
  // No row comes back if the run id matches nothing in the table; fixed then stays 0 and no
  // warning is logged.
  if (!rows->empty()) {
    auto n = (*rows)[0][0].Int();
    if (n) fixed = *n;
  }
  if (fixed > 0) {
    logger_->Warn("fixed {} invalid snapshot run status of {} {}", fixed, run_type_, tvorm::ToString(drive_id_));
  }
  return pellix::Ok();
}

}  // namespace tavix::snapshot

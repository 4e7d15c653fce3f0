#include "internal/remotebackup/runs.h"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <utility>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

namespace jsonwire = brevane::jsonwire;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupJobReport& r) {
  jsonwire::Writer(v)
      .Always("started", r.started)
      .Always("success", r.success)
      .Always("errorCodes", r.error_codes)
      .OmitEmpty("errorListPath", r.error_list_path);
}

RemoteBackupJobReport tag_invoke(const boost::json::value_to_tag<RemoteBackupJobReport>&, const boost::json::value& v) {
  RemoteBackupJobReport r;
  jsonwire::Reader(v)
      .Get("started", r.started)
      .Get("success", r.success)
      .Get("errorCodes", r.error_codes)
      .Get("errorListPath", r.error_list_path);
  return r;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const RemoteBackupTaskRunReport& r) {
  jsonwire::Writer(v).Always("jobs", r.jobs).OmitEmpty("progress", r.progress).OmitEmpty("resumes", r.resumes);
}

RemoteBackupTaskRunReport tag_invoke(const boost::json::value_to_tag<RemoteBackupTaskRunReport>&, const boost::json::value& v) {
  RemoteBackupTaskRunReport r;
  jsonwire::Reader(v).Get("jobs", r.jobs).Get("progress", r.progress).Get("resumes", r.resumes);
  return r;
}

pellix::Result<std::optional<RemoteBackupTaskRunReport>> ReportOf(const RemoteBackupTaskRun& run) {
  if (!run.report || run.report->value.is_null()) return std::optional<RemoteBackupTaskRunReport>();
  PX_ASSIGN_OR_RETURN(auto r, jsonwire::Decode<RemoteBackupTaskRunReport>(run.report->value));
  return std::optional(std::move(r));
}

namespace {

tvorm::Json ToJson(const RemoteBackupTaskRunReport& r) { return tvorm::Json{boost::json::value_from(r)}; }

bool AnyStarted(const JobReportMap& jobs) {
  for (const auto& [dir, job] : jobs) {
    if (job.started) return true;
  }
  return false;
}

bool AnyStartedWithoutSuccess(const JobReportMap& jobs) {
  for (const auto& [dir, job] : jobs) {
    if (job.started && !job.success) return true;
  }
  return false;
}

tvorm::SliceString CodeOf(const pellix::Error& err) { return tvorm::SliceString{{ToErrCode(err)}}; }

}  // namespace

RemoteBackupJobReport MakeJobReport(const JobReport& r) {
  return RemoteBackupJobReport{.started = r.started && (r.has_checks || r.has_transfers),
                               .success = r.success,
                               .error_codes = r.error_codes,
                               .error_list_path = r.export_log};
}

std::vector<RemoteBackupTaskRun> FilterRunningTaskRuns(std::vector<RemoteBackupTaskRun> runs, const ExecutingRuns& executing) {
  std::vector<RemoteBackupTaskRun> out;
  for (auto& run : runs) {
    auto it = executing.find(run.task_id);
    if (it == executing.end() || !it->second || *it->second != run.id) out.push_back(std::move(run));
  }
  return out;
}

RunRecords::RunRecords(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

pellix::Status RunRecords::Write(const pellix::Context& ctx, const RemoteBackupTaskRun& run,
                                 std::initializer_list<std::string_view> columns) {
  const auto& table = model::RemoteBackupTaskRunTable();
  std::vector<std::pair<std::string, pellix::database::Param>> values;
  for (auto name : columns) {
    const auto* c = table.Find(name);
    if (c == nullptr) return pellix::Failf("run record: unknown column {}", name);
    PX_ASSIGN_OR_RETURN(auto p, c->encode(run));
    values.emplace_back(std::string(name), std::move(p));
  }
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto n, tvorm::UpdateColumns(conn, table, values, "id = $1", tvorm::Params(run.id)));
  if (n == 0) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "run record not found"));
  return pellix::Ok();
}

pellix::Status RunRecords::WriteFinal(const pellix::Context& ctx, const RemoteBackupTaskRun& run, std::string_view what) {
  auto st = Write(ctx, run, {"status", "finished_at", "error_codes", "report"});
  if (!st) {
    log_->Error("failed to set remote backup run status to {}, task {}: {}", what, tvorm::ToString(run.task_id), st.error());
    return pellix::Fail(pellix::Wrap(st.error(), "set task run"));
  }
  return pellix::Ok();
}

pellix::Result<RemoteBackupTaskRun> RunRecords::CreateTaskRun(const pellix::Context& ctx, std::string_view trigger,
                                                              const Uuid& task_id) {
  RemoteBackupTaskRun run;
  run.id = tvorm::NewUuid();
  run.status = std::string(model::kRunPending);
  run.trigger = std::string(trigger);
  run.task_id = task_id;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(tvorm::Insert(conn, model::RemoteBackupTaskRunTable(), run));
  return run;
}

void RunRecords::SetTaskRunInProgress(const pellix::Context& ctx, RemoteBackupTaskRun& run) {
  run.status = std::string(model::kRunInProgress);
  if (tvorm::IsZero(run.started_at)) run.started_at = tvorm::Now();
  run.error_codes.items.clear();
  if (auto st = Write(ctx, run, {"status", "started_at", "error_codes"}); !st) {
    log_->Error("failed to set remote backup run status to in-progress, task {}: {}", tvorm::ToString(run.task_id), st.error());
  }
}

pellix::Status RunRecords::SetTaskRunFinished(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                              std::span<const JobReport> reports, const std::optional<pellix::Error>& run_err,
                                              const RemoteBackupTask& task) {
  if (run_err) return SetTaskRunFailed(ctx, run, reports, *run_err, task);
  auto jobs = BuildJobReportMap(reports, task);
  if (AnyStartedWithoutSuccess(jobs)) return SetTaskRunPartiallySuccessful(ctx, run, std::move(jobs));
  return SetTaskRunSucceeded(ctx, run);
}

pellix::Status RunRecords::SetTaskRunFailed(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                            std::span<const JobReport> reports, const pellix::Error& run_err,
                                            const RemoteBackupTask& task) {
  auto jobs = BuildJobReportMap(reports, task);
  const bool started = AnyStarted(jobs);
  run.status = std::string(started ? model::kRunPartiallySuccessful : model::kRunFailed);
  run.finished_at = tvorm::Now();
  run.error_codes = CodeOf(run_err);
  run.report = ToJson(RemoteBackupTaskRunReport{.jobs = std::move(jobs)});
  return WriteFinal(ctx, run, "failed");
}

pellix::Status RunRecords::SetTaskRunPartiallySuccessful(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                         JobReportMap jobs) {
  run.status = std::string(model::kRunPartiallySuccessful);
  run.finished_at = tvorm::Now();
  run.error_codes.items.clear();
  run.report = ToJson(RemoteBackupTaskRunReport{.jobs = std::move(jobs)});
  return WriteFinal(ctx, run, "partially successful");
}

pellix::Status RunRecords::SetTaskRunSucceeded(const pellix::Context& ctx, RemoteBackupTaskRun& run) {
  run.status = std::string(model::kRunSucceeded);
  run.finished_at = tvorm::Now();
  run.error_codes.items.clear();
  run.report.reset();
  return WriteFinal(ctx, run, "succeeded");
}

pellix::Status RunRecords::SetTaskRunFailedWithoutJobReports(const pellix::Context& ctx, RemoteBackupTaskRun& run,
                                                             const pellix::Error& cause) {
  run.status = std::string(model::kRunFailed);
  run.finished_at = tvorm::Now();
  run.error_codes = CodeOf(cause);
  run.report.reset();
  return WriteFinal(ctx, run, "failed");
}

JobReportMap RunRecords::BuildJobReportMap(std::span<const JobReport> reports, const RemoteBackupTask& task) const {
  JobReportMap jobs;
  const auto& dirs = task.source_dirs.items;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i >= dirs.size()) {
      log_->Warn("unexpected extra job reports; expected {}, got {}", dirs.size(), reports.size());
      break;
    }
    jobs[dirs[i]] = MakeJobReport(reports[i]);
  }
  return jobs;
}

void RunRecords::SaveRunProgress(const pellix::Context& ctx, RemoteBackupTaskRun& run, double progress) {
  auto current = ReportOf(run);
  RemoteBackupTaskRunReport report;
  if (current && *current) report = std::move(**current);
  if (!current) {
    // An unreadable report is replaced rather than left to block progress saving.
    log_->Warn("failed to save progress of remote backup task {}: {}", tvorm::ToString(run.task_id), current.error());
  }
  report.progress = progress;
  run.report = ToJson(report);
  if (auto st = Write(ctx, run, {"report"}); !st) {
    log_->Warn("failed to save progress of remote backup task {}: {}", tvorm::ToString(run.task_id), st.error());
  }
}

pellix::Result<std::optional<RemoteBackupTaskRun>> RunRecords::GetLastTaskRun(const pellix::Context& ctx, const Uuid& task_id) {
  auto fail = [&](const pellix::Error& err) {
    log_->Error("failed to get last run status of task {}: {}", tvorm::ToString(task_id), err);
    return pellix::Fail(pellix::Wrap(err, "get last task run"));
  };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto run = tvorm::First(*conn, model::RemoteBackupTaskRunTable(), "WHERE task_id = $1 ORDER BY created_at DESC", task_id);
  if (!run && pellix::Is(run.error(), tvorm::kRecordNotFound)) return std::optional<RemoteBackupTaskRun>();
  if (!run) return fail(run.error());
  return std::optional(std::move(*run));
}

template <typename... Args>
pellix::Result<std::vector<RemoteBackupTaskRun>> RunRecords::QueryJoined(const pellix::Context& ctx, std::string_view where,
                                                                         const Args&... args) {
  const auto& table = model::RemoteBackupTaskRunTable();
  std::string cols;
  for (const auto& c : table.columns()) {
    if (!cols.empty()) cols += ", ";
    cols += "r." + tvorm::Table<RemoteBackupTaskRun>::Quote(c.name);
  }
  const std::string sql = "SELECT " + cols + " FROM remote_backup_task_runs r JOIN remote_backup_tasks t ON t.id = r.task_id " +
                          std::string(where);
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Query(conn, table, sql, args...);
}

pellix::Status RunRecords::CheckTaskRuns(const pellix::Context& ctx, const RunningFilter& filter) {
  auto found = QueryJoined(ctx, "WHERE r.status IN ($1, $2) AND t.remote_type <> $3 ORDER BY r.updated_at",
                           std::string(model::kRunPending), std::string(model::kRunInProgress), std::string(model::kRemoteXQS));
  if (!found) {
    log_->Error("failed to get unfinished task runs: {}", found.error());
    return pellix::Fail(found.error());
  }
  std::vector<RemoteBackupTaskRun> runs = std::move(*found);
  if (filter) runs = filter(std::move(runs));
  for (auto& run : runs) (void)SetTaskRunFailedWithoutJobReports(ctx, run, pellix::Error(kErrInternal));  // logged there
  return pellix::Ok();
}

pellix::Result<std::vector<RemoteBackupTaskRun>> RunRecords::ListInProgressXQSRuns(const pellix::Context& ctx) {
  return QueryJoined(ctx, "WHERE r.status = $1 AND t.remote_type = $2 ORDER BY r.created_at, r.id",
                     std::string(model::kRunInProgress), std::string(model::kRemoteXQS));
}

pellix::Result<RemoteBackupTaskRun> RunRecords::GetTaskRun(const pellix::Context& ctx, const Uuid& run_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::First(conn, model::RemoteBackupTaskRunTable(), "WHERE id = $1", run_id);
}

pellix::Status RunRecords::SaveReport(const pellix::Context& ctx, const RemoteBackupTaskRun& run) {
  return Write(ctx, run, {"report"});
}

}  // namespace tavix::remotebackup

// Run records against a real database: creation, the state moves and what each writes,
// the per-folder report, saved progress, the latest run of a task, and the periodic
// check that fails runs nobody executes.
#include "internal/remotebackup/runs.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using model::RemoteBackupTask;

class RunRecordsTest : public model::modeltest::MigratedTest {
 protected:
  // The fixture reads results back by two routes: records writes the rows, while Stored and
  // ReportText query the database themselves, so a wrong write cannot hide behind the record in
  // memory.
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<pellix::logger::MemoryWriter> logged = std::make_shared<pellix::logger::MemoryWriter>();
  // Must stay declared after logged: members are initialised in declaration order, and the logger
  // built here takes that writer. Sharing the one MemoryWriter is what lets Logged() see what
  // RunRecords logs.
  RunRecords records{Db(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logged)};

  std::string Logged() const {
    std::string out;
    for (const auto& l : logged->Lines()) out += l + "\n";
    return out;
  }
  // The counter keeps names apart within one process and the uuid piece across processes. The task
  // is returned after Insert because the tests go on to use its id. The two default folders match
  // the "/a" and "/b" keys expected in FinalStatesTable.
  RemoteBackupTask AddTask(std::string type, std::vector<std::string> dirs = {"/a", "/b"}) {
    static int n = 0;
    RemoteBackupTask t;
    t.name = "task-" + std::to_string(++n) + "-" + tvorm::ToString(tvorm::NewUuid()).substr(0, 6);
    t.remote.type = std::move(type);
    t.source_dirs.items = std::move(dirs);
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  // Uses EXPECT because the ASSERT macros need a void function. When the row cannot be read, an
  // empty record comes back, so the caller's own comparisons still run.
  RemoteBackupTaskRun Stored(const Uuid& id) {
    auto conn = Db()->Acquire(ctx);
    EXPECT_TRUE(conn);
    auto r = tvorm::First(*conn, model::RemoteBackupTaskRunTable(), "WHERE id = $1", id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RemoteBackupTaskRun{};
  }
  // A report column that is SQL NULL reads as "null", while a missing row gives "", so the two can
  // be told apart. The text is jsonb output, which orders keys by length first: "jobs", "resumes",
  // "progress", whatever order they were written in.
  std::string ReportText(const Uuid& id) {
    auto rows =
        Strings("SELECT coalesce(report::text, 'null') FROM remote_backup_task_runs WHERE id = '" + tvorm::ToString(id) + "'");
    return rows.empty() ? "" : rows[0];
  }
  RemoteBackupTaskRun NewRun(const RemoteBackupTask& t) {
    auto run = records.CreateTaskRun(ctx, kTriggerManual, t.id);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : RemoteBackupTaskRun{};
  }
};

// Sets has_checks because started alone does not make a job count as started; the idle report in
// FinalStatesTable shows the difference.
JobReport Ran(bool success, std::vector<std::string> codes = {}, std::string log = "") {
  return JobReport{.started = true,
                   .has_checks = true,
                   .has_transfers = false,
                   .success = success,
                   .export_log = std::move(log),
                   .error_codes = std::move(codes)};
}

TEST_F(RunRecordsTest, CreatedRunIsPendingWithTrigger) {
  auto t = AddTask("smb");
  auto run = records.CreateTaskRun(ctx, kTriggerSchedule, t.id);
  ASSERT_TRUE(run) << run.error().message();
  auto got = Stored(run->id);
  EXPECT_EQ(got.status, "pending");
  EXPECT_EQ(got.trigger, "schedule");
  EXPECT_EQ(got.task_id, t.id);
  EXPECT_TRUE(tvorm::IsZero(got.started_at));
  EXPECT_TRUE(tvorm::IsZero(got.finished_at));
  EXPECT_FALSE(tvorm::IsZero(got.created_at));
  EXPECT_EQ(ReportText(run->id), "null");
}

TEST_F(RunRecordsTest, InProgressKeepsTheFirstStart) {
  auto t = AddTask("smb");
  auto run = NewRun(t);
  // A code left in memory from before, to show that the move to in-progress clears it in the
  // stored row too.
  run.error_codes.items = {"E_FAILED"};
  records.SetTaskRunInProgress(ctx, run);
  auto first = Stored(run.id);
  EXPECT_EQ(first.status, "in-progress");
  EXPECT_FALSE(tvorm::IsZero(first.started_at));
  EXPECT_TRUE(first.error_codes.items.empty());
  // A resumed run becomes in-progress again without a new start time.
  auto again = first;
  // Only the status goes back; again still carries the start time read from the row, which the
  // second move must leave as it was.
  again.status = "pending";
  records.SetTaskRunInProgress(ctx, again);
  EXPECT_EQ(Stored(run.id).started_at, first.started_at);
}

// Each case walks a new run through in-progress to its final state. Reports are matched to the
// task's folders by position, so the first belongs to "/a" and the second to "/b". The run's own
// error codes come from run_err alone: the job's E_SRC_NOT_FOUND in the second case appears in the
// report but not in want_codes. A succeeded run stores no report.
TEST_F(RunRecordsTest, FinalStatesTable) {
  struct Case {
    std::string name;
    std::vector<JobReport> reports;
    std::optional<pellix::Error> run_err;
    std::string want_status;
    std::vector<std::string> want_codes;
    std::string want_report;  // the stored jsonb text
  };
  // Says started but had nothing to check or transfer. Next to a successful job it leaves the run
  // "succeeded", although its own success is false.
  const JobReport idle{.started = true, .has_checks = false, .has_transfers = false, .success = false};
  const JobReport not_started{.started = false, .success = false};
  const std::vector<Case> cases{
      {"all jobs succeeded", {Ran(true), Ran(true)}, std::nullopt, "succeeded", {}, "null"},
      {"one job started without success",
       {Ran(true), Ran(false, {"E_SRC_NOT_FOUND"}, "/logs/r/1.log")},
       std::nullopt,
       "partially-successful",
       {},
       R"({"jobs": {"/a": {"started": true, "success": true, "errorCodes": []}, "/b": {"started": true, "success": false, "errorCodes": ["E_SRC_NOT_FOUND"], "errorListPath": "/logs/r/1.log"}}})"},
      {"run error with a started job",
       {Ran(true), not_started},
       pellix::Error(kErrConnFailed),
       "partially-successful",
       {"E_CONN_FAILED"},
       R"({"jobs": {"/a": {"started": true, "success": true, "errorCodes": []}, "/b": {"started": false, "success": false, "errorCodes": []}}})"},
      {"run error and no job started",
       {not_started, not_started},
       pellix::Wrap(pellix::Error(kErrDstNotFound), "check destination"),
       "failed",
       {"E_DST_NOT_FOUND"},
       R"({"jobs": {"/a": {"started": false, "success": false, "errorCodes": []}, "/b": {"started": false, "success": false, "errorCodes": []}}})"},
      {"run error and no reports", {}, pellix::Error("odd"), "failed", {"E_FAILED"}, R"({"jobs": {}})"},
      {"a job with nothing to check or transfer has not started", {Ran(true), idle}, std::nullopt, "succeeded", {}, "null"},
  };
  for (const auto& c : cases) {
    auto t = AddTask("smb");
    auto run = NewRun(t);
    records.SetTaskRunInProgress(ctx, run);
    // The error is passed as it is, plain or wrapped: the wrapped kErrDstNotFound must still give
    // E_DST_NOT_FOUND, and an error without a code of its own, such as "odd", gives E_FAILED.
    auto st = records.SetTaskRunFinished(ctx, run, c.reports, c.run_err, t);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    auto got = Stored(run.id);
    EXPECT_EQ(got.status, c.want_status) << c.name;
    EXPECT_EQ(got.error_codes.items, c.want_codes) << c.name;
    EXPECT_FALSE(tvorm::IsZero(got.finished_at)) << c.name;
    // An exact text comparison works because jsonb has one fixed key order and spacing.
    EXPECT_EQ(ReportText(run.id), c.want_report) << c.name;
    // The record in memory says the same.
    EXPECT_EQ(run.status, c.want_status) << c.name;
  }
}

TEST_F(RunRecordsTest, JobMapDropsExtraReportsAndSharesDuplicateFolders) {
  auto t = AddTask("smb", {"/a", "/b", "/c"});
  // Four reports for three folders: index 2, the failed one, lands on "/c", and index 3 has no
  // folder, so it is dropped with a log line.
  std::vector<JobReport> four{Ran(true), Ran(true), Ran(false), Ran(true)};
  auto jobs = records.BuildJobReportMap(four, t);
  EXPECT_EQ(jobs.size(), 3u);
  EXPECT_FALSE(jobs.at("/c").success);
  EXPECT_NE(Logged().find("unexpected extra job reports; expected 3, got 4"), std::string::npos);

  auto dup = AddTask("smb", {"/a", "/a"});
  auto shared = records.BuildJobReportMap(std::vector<JobReport>{Ran(true), Ran(false)}, dup);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_FALSE(shared.at("/a").success);  // the later one wins
}

TEST_F(RunRecordsTest, FailedWithoutReportsAndFailedWrites) {
  auto t = AddTask("local");
  auto run = NewRun(t);
  // The stop error is stored as the general E_FAILED here, and with no job reports the report
  // column stays null.
  ASSERT_TRUE(records.SetTaskRunFailedWithoutJobReports(ctx, run, pellix::Error(kErrTaskStopped)));
  auto got = Stored(run.id);
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.error_codes.items, std::vector<std::string>{"E_FAILED"});
  EXPECT_EQ(ReportText(run.id), "null");

  // A record whose row is gone: the write fails and says which state it wanted.
  RemoteBackupTaskRun ghost;
  // A new id that no row has, so the update finds nothing to change.
  ghost.id = tvorm::NewUuid();
  ghost.task_id = t.id;
  auto st = records.SetTaskRunSucceeded(ctx, ghost);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("set task run: ")) << st.error().message();
  // The record in memory has already moved to the new state when the write fails, so callers must
  // look at the returned status and not at the record.
  EXPECT_EQ(ghost.status, "succeeded");
  EXPECT_NE(Logged().find("failed to set remote backup run status to succeeded, task"), std::string::npos);
}

TEST_F(RunRecordsTest, ProgressIsSavedAndDroppedAtTheEnd) {
  auto t = AddTask("xqs");
  auto run = NewRun(t);
  // With no report yet, saving progress starts one with an empty job map.
  records.SaveRunProgress(ctx, run, 42.5);
  EXPECT_EQ(ReportText(run.id), R"({"jobs": {}, "progress": 42.5})");
  // An existing report keeps its other members.
  run.report = tvorm::Json{boost::json::value_from(RemoteBackupTaskRunReport{.progress = 1, .resumes = 2})};
  // Progress 1 is replaced by 60 while resumes stays 2.
  records.SaveRunProgress(ctx, run, 60);
  EXPECT_EQ(ReportText(run.id), R"({"jobs": {}, "resumes": 2, "progress": 60})");
  // The final report is made from the job map alone, so progress 60 and resumes 2 are both gone
  // from the row.
  ASSERT_TRUE(records.SetTaskRunPartiallySuccessful(ctx, run, {{"/a", {.started = true}}}));
  EXPECT_EQ(ReportText(run.id), R"({"jobs": {"/a": {"started": true, "success": false, "errorCodes": []}}})");
}

TEST_F(RunRecordsTest, LastRunIsTheNewest) {
  auto t = AddTask("smb");
  auto none = records.GetLastTaskRun(ctx, t.id);
  // A task without runs is a success holding no value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto first = NewRun(t);
  auto second = NewRun(t);
  // Moves the first run back an hour, so that the order by creation time does not hang on two
  // inserts made moments apart.
  Exec("UPDATE remote_backup_task_runs SET created_at = now() - interval '1 hour' WHERE id = $1::uuid",
       tvorm::ToString(first.id));
  auto last = records.GetLastTaskRun(ctx, t.id);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->id, second.id);
}

// Sets up one run for each outcome: two orphans of an idle task, one waiting run of an "xqs" task,
// the run being executed, an older run of that same busy task, and a finished one.
TEST_F(RunRecordsTest, PeriodicCheckFailsOrphansOnly) {
  auto rclone_task = AddTask("smb");
  auto cloud_task = AddTask("xqs");
  auto busy_task = AddTask("local");
  auto orphan_pending = NewRun(rclone_task);
  auto orphan_running = NewRun(rclone_task);
  records.SetTaskRunInProgress(ctx, orphan_running);
  auto cloud_pending = NewRun(cloud_task);
  auto executing = NewRun(busy_task);
  auto stale_of_busy = NewRun(busy_task);
  auto done = NewRun(rclone_task);
  ASSERT_TRUE(records.SetTaskRunSucceeded(ctx, done));

  // Names the executing run and not just its task, which is why stale_of_busy is failed although
  // its task is busy.
  ExecutingRuns registry{{busy_task.id, executing.id}};
  auto st = records.CheckTaskRuns(
      ctx, [&](std::vector<RemoteBackupTaskRun> runs) { return FilterRunningTaskRuns(std::move(runs), registry); });
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& id : {orphan_pending.id, orphan_running.id, stale_of_busy.id}) {
    auto got = Stored(id);
    EXPECT_EQ(got.status, "failed") << tvorm::ToString(id);
    EXPECT_EQ(got.error_codes.items, std::vector<std::string>{"E_FAILED"});
    EXPECT_EQ(ReportText(id), "null");
  }
  // This task has no registry entry, so the filter alone would let the run be failed; it is
  // CheckTaskRuns that leaves it out.
  EXPECT_EQ(Stored(cloud_pending.id).status, "pending");
  EXPECT_EQ(Stored(executing.id).status, "pending");
  EXPECT_EQ(Stored(done.id).status, "succeeded");
}

// The runs returned are the ones to be failed. A run is held back when the entry of its task names
// that very run id; the others keep their order.
TEST(FilterRunningTaskRuns, Table) {
  const Uuid task_a = tvorm::NewUuid(), task_b = tvorm::NewUuid(), task_c = tvorm::NewUuid();
  RemoteBackupTaskRun a1, b1, c1;
  a1.id = tvorm::NewUuid();
  a1.task_id = task_a;
  b1.id = tvorm::NewUuid();
  b1.task_id = task_b;
  c1.id = tvorm::NewUuid();
  c1.task_id = task_c;
  // a: executing this very run; b: its entry has no record yet; c: no entry.
  ExecutingRuns reg{{task_a, a1.id}, {task_b, std::nullopt}};
  auto kept = FilterRunningTaskRuns({a1, b1, c1}, reg);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, b1.id);
  EXPECT_EQ(kept[1].id, c1.id);
}

// Checks the serialised form without a database. Here members keep the order they are written in,
// progress before resumes, unlike the jsonb text in the tests above, and 12.5 is printed as
// 1.25E1. Unset progress, resumes and error list path are left out, whereas "jobs" is there even
// when empty.
TEST(RunReportWire, Bytes) {
  struct Case {
    RemoteBackupTaskRunReport in;
    std::string want;
  };
  const std::vector<Case> cases{
      {{}, R"({"jobs":{}})"},
      {{.progress = 12.5, .resumes = 3}, R"({"jobs":{},"progress":1.25E1,"resumes":3})"},
      {{.jobs = {{"/x", {.started = true, .success = true, .error_codes = {"E_FAILED"}, .error_list_path = "/l"}}}},
       R"({"jobs":{"/x":{"started":true,"success":true,"errorCodes":["E_FAILED"],"errorListPath":"/l"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.in)), c.want);
    RemoteBackupTaskRun run;
    // Puts the same value into a run and reads it with ReportOf, so parsing must restore what
    // serialising wrote, including members that were left out.
    run.report = tvorm::Json{boost::json::value_from(c.in)};
    auto back = ReportOf(run);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, c.in);
  }
}

}  // namespace
}  // namespace tavix::remotebackup

/*
 * Runs SnapshotRunWriter against a migrated test database and reads the rows back as text. Row
 * packs the columns of interest into one string, so a whole state is compared at once, and Logged
 * searches the messages caught by an in-memory writer. The tests cover the run's states from
 * pending to its end, both ways of starting a run, and a run type that has no table.
 */
#include "internal/snapshot/runs.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

class SnapshotRunWriterTest : public model::modeltest::MigratedTest {
 protected:
  // The base SetUp has to run as well, as the fixture relies on it for the database; the log
  // writer is replaced per test so that messages do not carry over.
  void SetUp() override {
    MigratedTest::SetUp();
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  }
  // The writer takes hold of the logs_ object current at this call, so replace logs_ before making
  // writers, not after.
  SnapshotRunWriter Writer(std::string_view kind, const model::Uuid& drive) {
    return SnapshotRunWriter(std::string(kind), Db(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                             drive);
  }
  // status|error_codes|started set|finished set|snapshot id
  std::string Row(std::string_view table, const model::Uuid& run) {
    // coalesce is needed because joining NULL with || makes the whole string NULL. A run that is
    // pending reads "pending||false|false|", with nothing after the last bar as it has no snapshot
    // id.
    auto rows = Strings(fmt::format(
        "SELECT status || '|' || coalesce(error_codes, '') || '|' || (started_at IS NOT NULL)::text || '|' || "
        "(finished_at IS NOT NULL)::text || '|' || coalesce(snapshot_id::text, '') FROM {} WHERE id = '{}'",
        table, tvorm::ToString(run)));
    return rows.empty() ? "missing" : rows[0];
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
};

// Each case gets a fresh drive and a created run, applies its steps and compares the final row.
// The concurrent case fails without starting, so started_at stays unset while finished_at is set.
// The storage pool case wraps its error first, to show that the code is still found beneath the
// added text.
TEST_F(SnapshotRunWriterTest, LifecycleTable) {
  const auto snap = tvorm::NewUuid();
  struct Case {
    const char* name;
    std::string_view kind;
    std::function<void(SnapshotRunWriter&)> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused as concurrent", kRunTypeSharedDrive,
       [](SnapshotRunWriter& w) { (void)w.SetFailed(errors::kErrConcurrent); }, "failed|E_CONCURRENT_SNAPSHOT|false|true|"},
      {"succeeded with its snapshot", kRunTypeUser,
       [&](SnapshotRunWriter& w) {
         (void)w.FixInvalidRunStatus();
         (void)w.SetInProgress();
         (void)w.SetSucceeded(snap);
       },
       "succeeded||true|true|" + tvorm::ToString(snap)},
      {"succeeded without a snapshot", kRunTypeSharedDrive,
       [](SnapshotRunWriter& w) {
         (void)w.SetInProgress();
         (void)w.SetSucceeded(model::Uuid{});
       },
       "succeeded||true|true|"},
      {"failed after start", kRunTypeUser,
       [](SnapshotRunWriter& w) {
         (void)w.SetInProgress();
         (void)w.SetFailed(pellix::Wrap(errors::kErrStoragePoolFull, "take"));
       },
       "failed|E_STORAGE_POOL_FULL|true|true|"},
      {"still pending", kRunTypeUser, [](SnapshotRunWriter&) {}, "pending||false|false|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Writer(c.kind, tvorm::NewUuid());
    ASSERT_TRUE(w.Create("manual"));
    c.steps(w);
    EXPECT_EQ(Row(c.kind == kRunTypeUser ? "personal_drive_snapshot_runs" : "shared_drive_snapshot_runs", w.RunID()), c.want);
  }
}

// Both ways of starting must leave the same rows behind. Four runs are set up: a stale one and a
// finished one of the same drive, an open one of another drive, and the one being started. Only
// the stale run may be failed.
TEST_F(SnapshotRunWriterTest, StartFailsTheDrivesOtherOpenRunsOnly) {
  struct Case {
    const char* name;
    std::function<pellix::Status(SnapshotRunWriter&)> start;
  };
  const std::vector<Case> cases = {
      {"in two steps",
       [](SnapshotRunWriter& w) -> pellix::Status {
         PX_TRY(w.FixInvalidRunStatus());
         return w.SetInProgress();
       }},
      {"in one statement", [](SnapshotRunWriter& w) { return w.Start(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh logs for each case, or the message from the first could satisfy the check in the
    // second.
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    const auto drive = tvorm::NewUuid(), other = tvorm::NewUuid();
    auto stale = Writer(kRunTypeUser, drive);
    ASSERT_TRUE(stale.Create("schedule"));
    ASSERT_TRUE(stale.SetInProgress());  // cut off by a restart
    auto done = Writer(kRunTypeUser, drive);
    ASSERT_TRUE(done.Create("manual"));
    ASSERT_TRUE(done.SetSucceeded(model::Uuid{}));
    auto elsewhere = Writer(kRunTypeUser, other);
    ASSERT_TRUE(elsewhere.Create("schedule"));

    auto next = Writer(kRunTypeUser, drive);
    ASSERT_TRUE(next.Create("schedule"));
    ASSERT_TRUE(c.start(next));
    EXPECT_EQ(Row("personal_drive_snapshot_runs", stale.RunID()), "failed|E_UNKNOWN|true|true|");
    // This run went from pending straight to succeeded, so started_at is unset; the point is that
    // its status and empty error code survive the start.
    EXPECT_EQ(Row("personal_drive_snapshot_runs", done.RunID()), "succeeded||false|true|");
    EXPECT_EQ(Row("personal_drive_snapshot_runs", elsewhere.RunID()), "pending||false|false|");
    EXPECT_EQ(Row("personal_drive_snapshot_runs", next.RunID()), "in-progress||true|false|");
    // The count is 1 because the finished run, the other drive's run and the starting run are all
    // left out of the fix.
    EXPECT_TRUE(Logged("fixed 1 invalid snapshot run status of user " + tvorm::ToString(drive)));
  }
}

TEST_F(SnapshotRunWriterTest, StartWithNothingToFixOnlyStartsTheRun) {
  auto w = Writer(kRunTypeSharedDrive, tvorm::NewUuid());
  ASSERT_TRUE(w.Create("manual"));
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(Row("shared_drive_snapshot_runs", w.RunID()), "in-progress||true|false|");
  // The warning is written only for a count above zero, and a drive without other open runs gives
  // zero.
  EXPECT_FALSE(Logged("fixed"));
}

// "group" maps to no table. Create reports that as an error, while the later calls return Ok
// before reaching the database, so a caller that goes on after a refused Create gets no further
// errors from them.
TEST_F(SnapshotRunWriterTest, UnknownRunTypeWritesNothing) {
  auto w = Writer("group", tvorm::NewUuid());
  EXPECT_TRUE(pellix::Is(w.Create("manual").error(), kErrInvalidRunType));
  EXPECT_TRUE(w.SetInProgress());
  EXPECT_TRUE(w.Start());
  EXPECT_TRUE(w.SetFailed(errors::kErrTimeout));
}

}  // namespace
}  // namespace tavix::snapshot

// Run outcome events: which catalogue message and legacy event a finished run gives, the
// fields they carry, and the cloud-storage failures that have messages of their own.
#include "internal/remotebackup/outcome_events.h"

#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/fakes_test.h"
#include "settings_backups.pb.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::remotebackup {
namespace {

namespace pb = ::tavix::drive::sysevent;
using testing::FakeReporter;
using testing::Reported;
using testing::RunWith;

// Builds a task with a fresh id and a fixed name and address, which the tests below look for in
// the messages.
RemoteBackupTask Task(std::string_view type) {
  RemoteBackupTask t;
  t.id = tvorm::NewUuid();
  t.name = "Weekly";
  t.remote.type = std::string(type);
  t.remote.ip = "192.0.2.7";
  return t;
}

// Reports one outcome and waits for its background task.
Reported ReportOne(const std::optional<pellix::Error>& err, const RemoteBackupTask& task, std::string_view status) {
  auto reporter = std::make_shared<FakeReporter>();
  auto tasks = std::make_shared<BackgroundTasks>();
  // The reporter and the counter are new for each call, so one outcome cannot be mixed up with the
  // report of another.
  ReportFinishSysEvent(reporter, tasks, err, task, RunWith(status));
  // The report is made on a detached thread; reading the reporter before this wait could find
  // nothing.
  tasks->Wait();
  auto got = reporter->Got();
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. The
  // empty Reported below keeps a missing report from becoming an out-of-range access.
  EXPECT_EQ(got.size(), 1U);
  return got.empty() ? Reported{} : got[0];
}

// The reference points into the message held by the Reported, so callers keep that in a named
// variable while they read fields. On a wrong class the expectation fails and an empty message is
// returned, which lets the test go on without a null dereference.
template <typename M>
const M& As(const Reported& r) {
  const auto* m = dynamic_cast<const M*>(r.message.get());
  EXPECT_NE(m, nullptr) << r.MessageName();
  static const M empty;
  return m ? *m : empty;
}

// Runs the whole path from error and status to the reported pair. The rows cover the three routes:
// paired with a legacy event, catalogue only by type, and cloud messages picked by error. The
// "cloud no subscription" row shows a cloud error without a message of its own falling back to the
// general failure.
TEST(RunOutcomeEvents, OutcomeGivesMessageAndLegacyEvent) {
  struct Case {
    std::string name;
    std::optional<pellix::Error> err;
    std::string_view status;
    std::string_view type;
    std::string message;
    std::optional<std::string> legacy;  // absent: catalogue only
  };
  const Case cases[] = {
      {"success", std::nullopt, model::kRunSucceeded, "smb", "BackupTaskCompletedV1", "remoteBackupTaskRunCompleted"},
      {"partial whatever the error", pellix::Error(kErrConnFailed), model::kRunPartiallySuccessful, "smb",
       "BackupTaskPartiallyCompletedV1", "remoteBackupTaskRunPartiallySuccessful"},
      {"connection", pellix::Error(kErrConnFailed), model::kRunFailed, "smb", "BackupTaskFailedConnectionV1",
       "remoteBackupTaskRunConnFailed"},
      {"unknown failure", pellix::Error("boom"), model::kRunFailed, "s3", "BackupTaskFailedUploadOthersV1",
       "remoteBackupTaskRunFailed"},
      {"stopped", pellix::Error(kErrTaskStopped), model::kRunFailed, "smb", "BackupTaskFailedUploadOthersV1",
       "remoteBackupTaskRunFailed"},
      {"source locked", pellix::Error(kErrSrcLocked), model::kRunFailed, "smb", "BackupTaskFailedDrivesLockedV1",
       "remoteBackupTaskRunDrivesLocked"},
      {"source NFS-isolated", pellix::Error(kErrSrcNFSIsolated), model::kRunFailed, "rsync",
       "BackupTaskFailedDrivesNFSIsolatedV1", std::nullopt},
      {"destination NFS-isolated", pellix::Error(kErrDstNFSIsolated), model::kRunFailed, "local",
       "BackupTaskFailedDestinationNFSIsolatedV1", std::nullopt},
      {"name too long", pellix::Error(kErrEncryptedNameTooLong), model::kRunFailed, "smb",
       "BackupTaskFailedEncryptedNameTooLongV1", std::nullopt},
      {"cloud insufficient storage", pellix::Error(kXQSInsufficientStorage), model::kRunFailed, "xqs",
       "BackupTaskFailedInsufficientSpaceV1", std::nullopt},
      {"cloud no subscription", pellix::Error(kXQSNoSubscription), model::kRunFailed, "xqs", "BackupTaskFailedUploadOthersV1",
       "remoteBackupTaskRunFailed"},
      {"cloud subscription expired", pellix::Error(kXQSSubscriptionExpired), model::kRunFailed, "xqs",
       "BackupTaskFailedSubscriptionExpiredV1", std::nullopt},
      {"rsync source server", pellix::Error(kErrRsyncSrcServerInaccessible), model::kRunFailed, "rsync",
       "BackupTaskFailedRsyncSourceServerInaccessibleV1", "remoteBackupTaskRunRsyncSrcServerInaccessible"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the checks are the same for all rows.
    SCOPED_TRACE(c.name);
    auto task = Task(c.type);
    auto r = ReportOne(c.err, task, c.status);
    EXPECT_EQ(r.MessageName(), c.message);
    // ASSERT, because the block below dereferences the legacy event whenever the row expects one.
    ASSERT_EQ(r.legacy.has_value(), c.legacy.has_value());
    if (c.legacy) {
      EXPECT_EQ(r.legacy->type, *c.legacy);
      // Checked first because at() throws on a missing key, which would hide which row went wrong.
      ASSERT_TRUE(r.legacy->data.contains("task"));
      EXPECT_EQ(r.legacy->data.at("task").value.id, tvorm::ToString(task.id));
      EXPECT_EQ(r.legacy->data.at("task").value.text, "Weekly");
    }
  }
}

// Looks at field values, where the table test above compares only message names.
TEST(RunOutcomeEvents, MessagesCarryTheTaskAndTheirOwnFields) {
  auto task = Task("smb");
  auto done = ReportOne(std::nullopt, task, model::kRunSucceeded);
  const auto& completed = As<pb::BackupTaskCompletedV1>(done);
  EXPECT_EQ(completed.data().task(), "Weekly");
  EXPECT_EQ(completed.panel_data().backuptask().id(), tvorm::ToString(task.id));
  // The task type is filled in only in mail data, and only on request, so the panel's field keeps
  // its empty default.
  EXPECT_EQ(completed.panel_data().backuptask().tasktype(), "");

  // The provider name is a fixed text in the builder; it does not come from the task.
  auto rate = ReportOne(pellix::Error(kErrRateLimitExceeded), Task("googleDrive"), model::kRunFailed);
  EXPECT_EQ(As<pb::BackupTaskFailedRateLimitExceededV1>(rate).data().cloudprovider(), "Google Drive");

  // The source server is the remote's address as set by Task.
  auto server = ReportOne(pellix::Error(kErrRsyncSrcServerInaccessible), Task("rsync"), model::kRunFailed);
  EXPECT_EQ(As<pb::BackupTaskFailedRsyncSourceServerInaccessibleV1>(server).data().sourceserver(), "192.0.2.7");
}

// Calls the mapping directly, because the builder is chosen by the type string alone and needs no
// error. The "knav" row shows that a type which is neither smb nor rsync also gets the CIFS/SMB
// name.
TEST(RunOutcomeEvents, InvalidServerCredentialsNameTheServerType) {
  struct Case {
    std::string_view type;
    std::string server;
  };
  for (const auto& c : {Case{"smb", "CIFS/SMB"}, Case{"knav", "CIFS/SMB"}, Case{"rsync", "Rsync"}}) {
    auto m = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunInvalidServerCredentials", std::nullopt, Task(c.type));
    const auto* msg = dynamic_cast<const pb::BackupTaskFailedInvalidServerCredentialsV1*>(m.get());
    ASSERT_NE(msg, nullptr) << c.type;
    EXPECT_EQ(msg->data().servertype(), c.server) << c.type;
  }
}

// Covers both values of the task type: rsync and local remotes give "local", while s3 and knav
// give "offsite".
TEST(RunOutcomeEvents, NFSAndNameMessagesMailTheTaskType) {
  struct Case {
    std::string_view remote;
    std::string task_type;
  };
  for (const auto& c : {Case{"rsync", "local"}, Case{"local", "local"}, Case{"s3", "offsite"}, Case{"knav", "offsite"}}) {
    auto task = Task(c.remote);
    auto m = MapBackupTaskRunEventToProtobuf("remoteBackupTaskRunDrivesNFSIsolated", std::nullopt, task);
    const auto* msg = dynamic_cast<const pb::BackupTaskFailedDrivesNFSIsolatedV1*>(m.get());
    // ASSERT stops the test here on a null message or another class, before msg is read.
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->mail_data().task_type(), c.task_type) << c.remote;
    EXPECT_EQ(msg->mail_data().task_name(), "Weekly");
    EXPECT_EQ(msg->mail_data().task_id(), tvorm::ToString(task.id));
  }
  // A type without a catalogue entry gives null and not a general message.
  EXPECT_EQ(MapBackupTaskRunEventToProtobuf("remoteBackupTaskDstDirRenameFailed", std::nullopt, Task("smb")), nullptr);
}

// Checks the order in which the detail of an expired subscription is read. The first row sets both
// a deletion time and a failed payment, and the deletion must win. The wrapped row needs the
// detail to be found through an added layer of context.
TEST(RunOutcomeEvents, ExpiredSubscriptionDetailsPickTheCloudMessage) {
  auto task = Task("xqs");
  struct Case {
    std::string name;
    pellix::Error err;
    std::string message;
  };
  const Case cases[] = {
      {"data deleted wins over payment", NewSubscriptionExpiredError({.data_deleted_at = "2026-12-01T00:00:00Z", .reason = "payment_failed"}),
       "BackupTaskFailedBackupDataDeletedV1"},
      {"payment failed", NewSubscriptionExpiredError({.reason = "payment_failed"}), "BackupTaskFailedPaymentFailedV1"},
      {"plain expiry", NewSubscriptionExpiredError({.expired_at = "2026-11-01T00:00:00Z"}), "BackupTaskFailedSubscriptionExpiredV1"},
      {"wrapped", pellix::Wrap(NewSubscriptionExpiredError({.data_deleted_at = "x"}), "xqs run"), "BackupTaskFailedBackupDataDeletedV1"},
      {"insufficient storage", pellix::Error(kXQSInsufficientStorage), "BackupTaskFailedInsufficientSpaceV1"},
  };
  for (const auto& c : cases) {
    auto m = XQSFailureEvent(c.err, task);
    // The next line reads the message's descriptor, so a null must end the test here.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->GetDescriptor()->name(), c.message) << c.name;
  }
  // Even an empty detail leaves the error recognisable as an expired subscription.
  EXPECT_TRUE(pellix::Is(NewSubscriptionExpiredError({}), kXQSSubscriptionExpired));
  // Another cloud error and a run without an error both give null, which is what sends Report on
  // to the catalogue.
  EXPECT_EQ(XQSFailureEvent(pellix::Error(kXQSNoSubscription), task), nullptr);
  EXPECT_EQ(XQSFailureEvent(std::nullopt, task), nullptr);

  // The same error again through the full reporting path, to see that the cloud message goes out
  // without a legacy event and still carries the task in its mail and panel data.
  auto r = ReportOne(NewSubscriptionExpiredError({.reason = "payment_failed"}), task, model::kRunFailed);
  const auto& paid = As<pb::BackupTaskFailedPaymentFailedV1>(r);
  EXPECT_FALSE(r.legacy.has_value());
  EXPECT_EQ(paid.mail_data().task_name(), "Weekly");
  EXPECT_EQ(paid.mail_data().task_id(), tvorm::ToString(task.id));
  EXPECT_EQ(paid.panel_data().backuptask().id(), tvorm::ToString(task.id));
}

// Uses the real event center in place of the fake. One report has a legacy event and the other is
// catalogue only, and each counts as a single pending entry, hence 2.
TEST(RunOutcomeEvents, EventCenterHoldsTheReportsUntilItsLogIsReady) {
  auto center = std::make_shared<sysevent::Center>(sysevent::CenterOptions{.log = pellix::logger::Discard()});
  auto tasks = std::make_shared<BackgroundTasks>();
  auto reporter = CenterReporter(center);
  ReportFinishSysEvent(reporter, tasks, std::nullopt, Task("smb"), RunWith(model::kRunSucceeded));
  ReportFinishSysEvent(reporter, tasks, pellix::Error(kErrDstNFSIsolated), Task("local"), RunWith(model::kRunFailed));
  // Covers only the handover to the center; the reports themselves are still held there
  // afterwards.
  tasks->Wait();
  EXPECT_EQ(center->Pending(), 2U);
  center->Stop();
}

}  // namespace
}  // namespace tavix::remotebackup

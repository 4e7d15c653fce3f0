// The remote backup managers refuse, when they are made, options that leave a required
// collaborator unset, naming the options and every member missing, so that a daemon
// wired without one fails its start instead of skipping a step of a run later.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/restore_helper.h"
#include "internal/remotebackup/s3_server.h"
#include "internal/remotebackup/schedule.h"
#include "internal/remotebackup/smb_server.h"
#include "internal/remotebackup/sourcedirs.h"
#include "internal/remotebackup/syncworker.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/testing/quiet_options.h"
#include "internal/remotebackup/validation.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each check builds a manager from incomplete options and compares the text of the refusal, which
// Refusal takes from the thrown pellix::MissingDependency. The table lists, builder by builder,
// the members that empty options must be refused for. The two later cases start from options
// filled by QuietCollaborators and clear single members, to show that a filled member is not named
// and that some are required only under a condition. A row fails only for a name it lists, so a
// newly required member needs its own entry there.
struct Case {
  std::string what;
  // Kept as a callable so that the builder runs inside the try block of Refusal and not while the
  // table is being made.
  std::function<void()> build;
  std::vector<std::string> missing;  // "Options.member", each named in the refusal
};

// What the refusal says, or "" when the builder did not refuse.
std::string Refusal(const std::function<void()>& build) {
  try {
    // What the builder returns is of no interest here, only whether it throws.
    build();
  } catch (const pellix::MissingDependency& e) {
    // The text is copied into the returned string, so it outlives the exception. Other exception
    // types are not caught and fail the test on their own.
    return e.what();
  }
  return {};
}

TEST(RequiredOptionsTest, EachBuilderNamesEveryRequiredMemberLeftUnset) {
  // The S3, Wasabi and B2 builders share one options type, so their refusals carry the same name.
  // ScheduleOverview is made by its constructor, which does the refusing itself. The task
  // manager's row lists none of the executor's members; the last case covers those.
  const std::vector<Case> cases = {
      {"local destinations", [] { (void)NewLocalServerManager({}); },
       {"LocalServerManagerOptions.db", "LocalServerManagerOptions.rclone", "LocalServerManagerOptions.drives",
        "LocalServerManagerOptions.users", "LocalServerManagerOptions.worm"}},
      {"storage usage", [] { (void)NewRemoteStorageManager({}); }, {"RemoteStorageManagerOptions.rclone"}},
      {"remote configurations", [] { (void)NewRemoteConfigManager({}); },
       {"RemoteConfigManagerOptions.detector", "RemoteConfigManagerOptions.smb", "RemoteConfigManagerOptions.local",
        "RemoteConfigManagerOptions.oauth2", "RemoteConfigManagerOptions.s3"}},
      {"folder operations", [] { (void)NewDirOperator({}); },
       {"DirOperatorOptions.detector", "DirOperatorOptions.smb", "DirOperatorOptions.local", "DirOperatorOptions.oauth2",
        "DirOperatorOptions.s3"}},
      {"run sources", [] { (void)NewRunSourceResolver({}); },
       {"RunSourceOptions.users", "RunSourceOptions.drives", "RunSourceOptions.prober"}},
      {"clean-up", [] { (void)NewCleanManager({}); }, {"CleanManagerOptions.db", "CleanManagerOptions.rclone"}},
      {"schedules", [] { (void)NewBackupScheduleManager({}); },
       {"BackupScheduleManagerOptions.cron", "BackupScheduleManagerOptions.system"}},
      {"schedule overview", [] { ScheduleOverview overview(ScheduleOverviewOptions{}); },
       {"ScheduleOverviewOptions.db", "ScheduleOverviewOptions.tasks", "ScheduleOverviewOptions.schedules"}},
      {"task manager", [] { (void)NewTaskManager({}); },
       {"TaskManagerOptions.db", "TaskManagerOptions.users", "TaskManagerOptions.schedules", "TaskManagerOptions.remotes",
        "TaskManagerOptions.local", "TaskManagerOptions.system", "TaskManagerOptions.dirs", "TaskManagerOptions.drives",
        "TaskManagerOptions.peers"}},
      {"run executor", [] { (void)NewBackupTaskExecutor({}); },
       {"ExecutorOptions.db", "ExecutorOptions.worker", "ExecutorOptions.system", "ExecutorOptions.sources",
        "ExecutorOptions.nfs"}},
      {"restore helper", [] { (void)NewRestoreHelper({}); }, {"RestoreHelperOptions.task_mgr"}},
      {"sync worker", [] { (void)NewSyncTaskWorker({}); }, {"SyncTaskWorkerOptions.rc_client"}},
      {"SMB destinations", [] { (void)NewSMBServerManager({}); },
       {"SMBServerManagerOptions.rclone", "SMBServerManagerOptions.knav"}},
      {"S3 destinations", [] { (void)NewS3ServerManager(S3ServerManagerOptions{}); }, {"S3ServerManagerOptions.adapter"}},
      {"Wasabi destinations", [] { (void)NewWasabiServerManager(S3ServerManagerOptions{}); }, {"S3ServerManagerOptions.adapter"}},
      {"B2 destinations", [] { (void)NewB2ServerManager(S3ServerManagerOptions{}); }, {"S3ServerManagerOptions.adapter"}},
      {"peer write-once check", [] { (void)NewPeerWormProber({}); },
       {"PeerWormProberOptions.prober", "PeerWormProberOptions.lookup_sso_id"}},
      {"destination drive checks", [] { (void)NewDriveChecker({}); },
       {"DriveCheckerOptions.drives", "DriveCheckerOptions.locks", "DriveCheckerOptions.worm"}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported in this pass, since the refusal text alone does
    // not tell the three object-store rows apart.
    SCOPED_TRACE(c.what);
    const std::string said = Refusal(c.build);
    // A builder that accepts empty options ends the whole table here, while a missing name below
    // is only recorded and the other names are still looked for.
    ASSERT_FALSE(said.empty()) << "built without its required members";
    // The row gives "CleanManagerOptions.db" and the text must contain
    // "remotebackup::CleanManagerOptions.db", so the namespace is checked along with the member.
    for (const auto& m : c.missing) EXPECT_THAT(said, HasSubstr("remotebackup::" + m)) << said;
  }
}

// Only what is missing is named: the drive listing's WORM look-up left out of otherwise
// complete options is the one member the refusal names.
TEST(RequiredOptionsTest, TheRefusalNamesOnlyTheMembersLeftUnset) {
  // No daemon is started for this case; the client only has to exist so that the rclone member is
  // set.
  auto rclone = pkg::rclone::NewRcloneClient({.address = "127.0.0.1:1", .user = "u", .password = "p"});
  ASSERT_TRUE(rclone);
  LocalServerManagerOptions o{.rclone = *rclone};
  rbtest::QuietCollaborators(o);
  // Cleared after the collaborators are filled in, so that it is certain to be the one left unset.
  o.worm = nullptr;
  const std::string said = Refusal([&] { (void)NewLocalServerManager(o); });
  EXPECT_THAT(said, HasSubstr("remotebackup::LocalServerManagerOptions.worm is required")) << said;
  EXPECT_THAT(said, Not(HasSubstr(".db"))) << said;
  EXPECT_THAT(said, Not(HasSubstr(".users"))) << said;

  // The same options with just this member set again are accepted, which shows that it alone
  // caused the refusal.
  o.worm = std::make_shared<rbtest::NoWormDrives>();
  EXPECT_EQ(Refusal([&] { (void)NewLocalServerManager(o); }), "");
}

// A task manager given its own executor does not ask for the collaborators the executor
// it would otherwise build needs; without one, the executor's members are asked for.
TEST(RequiredOptionsTest, TheTaskManagersExecutorMembersAreAskedForOnlyWhenItBuildsOne) {
  TaskManagerOptions without;
  rbtest::QuietCollaborators(without);
  // No executor is given, so the task manager builds one and passes its own worker on. The refusal
  // therefore names ExecutorOptions and not TaskManagerOptions.
  without.worker = nullptr;
  EXPECT_THAT(Refusal([&] { (void)NewTaskManager(without); }), HasSubstr("remotebackup::ExecutorOptions.worker is required"));

  ExecutorOptions exec;
  // These options have to be complete, because NewBackupTaskExecutor runs outside Refusal further
  // down and an exception there would end the test.
  rbtest::QuietCollaborators(exec);
  TaskManagerOptions with;
  rbtest::QuietCollaborators(with);
  with.run_executor = NewBackupTaskExecutor(exec);
  // The worker, the sources and the NFS member are needed only to build an executor, so with one
  // supplied all three may be null.
  with.worker = nullptr;
  with.sources = nullptr;
  with.nfs = nullptr;
  EXPECT_EQ(Refusal([&] { (void)NewTaskManager(with); }), "");
}

}  // namespace
}  // namespace tavix::remotebackup

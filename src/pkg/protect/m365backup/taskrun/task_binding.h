// Binds the backup runner, the scheduler and the retention worker to the task manager
// and its open tasks: the runner factory the task manager registers (each open task then
// starts its own runner), and the openers through which the scheduler and the retention
// worker reach open tasks.
//
//   manager.RegisterBackupRunnerFactory(taskrun::NewBackupRunnerFactory());
//   auto opener = taskrun::NewScheduledTaskOpener(manager);
//   taskrun::Scheduler scheduler(*store, *opener, logger);
#pragma once

#include <memory>

#include "pkg/protect/m365backup/task/collaborators.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/taskrun/hooks.h"
#include "pkg/protect/m365backup/taskrun/runner.h"

namespace tavix::m365backup::taskrun {

// Starts a TaskBackupManager over the open task. A cloud copy that also implements
// RunnerCloudCopy is handed finished runs.
// Also installs the Graph client's error tests for the backup error codes (see
// InstallGraphErrorTests), so runs it makes classify Graph failures.
[[nodiscard]] BackupRunnerFactory NewBackupRunnerFactory(RunnerOptions options = {});

// Lets the backup error codes recognise Graph failures through the Graph client's own
// predicates (status, error code, sign-in error). Idempotent.
void InstallGraphErrorTests();

// The runner's view of an open task.
[[nodiscard]] std::unique_ptr<RunnerTask> NewRunnerTask(Task& task);

[[nodiscard]] std::unique_ptr<ScheduledTaskOpener> NewScheduledTaskOpener(TaskOpener& opener);
[[nodiscard]] std::unique_ptr<RetentionTaskOpener> NewRetentionTaskOpener(TaskOpener& opener);

}  // namespace tavix::m365backup::taskrun

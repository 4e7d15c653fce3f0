// The restore jobs of the real connectors: the drive restore, and the mailbox restore of
// whole folders or of chosen messages, over the source user's backup reader.
#include <memory>
#include <utility>

#include "pkg/protect/m365backup/mailbox/restore.h"
#include "pkg/protect/m365backup/onedrive/restore.h"
#include "pkg/protect/m365backup/restoremgr/readers.h"
#include "pkg/protect/m365backup/restoremgr/restore_manager.h"
#include "pkg/protect/msgraph/client.h"

namespace tavix::m365backup::restoremgr {

namespace od = protect::m365backup::onedrive;
namespace mb = protect::m365backup::mailbox;
namespace rs = protect::m365backup::restore;

namespace {

// A message task of the mailbox restore on the shared workers.
class MailboxTask final : public rs::RestoreTask {
 public:
  explicit MailboxTask(std::shared_ptr<mb::RestoreTask> task) : task_(std::move(task)) {}
  std::string ID() const override { return task_->ID(); }
  pellix::Status Process() override { return task_->Process(); }

 private:
  std::shared_ptr<mb::RestoreTask> task_;
};

class ConnectorJobs final : public RestoreJobRunner {
 public:
  pellix::Status RunOneDrive(const RestoreJob& job) override {
    const auto& r = *job.restoration;
    auto reader = OpenDriveReader(job.session->Context(), job.task, r.source_user_id);
    if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "open onedrive backup reader"));
    od::RestoreOptions options{.target_user_id = r.target_user_id,
                               .version = r.version,
                               .item_ids = r.items.items,
                               .conflict_resolution = r.conflict_resolution,
                               .restore_path = r.restore_path,
                               .restore_permissions = r.restore_permissions};
    auto st = od::ExecuteRestoration(job.session, options, job.error_log, std::move(*reader), *job.graph, job.submit, job.logger);
    if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "execute restoration job"));
    return pellix::Ok();
  }

  pellix::Status RunMailbox(const RestoreJob& job) override {
    const auto& r = *job.restoration;
    if (r.action != RestoreAction::kMailboxFolder && r.action != RestoreAction::kMailboxMessages) {
      return pellix::Failf("execute restoration job: unknown mailbox restoration action: {}", String(r.action));
    }
    auto reader = OpenMailboxReader(job.session->Context(), job.task, r.source_user_id, job.logger);
    if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "open mailbox backup reader"));
    mb::SubmitFunc submit = [&job](std::shared_ptr<mb::RestoreTask> t) {
      job.submit(std::make_shared<MailboxTask>(std::move(t)));
    };
    pellix::Status st;
    if (r.action == RestoreAction::kMailboxFolder) {
      st = mb::ExecuteFolderRestoration(*job.session, r.target_user_id, r.target_user_principal_name, r.version, r.items.items,
                                        r.conflict_resolution, r.restore_path, job.error_log, submit, *reader, *job.graph,
                                        job.logger);
    } else {
      st = mb::ExecuteMessageRestoration(*job.session, submit, r.target_user_id, r.target_user_principal_name, r.version,
                                         r.items.items, r.conflict_resolution, r.restore_path, job.error_log, *reader, *job.graph,
                                         job.logger);
    }
    if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "execute restoration job"));
    return pellix::Ok();
  }
};

}  // namespace

std::shared_ptr<RestoreJobRunner> NewConnectorJobRunner() { return std::make_shared<ConnectorJobs>(); }

}  // namespace tavix::m365backup::restoremgr

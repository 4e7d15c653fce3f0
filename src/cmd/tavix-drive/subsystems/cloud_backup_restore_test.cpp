// After a configuration restore every cloud backup task that is not deleted is queued for
// its configuration push (tasks of other remotes and deleted ones are not); without the
// cloud backup service there is no such step, and a service without a configuration
// syncer, or one that is gone, pushes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/tavix-drive/subsystems/cloud_backup.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/service.h"
#include "internal/xqsbackup/taskrows_test.h"
#include "pkg/tvorm/orm.h"

namespace tavix::cmd::subsystems {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Uuid = model::Uuid;

class NoDrives final : public xqsbackup::DriveSource {
 public:
  pellix::Result<xqsbackup::DriveRecord> GetDrive(const pellix::Context&, const std::string&, bool) override {
    return pellix::Fail(pellix::kNotFound);
  }
  pellix::Result<bool> IsDriveLocked(const pellix::Context&, const xqsbackup::DriveRecord&) override { return false; }
  pellix::Result<bool> CanUpload(const pellix::Context&, const std::string&, const std::string&, bool) override {
    return false;
  }
};

class CloudBackupRestoreStepTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    for (const char* sql : xqsbackup::testing::kClearTaskTablesSQL) Exec(sql);
  }
  void TearDown() override {
    if (svc_) svc_->Shutdown();
  }
  // The service, with a configuration syncer when it has drives; never recovered, so the
  // syncer's loop does not run and what is queued stays queued.
  void Build(bool with_drives) {
    xqsbackup::ServiceConfig cfg{.cloud = std::make_shared<xqsbackup::testing::MemStore>(),
                                 .db = Db(),
                                 .logger = pellix::logger::Discard()};
    if (with_drives) cfg.drives = std::make_shared<NoDrives>();
    auto svc = xqsbackup::Service::New(std::move(cfg));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = *svc;
  }
  Uuid Task(const std::string& type, bool deleted = false) {
    const Uuid id = tvorm::NewUuid();
    Exec(xqsbackup::testing::kInsertTaskSQL, tvorm::ToString(id), "task-" + tvorm::ToString(id).substr(0, 8), type, deleted,
         false);
    return id;
  }
  void RunAll(const std::vector<PostRestoreStep>& steps) {
    for (const auto& s : steps) s.run();
  }

  std::shared_ptr<xqsbackup::Service> svc_;
};

TEST_F(CloudBackupRestoreStepTest, EveryLiveCloudTaskIsQueuedForItsConfigurationPush) {
  Build(true);
  const Uuid a = Task("xqs"), b = Task("xqs");
  Task("xqs", /*deleted=*/true);
  Task("rsync");
  std::vector<PostRestoreStep> steps;
  AddCloudBackupRestoreStep(steps, svc_);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "cloud backup configurations");
  ASSERT_THAT(svc_->ConfigSyncer()->Queued(), IsEmpty());
  RunAll(steps);
  EXPECT_THAT(svc_->ConfigSyncer()->Queued(), UnorderedElementsAre(a, b));
  // A second restore queues each task once.
  RunAll(steps);
  EXPECT_EQ(svc_->ConfigSyncer()->Queued().size(), 2u);
}

TEST_F(CloudBackupRestoreStepTest, WithoutTheServiceThereIsNoStep) {
  std::vector<PostRestoreStep> steps;
  AddCloudBackupRestoreStep(steps, nullptr);
  EXPECT_THAT(steps, IsEmpty());
}

TEST_F(CloudBackupRestoreStepTest, AServiceWithoutASyncerOrOneThatIsGonePushesNothing) {
  Task("xqs");
  Build(false);
  ASSERT_FALSE(svc_->ConfigSyncer());
  std::vector<PostRestoreStep> steps;
  AddCloudBackupRestoreStep(steps, svc_);
  ASSERT_EQ(steps.size(), 1u);
  RunAll(steps);

  svc_->Shutdown();
  Build(true);
  steps.clear();
  AddCloudBackupRestoreStep(steps, svc_);
  std::weak_ptr<xqsbackup::TaskConfigSyncer> syncer = svc_->ConfigSyncer();
  svc_->Shutdown();
  svc_.reset();
  ASSERT_TRUE(syncer.expired());
  RunAll(steps);
}

}  // namespace
}  // namespace tavix::cmd::subsystems

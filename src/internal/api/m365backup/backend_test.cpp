// The routes' view of the backup service: what the service's store reports in its own
// terms reaches the routes as the failures they answer.
#include "internal/api/m365backup/backend.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/protect/m365backup/service/service_test_fixture.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::m365backup {
namespace {

using pellix::testing::ErrorIs;

class FacadeBackendTest : public m3::service::testing::FacadeTest {};

// The routes answer 404 "task not found" only for kErrTaskNotFound.
TEST_F(FacadeBackendTest, ATaskNoOneHasIsNotFound) {
  auto backend = FacadeBackend(svc_);
  auto kept = CreateTask("t1");
  const std::string kept_id = tvorm::ToString(kept.id);
  struct Case {
    std::string name, id;
  } cases[] = {
      {"an id no task has", "00000000-0000-4000-8000-000000000001"},
      {"a text that is no task id", "abc"},
      {"an empty id", ""},
  };
  for (const auto& c : cases) {
    for (bool with_local_deleted : {false, true}) {
      auto got = backend->GetTask(c.id, with_local_deleted);
      EXPECT_THAT(got, ErrorIs(m3::kErrTaskNotFound)) << c.name << ", with locally deleted " << with_local_deleted;
    }
  }
  auto found = backend->GetTask(kept_id, false);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->id, kept.id);
}

TEST_F(FacadeBackendTest, ALocallyDeletedTaskIsFoundOnlyWhenAskedFor) {
  auto backend = FacadeBackend(svc_);
  auto t = CreateTask("t1");
  const std::string id = tvorm::ToString(t.id);
  // Its cloud copy has run, so its row stays after the local deletion.
  Exec(
      "INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status) "
      "VALUES ($1::uuid, 1, 'u1', 1, 1)",
      id);
  ASSERT_TRUE(svc_->DeleteTask(id, false));
  EXPECT_THAT(backend->GetTask(id, false), ErrorIs(m3::kErrTaskNotFound));
  auto found = backend->GetTask(id, true);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->local_deleted_at.has_value());
}

}  // namespace
}  // namespace tavix::api::m365backup

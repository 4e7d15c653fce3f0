// The service of a console without iSCSI: every data operation refuses, the lifecycle is
// silent.
#include <gtest/gtest.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/service.h"

namespace tavix::iscsi {
namespace {

// Arguments are empty or random on purpose: the refusal must not depend on what is passed, so no
// call may answer with an options or not-found error.
TEST(ISCSINoOpService, RefusesEveryDataOperation) {
  auto s = NewNoOpService();
  const auto ctx = pellix::Context::Background();
  const Uuid id = tvorm::NewUuid();
  // Generic because the calls return different Result types; it checks the kind of error and not
  // merely that the call failed.
  auto refused = [](const auto& r) { return !r && pellix::Is(r.error(), kErrISCSINotSupported); };
  EXPECT_TRUE(refused(s->CreateHostGroup(ctx, {})));
  EXPECT_TRUE(refused(s->CreateLUN(ctx, {})));
  EXPECT_TRUE(refused(s->DeleteHostGroup(ctx, {})));
  EXPECT_TRUE(refused(s->DeleteLUN(ctx, {})));
  EXPECT_TRUE(refused(s->GetAllSessions(ctx)));
  EXPECT_TRUE(refused(s->GetHostGroup(ctx, id)));
  EXPECT_TRUE(refused(s->GetLUN(ctx, id)));
  EXPECT_TRUE(refused(s->ListHostGroups(ctx)));
  EXPECT_TRUE(refused(s->ListLUNs(ctx, std::nullopt)));
  EXPECT_TRUE(refused(s->UnmountLUNsByPoolID(ctx, "pool-1")));
  EXPECT_TRUE(refused(s->UpdateHostGroup(ctx, id, {})));
  EXPECT_TRUE(refused(s->UpdateLUN(ctx, id, {})));
  EXPECT_EQ(s->GetLUN(ctx, id).error().message(), "iSCSI functionality is not supported on this system");
}

TEST(ISCSINoOpService, LifecycleDoesNothing) {
  auto s = NewNoOpService();
  s->Init();
  // Invokes the returned callback too, since an empty function would throw only at this point.
  s->OnStoragePoolReady()(pellix::Context::Background(), ReadyPool{.pool_id = "p"});
  s->PostRestore();
  s->Shutdown();
  // A repeated shutdown must be harmless as well.
  s->Shutdown();
}

}  // namespace
}  // namespace tavix::iscsi

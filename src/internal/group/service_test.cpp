/*
 * Checks the group service and its Helper over a migrated test database, with a fake identity
 * source and a fake provisioner in place of the outside systems. A test sets the groups the source
 * lists, loads them through GetGroup or RefreshGroups, and then compares what the cached reads
 * return. The source's call counter shows whether a read was answered from the cache. The helper
 * tests add grant rows straight to the database, since expanding a drive's users joins those rows
 * with the cached members.
 */
#include "internal/group/service.h"

#include <gtest/gtest.h>

#include "internal/group/fake_test.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using grouptest::FakeSource;
using grouptest::G;
using grouptest::kA;
using grouptest::kAlice;
using grouptest::kB;
using grouptest::kBob;
using grouptest::kCarol;
using grouptest::U;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

class ServiceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    svc_ = std::make_shared<Service>(Deps{.log = pellix::logger::Discard(),
                                          .db = Db(),
                                          .source = source_,
                                          .provisioner = std::make_shared<grouptest::FakeProvisioner>()});
  }
  // Shared with the service, so a test can change the listed groups or read the call count after
  // the service has been made.
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<Service> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(ServiceTest, AMissFetchesTheGroupOnceAndAVanishedGroupIsNotFound) {
  source_->Set({G(kA, "eng", {kAlice})});
  auto got = svc_->GetGroup(ctx_, kA);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "eng");
  EXPECT_EQ(source_->all_calls.load(), 1);
  ASSERT_TRUE(svc_->GetGroup(ctx_, kA));
  EXPECT_EQ(source_->all_calls.load(), 1) << "the second read is served by the cache";

  // The source lists only kA, so neither it nor the cache knows kB. The error has to keep
  // kGroupNotFound recognisable under the prefix that names the group.
  auto gone = svc_->GetGroup(ctx_, kB);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kGroupNotFound)) << gone.error().message();
  EXPECT_EQ(gone.error().message(), "group " + S(kB) + ": group not found");
}

TEST_F(ServiceTest, UserAndMemberReadsAreSortedAndDeduplicated) {
  source_->Set({G(kB, "sales", {kCarol, kAlice}), G(kA, "eng", {kBob, kAlice})});
  ASSERT_TRUE(svc_->RefreshGroups(ctx_));
  auto groups = svc_->GetGroupIDsByUserID(ctx_, S(kAlice));
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::string>{S(kA), S(kB)}));
  // A well-formed id that no group holds is a success with an empty list, not an error.
  EXPECT_TRUE(svc_->GetGroupIDsByUserID(ctx_, "99999999-0000-0000-0000-000000000009")->empty());
  // Alice belongs to both groups but comes back once, and an id that matches no group is skipped
  // instead of failing the call.
  EXPECT_EQ(svc_->GetUserIDsByGroupIDs({S(kA), S(kB), "not-a-group"}),
            (std::vector<std::string>{S(kAlice), S(kBob), S(kCarol)}));
  EXPECT_TRUE(svc_->GetUserIDsByGroupIDs({}).empty());
}

TEST_F(ServiceTest, AMalformedUserIDFailsWithoutReadingTheCache) {
  auto got = svc_->GetGroupIDsByUserID(ctx_, "alice");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("parse user id to uuid failed"), std::string::npos);
}

TEST_F(ServiceTest, AfterCloseIdentityCallsAreCancelledButCachedReadsAnswer) {
  source_->Set({G(kA, "eng", {kAlice}), G(kB, "sales", {})});
  ASSERT_TRUE(svc_->GetGroup(ctx_, kA));
  svc_->Close();
  EXPECT_TRUE(svc_->GetGroup(ctx_, kA)) << "cached";
  // The source does list kB, so the kind of the error matters: a closed service must report
  // cancelled, not that the group is unknown.
  auto miss = svc_->GetGroup(ctx_, kB);
  ASSERT_FALSE(miss);
  EXPECT_EQ(pellix::KindOf(miss.error()), pellix::Kind::kCanceled) << miss.error().message();
  auto refresh = svc_->RefreshGroups(ctx_);
  ASSERT_FALSE(refresh);
  EXPECT_EQ(pellix::KindOf(refresh.error()), pellix::Kind::kCanceled) << refresh.error().message();
  // The source lists two groups but only kA was asked for, so a miss caches just the group it
  // fetched. The cancelled refresh leaves that list as it was.
  EXPECT_EQ(svc_->GetAllGroups()->size(), 1u);
}

// The helper over the real database: group roles on drives are rows of groups_drives_roles.
class HelperTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    svc_ = std::make_shared<Service>(Deps{.log = pellix::logger::Discard(),
                                          .db = Db(),
                                          .source = source_,
                                          .provisioner = std::make_shared<grouptest::FakeProvisioner>()});
    helper_ = std::make_shared<Helper>(svc_, Db(), pellix::logger::Discard());
  }
  // Writes the grant row directly, past the service, so no share is rewritten and no event is
  // sent.
  void Grant(const Uuid& group, const Uuid& drive) {
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, $2::uuid, "
         "'shared', $3::uuid)",
         S(group), S(drive), S(model::kEditorRoleID));
  }
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<Service> svc_;
  std::shared_ptr<Helper> helper_;
  pellix::Context ctx_ = pellix::Context::Background();
  const Uuid drive_ = U("dddddddd-0000-0000-0000-000000000001");
};

TEST_F(HelperTest, ExpandDriveUserIDsWithGroup) {
  source_->Set({G(kA, "eng", {kBob, kCarol}), G(kB, "sales", {kAlice})});
  ASSERT_TRUE(svc_->RefreshGroups(ctx_));
  struct Case {
    std::string name;
    std::vector<Uuid> granted;
    std::vector<std::string> given;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no group roles: the given ids, deduplicated, no empty id, sorted",
       {},
       {S(kCarol), "", S(kAlice), S(kCarol)},
       {S(kAlice), S(kCarol)}},
      {"a group's member already given appears once", {kA}, {S(kCarol)}, {S(kBob), S(kCarol)}},
      {"two groups", {kA, kB}, {}, {S(kAlice), S(kBob), S(kCarol)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so kA's grant from the second case would otherwise still be
    // there when the third grants it again.
    Exec("DELETE FROM groups_drives_roles");
    for (const auto& g : c.granted) Grant(g, drive_);
    auto got = helper_->ExpandDriveUserIDsWithGroup(ctx_, S(drive_), c.given);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(HelperTest, FailuresBecomeEmptyAnswers) {
  // The nil id belongs to no group, and the caller still gets a success with an empty list.
  auto groups = helper_->GetGroupIDsByUserID(ctx_, Uuid{});
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
  // A drive id that is no UUID cannot name a drive: the ids come back as given.
  auto same = helper_->ExpandDriveUserIDsWithGroup(ctx_, "x'; DROP TABLE groups; --", {"b", "a"});
  ASSERT_TRUE(same);
  // "b" stays ahead of "a": on this path the ids are not even sorted, unlike the answer for a
  // drive whose groups can be read.
  EXPECT_EQ(*same, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace tavix::group

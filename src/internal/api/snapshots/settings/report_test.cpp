/*
 * Checks which events a list of removed snapshots produces and what their messages carry, for
 * personal and shared drives. The fixture installs a reporter that stores what it receives in
 * got_, and the tests call the report functions directly and read that list afterwards. Since got_
 * gathers across calls, a test that reports more than once clears it in between.
 */
#include "internal/api/snapshots/settings/report.h"

#include <gtest/gtest.h>

#include "pkg/tvorm/codec.h"
#include "settings_snapshots.pb.h"

namespace tavix::api::snapshots::settings::internal {
namespace {

namespace pb = ::tavix::drive::sysevent;

// What one call of the reporter delivered: of the legacy event just its type, of the typed message
// the whole object, owned here so that a test can downcast it later.
struct Reported {
  std::string legacy_type;
  std::unique_ptr<const sysevent::Message> message;
};

class DeletionReport : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.storage_kind = "btrfs";
    // Captures the fixture, so the reporter appends to the got_ of the running test.
    deps_.report = [this](model::SysEvent legacy, std::unique_ptr<const sysevent::Message> m) {
      got_.push_back({legacy.type, std::move(m)});
    };
    admin_ = model::TavosUser{.id = tvorm::NewUuid(), .username = "boss", .first_name = "Big", .last_name = "Boss"};
    owner_ = model::TavosUser{.id = tvorm::NewUuid(), .username = "ann", .first_name = "Ann", .last_name = "Lee"};
    drive_.id = tvorm::NewUuid();
    drive_.name = "Team";
  }
  // Fresh ids let a test tell the snapshots apart and check their order; the shared fixed time
  // gives the message's time text something to format.
  static std::vector<model::Snapshot> Removed(int n) {
    std::vector<model::Snapshot> out(n);
    for (auto& s : out) {
      s.id = tvorm::NewUuid();
      s.created_at = model::Time(std::chrono::sys_days(std::chrono::year(2026) / 5 / 6));
    }
    return out;
  }
  Deps deps_;
  model::TavosUser admin_, owner_;
  model::SharedDrive drive_;
  std::vector<Reported> got_;
};

// The cases sit on both sides of the switch from 2 to 3 removed, and repeat 1 and 3 with the
// caller as owner.
TEST_F(DeletionReport, PersonalByCount) {
  struct Case {
    int removed;
    bool own_drive;
    std::vector<std::string> types;
  } cases[] = {
      {0, false, {}},
      {1, false, {"personalDriveSnapshotDeleted"}},
      {2, false, {"personalDriveSnapshotDeleted", "personalDriveSnapshotDeleted"}},
      {3, false, {"personalDriveSnapshotsDeleted"}},
      // A manager trimming the own drive through the managers' route reports nothing.
      {3, true, {}},
      {1, true, {}},
  };
  for (const auto& c : cases) {
    got_.clear();
    auto removed = Removed(c.removed);
    ReportPersonalDeletions(deps_, admin_, c.own_drive ? admin_ : owner_, removed);
    std::vector<std::string> types;
    for (const auto& r : got_) types.push_back(r.legacy_type);
    EXPECT_EQ(types, c.types) << c.removed << " own " << c.own_drive;
  }
}

TEST_F(DeletionReport, PersonalMessages) {
  auto removed = Removed(2);
  ReportPersonalDeletions(deps_, admin_, owner_, removed);
  ASSERT_EQ(got_.size(), 2u);
  // Two removed snapshots must arrive as two single messages, the first for removed[0] and the
  // second for removed[1].
  for (std::size_t i = 0; i < got_.size(); ++i) {
    const auto* m = dynamic_cast<const pb::SnapshotDeletedV1*>(got_[i].message.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->data().user(), "Big Boss");
    EXPECT_EQ(m->data().drive(), "Ann Lee's personal drive");
    EXPECT_FALSE(m->data().time().empty());
    EXPECT_EQ(m->panel_data().performedby().id(), tvorm::ToString(admin_.id));
    EXPECT_EQ(m->panel_data().drive().id(), tvorm::ToString(owner_.id));
    EXPECT_EQ(m->panel_data().snapshotversion().driveid(), tvorm::ToString(owner_.id));
    EXPECT_EQ(m->panel_data().snapshotversion().id(), tvorm::ToString(removed[i].id)) << "in list order";
  }
  got_.clear();
  // Five removed are past the limit of two, so one message with count 5 replaces five single ones.
  ReportPersonalDeletions(deps_, admin_, owner_, Removed(5));
  ASSERT_EQ(got_.size(), 1u);
  const auto* m = dynamic_cast<const pb::SnapshotDeletedMultipleV1*>(got_[0].message.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().count(), 5);
  EXPECT_EQ(m->data().drive(), "Ann Lee's personal drive");
  EXPECT_EQ(m->panel_data().drive().id(), tvorm::ToString(owner_.id));
}

TEST_F(DeletionReport, SharedAlwaysReported) {
  // No same-user exception on shared drives.
  ReportSharedDeletions(deps_, admin_, drive_, Removed(1));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].legacy_type, "sharedDriveSnapshotDeleted");
  const auto* one = dynamic_cast<const pb::SnapshotDeletedV1*>(got_[0].message.get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->data().drive(), "Team");
  EXPECT_EQ(one->panel_data().drive().id(), tvorm::ToString(drive_.id));
  got_.clear();
  ReportSharedDeletions(deps_, admin_, drive_, Removed(3));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].legacy_type, "sharedDriveSnapshotsDeleted");
  const auto* many = dynamic_cast<const pb::SnapshotDeletedMultipleV1*>(got_[0].message.get());
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->data().count(), 3);
  got_.clear();
  // An empty list is the one input here for which a shared drive stays silent.
  ReportSharedDeletions(deps_, admin_, drive_, {});
  EXPECT_TRUE(got_.empty());
}

}  // namespace
}  // namespace tavix::api::snapshots::settings::internal

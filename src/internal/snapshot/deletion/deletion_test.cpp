/*
 * Exercises DeletionManager against an in-memory FakeSource, covering both the notices it sends
 * and the counts it returns to a caller. The fixture's callback appends each notice to notices_,
 * so a test can check the order of notices or that none was sent. Queue contents are built with
 * DeferredDeletionName, whose second argument marks a personal drive, mixed with plain strings
 * that do not parse. GoogleTest builds a new fixture for each test, so totals and failure flags
 * start fresh.
 */
#include "internal/snapshot/deletion/deletion.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/tvdc/snapshot/snapshot.h"

namespace tavix::snapshot::deletion {
namespace {

using model::Uuid;
using tvdc::snapshot::DeferredDeletionName;

// These ids are random but fixed for the whole run, so the fake, the queued names and the
// expectations all refer to the same users and drives.
const Uuid kAlice = tvorm::NewUuid();  // a manager
const Uuid kBob = tvorm::NewUuid();    // a member
const Uuid kCarol = tvorm::NewUuid();
const Uuid kTeam = tvorm::NewUuid();      // Bob reaches it through a group
const Uuid kFinance = tvorm::NewUuid();   // Bob cannot reach it
const Uuid kIsolated = tvorm::NewUuid();  // NFS-isolated: listed for no one

// Answers from a fixed set of users and drives. Two flags make the owner lookup or the group
// lookup fail, so a test can follow each error path on its own.
class FakeSource final : public Source {
 public:
  pellix::Result<model::UserIDName> PersonalDriveOwner(const pellix::Context&, const Uuid& id) override {
    if (fail_owner) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "identity down"));
    return Name(id);
  }
  pellix::Result<model::SharedDriveIDName> SharedDrive(const pellix::Context&, const Uuid& id) override {
    return model::SharedDriveIDName{.id = id, .name = id == kTeam ? "team" : "other"};
  }
  pellix::Result<bool> IsManager(const pellix::Context&, const std::string& user) override {
    return user == tvorm::ToString(kAlice);
  }
  pellix::Result<std::vector<Uuid>> GroupIDs(const pellix::Context&, const std::string&) override {
    if (fail_groups) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "groups down"));
    // Only the list being non-empty matters, because Drives below never looks at which ids it
    // holds.
    return std::vector<Uuid>{kTeam};  // stands for the group that holds a role on "team"
  }
  // kIsolated is left out for managers and members alike, which is why its queued deletion has to
  // turn up as system work.
  pellix::Result<std::vector<VisibleDrive>> Drives(const pellix::Context&, const std::string& user, bool manager,
                                                  const std::vector<Uuid>& groups) override {
    std::vector<VisibleDrive> out;
    auto personal = [&](const Uuid& owner) {
      // The drive gets a fresh random id, so pending names can be matched to it through owner_id
      // only.
      out.push_back({.id = tvorm::ToString(tvorm::NewUuid()), .type = "personal", .owner_id = tvorm::ToString(owner)});
    };
    if (manager) {
      for (const auto& u : {kAlice, kBob, kCarol}) personal(u);
      out.push_back({.id = tvorm::ToString(kTeam), .type = "shared", .name = "team"});
      out.push_back({.id = tvorm::ToString(kFinance), .type = "shared", .name = "finance"});
    } else {
      // The parse result is dereferenced unchecked, so a member's id passed in here must be valid
      // UUID text.
      personal(*tvorm::ParseUuid(user));
      if (!groups.empty()) out.push_back({.id = tvorm::ToString(kTeam), .type = "shared", .name = "team"});
    }
    // An id that does not parse has to be skipped without failing the call or adding a drive to
    // the answer.
    out.push_back({.id = "not-a-uuid", .type = "shared", .name = "junk"});
    return out;
  }
  pellix::Result<std::map<Uuid, model::UserIDName>> IdentityUsers(const pellix::Context&) override {
    // Carol is missing from the identity service's list.
    return std::map<Uuid, model::UserIDName>{{kAlice, Name(kAlice)}, {kBob, Name(kBob)}};
  }
  pellix::Result<model::UserIDName> IdentityUser(const pellix::Context&, const Uuid& id) override { return Name(id); }

  static model::UserIDName Name(const Uuid& id) {
    // Any id other than Alice's or Bob's is named Carol.
    return {.id = id, .first_name = id == kAlice ? "Alice" : id == kBob ? "Bob" : "Carol", .last_name = "L"};
  }
  bool fail_owner = false;
  bool fail_groups = false;
};

class DeletionTest : public ::testing::Test {
 protected:
  // source_ is declared before tracker_ because it is passed to its constructor, and notices_
  // because the callback writes to it; both therefore also outlive the tracker.
  DeletionTest()
      : source_(std::make_shared<FakeSource>()),
        tracker_(source_, [this](const model::SnapshotDeletionNotif& n) { notices_.push_back(n); },
                 pellix::logger::Discard()) {}
  std::shared_ptr<FakeSource> source_;
  std::vector<model::SnapshotDeletionNotif> notices_;
  DeletionManager tracker_;
};

// Three deletions of one shared drive end one after another: the counts go 2, 1, 0 while the
// announced total stays 3 in each notice.
TEST_F(DeletionTest, PreAnnouncedTotalHoldsWhileTheCountFalls) {
  const auto d = tvorm::ToString(kTeam);
  std::vector<std::string> names{DeferredDeletionName(false, false, kTeam), DeferredDeletionName(true, false, kTeam),
                                 DeferredDeletionName(false, false, kTeam)};
  // Stays queued throughout, to show that another drive's work neither enters the counts nor keeps
  // the team's total alive.
  const std::string other = DeferredDeletionName(false, false, kFinance);
  tracker_.PreAnnounce(d, 3);
  tracker_.PreAnnounce(d, 2);  // never lowers
  // An empty id and a count of 0 are both ignored, so the total below is still 3.
  tracker_.PreAnnounce("", 9);
  tracker_.PreAnnounce(d, 0);
  EXPECT_EQ(tracker_.Total(d), 3);
  std::vector<std::string> pending = names;
  pending.push_back(other);
  // `left` only sets the number of rounds. The queue shrinks from four names to one, removing the
  // team's three from the front. Each name is taken out before the call, since a name still in the
  // list would produce no notice.
  for (int left = 2; left >= 0; --left) {
    const std::string done = pending.front();
    pending.erase(pending.begin());
    tracker_.OnSnapshotDeletionChange(done, pending);
  }
  ASSERT_EQ(notices_.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(notices_[i].shared_drive) << i;
    EXPECT_EQ(notices_[i].shared_drive->count, 2 - i);
    EXPECT_EQ(notices_[i].shared_drive->total, 3);
    EXPECT_EQ(notices_[i].shared_drive->shared_drive.name, "team");
    EXPECT_FALSE(notices_[i].personal_drive);
    EXPECT_FALSE(notices_[i].system);
  }
  EXPECT_EQ(tracker_.Total(d), 0);  // removed with the last
}

TEST_F(DeletionTest, ChangesWithoutNoticeOrWithOnlyTheSystemCount) {
  // Names the same drive as the other Bob names below, yet is a separate queue entry: the first
  // call expects a total of 2 from two names built with equal arguments.
  const std::string a = DeferredDeletionName(false, true, kBob);
  // Queued: still pending, so nothing is sent; the total follows the pending count.
  tracker_.OnSnapshotDeletionChange(a, {a, DeferredDeletionName(false, true, kBob)});
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(tracker_.Total(tvorm::ToString(kBob)), 2);

  // A name of no snapshot deletion: only the system count of what is pending.
  tracker_.OnSnapshotDeletionChange("trash-123", {"trash-456", "replaced", a});
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].system, std::optional<std::int32_t>(2));
  EXPECT_FALSE(notices_[0].personal_drive);
  EXPECT_FALSE(notices_[0].shared_drive);

  // A personal drive's deletion names its owner.
  tracker_.OnSnapshotDeletionChange(a, {DeferredDeletionName(false, true, kBob)});
  ASSERT_EQ(notices_.size(), 2u);
  ASSERT_TRUE(notices_[1].personal_drive);
  EXPECT_EQ(notices_[1].personal_drive->count, 1);
  EXPECT_EQ(notices_[1].personal_drive->total, 2);
  EXPECT_EQ(notices_[1].personal_drive->user.id, kBob);
  EXPECT_EQ(notices_[1].personal_drive->user.first_name, "Bob");
}

// The total is updated before the owner is looked up, so the failing lookup loses the notice but
// still leaves no stale total behind.
TEST_F(DeletionTest, FailedNoticeIsNotSentButTotalsMove) {
  source_->fail_owner = true;
  const std::string a = DeferredDeletionName(false, true, kCarol);
  tracker_.PreAnnounce(tvorm::ToString(kCarol), 1);
  // With nothing pending, the announced total of 1 is erased first; only then does BuildNotice
  // fail on the owner.
  tracker_.OnSnapshotDeletionChange(a, {});
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(tracker_.Total(tvorm::ToString(kCarol)), 0);
}

// Pending: Alice 1, Bob 2, Carol 1, team 2, finance 1, isolated 1, other work 2.
std::vector<std::string> Pending() {
  // The first argument varies within Bob's and the team's pairs, and both variants must count
  // toward the same drive.
  return {DeferredDeletionName(false, true, kAlice),  DeferredDeletionName(false, true, kBob),
          DeferredDeletionName(true, true, kBob),     DeferredDeletionName(false, true, kCarol),
          DeferredDeletionName(false, false, kTeam),  DeferredDeletionName(true, false, kTeam),
          DeferredDeletionName(false, false, kFinance), DeferredDeletionName(false, false, kIsolated),
          "trash-1",                                  "dataset-2"};
}

// Returns 0 when the user has no entry, so a size check beside it is what tells a missing entry
// from a zero count.
int PersonalCount(const model::SnapshotDeletion& d, const Uuid& id) {
  for (const auto& e : *d.personal_drives) {
    if (e.user.id == id) return e.count;
  }
  return 0;
}
int SharedCount(const model::SnapshotDeletion& d, const Uuid& id) {
  for (const auto& e : *d.shared_drives) {
    if (e.shared_drive.id == id) return e.count;
  }
  return 0;
}

// Runs once with groups and once with the lookup failing. Bob's hidden work is Alice 1, Carol 1,
// finance 1, isolated 1 and the two other names, 6 in all, or 8 when the team's two become
// unreachable as well.
TEST_F(DeletionTest, MemberSeesOwnAndReachableDrivesOnly) {
  for (bool groups_fail : {false, true}) {
    source_->fail_groups = groups_fail;
    auto got = tracker_.GetSnapshotDeletion(pellix::Context::Background(), Pending(), tvorm::ToString(kBob));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->personal_drives->size(), 1u);
    EXPECT_EQ(PersonalCount(*got, kBob), 2);
    EXPECT_EQ((*got->personal_drives)[0].user.first_name, "Bob");
    EXPECT_EQ((*got->personal_drives)[0].total, 0);
    // Without groups the group's drive is out of reach too.
    EXPECT_EQ(got->shared_drives->size(), groups_fail ? 0u : 1u);
    EXPECT_EQ(SharedCount(*got, kTeam), groups_fail ? 0 : 2);
    EXPECT_EQ(got->system, 0);  // folded, never shown to a member
  }
}

// Nothing is lost for a manager: 4 personal, 3 shared and 3 system deletions make up the 10
// pending names.
TEST_F(DeletionTest, ManagerSeesEveryOwnerNonIsolatedDrivesAndSystemWork) {
  auto got = tracker_.GetSnapshotDeletion(pellix::Context::Background(), Pending(), tvorm::ToString(kAlice));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->personal_drives->size(), 3u);
  EXPECT_EQ(PersonalCount(*got, kAlice), 1);
  EXPECT_EQ(PersonalCount(*got, kBob), 2);
  // Carol is not in the identity service's list: her entry has an empty user.
  EXPECT_EQ(PersonalCount(*got, Uuid{}), 1);
  ASSERT_EQ(got->shared_drives->size(), 2u);
  EXPECT_EQ(SharedCount(*got, kTeam), 2);
  EXPECT_EQ(SharedCount(*got, kFinance), 1);
  // The isolated drive's deletion and the two others are system work.
  EXPECT_EQ(got->system, 3);
}

}  // namespace
}  // namespace tavix::snapshot::deletion

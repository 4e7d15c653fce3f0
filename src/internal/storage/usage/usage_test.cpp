// The usage alerter against a real database: the bands at their edges, one alert per
// episode over repeated checks and restarts, the keys left in ongoing_alerts, the legacy
// and catalogue forms of pool, personal-drive and shared-drive alerts, and the full-pool test.
#include "internal/storage/usage/usage.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/codec.h"
#include "storage_storagePool.pb.h"

namespace tavix::storage::usage {
namespace {

namespace pb = ::tavix::drive::sysevent;

// Answers both lookups from one map of path strings. A path without an entry is an error rather
// than a zero quota, so a test makes a drive unreadable by leaving out or erasing its entry. The
// fixture keeps hold of this object and changes it after the manager is made.
class FakeQuota final : public tvdc::quota::Source {
 public:
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
    auto it = by_path.find(path);
    if (it == by_path.end()) return pellix::Failf("no quota for {}", path);
    return it->second;
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string& path,
                                                        tvdc::quota::Group group, bool) override {
    // A lookup for another group fails, so it cannot pass for the drive's total.
    if (group != tvdc::quota::Group::kGlobal) return pellix::Failf("unexpected group");
    // The caller's context and flag play no part here; both lookups give the same answer for a
    // path.
    return DriveQuotaGet(pellix::Context::Background(), path, true);
  }
  std::map<std::string, tvdc::quota::Quota> by_path;
};

// One call of the report callback, with the two forms of the same alert side by side so that a
// test can compare them.
struct Raised {
  model::SysEvent legacy;
  std::shared_ptr<const google::protobuf::Message> message;
};

// The manager under test, with its database real and its other collaborators held by the fixture.
// The callbacks read the fixture's members when they are called, so a test may fill or clear
// identities and quotas after SetUp has made the manager.
class UsageTest : public model::modeltest::MigratedTest {
 protected:
  // The suite shares one database: every test names its own subjects.
  void SetUp() override { manager = Make(); }
  // A fresh random id per call keeps the rows of one test out of the key queries of another.
  static std::string Id() { return tvorm::ToString(tvorm::NewUuid()); }
  // A second call stands for a restart: the new manager has the same database, quotas and
  // recorder, but nothing the previous one held in memory.
  std::shared_ptr<UsageManager> Make() { return NewUsageManager(Full()); }
  // Every collaborator, as the daemon sets them.
  Options Full() {
    return Options{.db = Db(),
                   .quota = quota,
                   .identity_user = [this](const std::string& id) -> pellix::Result<model::TavosUser> {
                     auto it = identities.find(id);
                     // An unknown id is a failure, not an empty user; the drive test relies on
                     // this to have a user skipped.
                     if (it == identities.end()) return pellix::Failf("no such user");
                     return it->second;
                   },
                   .report = [this](model::SysEvent legacy, std::unique_ptr<const google::protobuf::Message> m) {
                     // Appending keeps the order of the reports, which the drive test reads by
                     // index.
                     raised.push_back({std::move(legacy), std::move(m)});
                   }};
  }
  // The types of the events raised since the last call.
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& r : raised) out.push_back(r.legacy.type);
    // Emptying the list lets a step see its own events alone. It also destroys the messages, so
    // read those before calling this.
    raised.clear();
    return out;
  }
  // The keys of one subject.
  std::vector<std::string> Keys(const std::string& subject) {
    // The subject is pasted into the SQL text, so it must hold no quote or LIKE wildcard; the
    // generated ids do not. The "C" collation sorts by bytes whatever the database's locale, which
    // puts ApproachingLimit before LimitReached as the expected lists have it.
    return Strings("SELECT key FROM ongoing_alerts WHERE key LIKE '%:" + subject + "' ORDER BY key COLLATE \"C\"");
  }

  std::shared_ptr<FakeQuota> quota = std::make_shared<FakeQuota>();
  std::map<std::string, model::TavosUser> identities;
  std::vector<Raised> raised;
  std::shared_ptr<UsageManager> manager;
};

// The percentages noted beside the cases fit used * 100 / (limit + 1): 90 of 99 gives 90, and 0 of
// 0 gives 0 without dividing by zero. The bands open above their edge, so exactly 90 is still
// normal and 99.9 is still approaching.
TEST(UsageBands, PercentBandsAndUsedText) {
  struct Case {
    std::int64_t used, limit;
    Band band;
  } cases[] = {
      {90, 99, Band::kNormal},             // exactly 90
      {9001, 9999, Band::kApproaching},    // 90.01
      {999, 999, Band::kApproaching},      // 99.9 in single precision
      {99901, 99999, Band::kReached},      // 99.901
      {0, 0, Band::kNormal},
      {1, 0, Band::kReached},              // no capacity, some use
  };
  for (const auto& c : cases) EXPECT_EQ(BandOf(UsagePercent(c.used, c.limit)), c.band) << c.used << "/" << c.limit;
  EXPECT_EQ(UsedText(950'000'000'000), "950 GB");
  // Units are decimal with three significant digits, and the unit is chosen before rounding:
  // 999.999 KB rounds to 1000, which prints as 1e+03 and does not move up to MB.
  EXPECT_EQ(UsedText(999'999), "1e+03 KB");
  EXPECT_EQ(UsedText(1'234'567'890'123), "1.23 TB");
  EXPECT_EQ(UsedText(12), "12 B");
}

// A wiring that leaves out what the alerts need (the drives' quotas, the owner an alert
// names, the event center) fails where the manager is made, naming the member.
TEST_F(UsageTest, EachRequiredCollaboratorLeftUnsetRefusesTheManager) {
  // The names must be spelled as the members of Options, because the expected message is built
  // from them.
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> drops = {
      {"db", [](Options& o) { o.db = nullptr; }},
      {"quota", [](Options& o) { o.quota = nullptr; }},
      {"identity_user", [](Options& o) { o.identity_user = nullptr; }},
      {"report", [](Options& o) { o.report = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    // Starting from the full set each time leaves exactly one member missing, so the message can
    // be about no other.
    Options o = Full();
    drop(o);
    try {
      (void)NewUsageManager(std::move(o));
      // This records the failure and lets the loop go on to the remaining members; an exception of
      // another type would leave the test at once.
      ADD_FAILURE() << "made without " << name;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("storage::usage::Options." + name + " is required"), std::string::npos)
          << e.what();
    }
  }
}

// The steps run on one pool and build on the keys the step before left, so their order is part of
// the test. A key marks a band as already announced: it silences repeats while it exists, and its
// removal allows the alert again.
TEST_F(UsageTest, OneAlertPerEpisodeAndItsKeys) {
  const std::string pool = "pool-" + Id();
  // A key is the alert's type, a colon and the subject's id.
  const std::string a = "storagePoolUsageApproachingLimit:" + pool, r = "storagePoolUsageLimitReached:" + pool;
  // Against a limit of 1000 the percentages are 94.9 for 950, 99.9001 for 1000 (just past the
  // upper edge) and 89.9 for 900 (just under the lower one). Falling from 1000 to 950 drops the
  // reached key alone, so the next rise to 1000 alerts again while the approaching alert stays
  // silent.
  struct Step {
    std::int64_t used;  // of 1000
    std::vector<std::string> raised;
    std::vector<std::string> keys;
  } steps[] = {
      {500, {}, {}},
      {950, {"storagePoolUsageApproachingLimit"}, {a}},
      {960, {}, {a}},  // still approaching
      {1000, {"storagePoolUsageLimitReached"}, {a, r}},
      {1000, {}, {a, r}},
      {950, {}, {a}},  // cleaned to 95 percent: nothing on the way down
      {1000, {"storagePoolUsageLimitReached"}, {a, r}},
      {900, {}, {}},  // 89.9 percent: episode over
      {950, {"storagePoolUsageApproachingLimit"}, {a}},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    manager->CheckPoolUsage(3, pool, s.used, 1000);
    EXPECT_EQ(Types(), s.raised);
    EXPECT_EQ(Keys(pool), s.keys);
  }
  // After a restart the open episode stays open.
  manager = Make();
  // The new manager can know of the open episode from the stored key alone.
  manager->CheckPoolUsage(3, pool, 950, 1000);
  EXPECT_TRUE(Types().empty());
  // A pool event without pool id uses the bare names.
  manager->CheckPoolUsage(1, "", 1000, 1000);
  // Going straight to the upper band stores both keys, although the lower band was never seen for
  // this subject.
  EXPECT_EQ(Strings("SELECT key FROM ongoing_alerts WHERE key NOT LIKE '%:%' ORDER BY key"),
            (std::vector<std::string>{"storagePoolUsageApproachingLimit", "storagePoolUsageLimitReached"}));
  // The bare keys carry no test id, so ending the episode also takes them out of the database the
  // suite shares.
  manager->CheckPoolUsage(1, "", 0, 1000);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM ongoing_alerts WHERE key NOT LIKE '%:%'"),
            std::vector<std::string>{"0"});
}

// Checks that the legacy event and the catalogue message tell the same story, first for the
// approaching band at 95 percent and then for the full pool. The pool's number makes the visible
// name, while its id travels in the id fields.
TEST_F(UsageTest, PoolAlertForms) {
  const std::string p1 = "p1-" + Id();
  manager->CheckPoolUsage(3, p1, 950'000'000'000, 1'000'000'000'000);
  // Asserted rather than expected, because the lines below index the first event.
  ASSERT_EQ(raised.size(), 1u);
  {
    // This refers into the recorded list, so the block has to end before the list is cleared.
    const auto& e = raised[0].legacy;
    EXPECT_EQ(e.data.at("pool").value.id, p1);
    EXPECT_EQ(e.data.at("pool").value.text, "Storage Pool 3");
    EXPECT_EQ(e.data.at("used").value.text, "950 GB");
    EXPECT_EQ(e.data.at("action").value.text, "Manage Storage");
    ASSERT_TRUE(e.data.contains("limit"));
    // A cast to a reference throws when the message is of another type, so it also checks which
    // catalogue event was raised.
    const auto& m = dynamic_cast<const pb::StoragePoolAlmostFullV1&>(*raised[0].message);
    EXPECT_EQ(m.data().storagepool(), "Storage Pool 3");
    EXPECT_EQ(m.data().used(), "950 GB");
    // The total is compared with the legacy text instead of a literal, which ties the two forms
    // together.
    EXPECT_EQ(m.data().total(), e.data.at("limit").value.text);
    EXPECT_EQ(m.panel_data().storagepool().id(), p1);
  }
  raised.clear();
  manager->CheckPoolUsage(3, p1, 1'000'000'000'000, 1'000'000'000'000);
  ASSERT_EQ(raised.size(), 1u);
  // The alert for a full pool leaves out the used amount that the approaching one carries.
  EXPECT_FALSE(raised[0].legacy.data.contains("used"));
  const auto& m = dynamic_cast<const pb::StoragePoolFullV1&>(*raised[0].message);
  EXPECT_EQ(m.panel_data().storagepool().id(), p1);
}

// One pass over a user with an enabled profile, a user with a disabled one, and a shared drive
// past its limit. The rows supply the names and the pool from which the quota paths are built.
TEST_F(UsageTest, DriveChecksFollowTheEnabledProfilesAndEveryShareDrive) {
  const std::string profile = tvorm::ToString(tvorm::NewUuid()), off = tvorm::ToString(tvorm::NewUuid());
  const std::string alice = tvorm::ToString(tvorm::NewUuid()), bob = tvorm::ToString(tvorm::NewUuid());
  const std::string share = tvorm::ToString(tvorm::NewUuid());
  Exec("INSERT INTO policies (id, enable, storage_pool_id) VALUES ($1, true, 'p1'), ($2, false, 'p1')", profile, off);
  // Names cut from the random ids keep the users distinct in the shared database.
  const std::string alice_name = "a" + alice.substr(0, 8), bob_name = "b" + bob.substr(0, 8);
  Exec("INSERT INTO users (id, created_at, username, applied_policy_id) VALUES ($1, now(), $2, $3), "
       "($4, now(), $5, $6)",
       alice, alice_name, profile, bob, bob_name, off);
  // The visible name and the name on disk differ on purpose: the quota is found under the second,
  // and the alert shows the first.
  Exec("INSERT INTO shared_drives (id, created_at, quota, storage_pool_id, name, on_disk_name) "
       "VALUES ($1, now(), 0, 'p1', 'Projects', $2)",
       share, "projects-" + share);
  // Bob's profile is disabled: his open episode stays as it is.
  Exec("INSERT INTO ongoing_alerts (key, created_at) VALUES ($1, now())", "myDriveStorageUsageApproachingLimit:" + bob);
  // The identity has its own id, different from the one in the users row, so the checks below can
  // tell which of the two an alert carries.
  model::TavosUser identity;
  identity.id = *tvorm::ParseUuid(tvorm::ToString(tvorm::NewUuid()));
  identity.first_name = "Alice";
  identity.last_name = "Liddell";
  identities[alice] = identity;
  quota->by_path[tvpath::NewPersonalDrivePath("p1", alice_name)->String()] = {.limit = 100, .usage = 95};
  // At 10 of 100 a check would end Bob's episode and delete his key. That the key is still there
  // afterwards shows that he was not checked.
  quota->by_path[tvpath::NewPersonalDrivePath("p1", bob_name)->String()] = {.limit = 100, .usage = 10};
  // 101 of 100 is past the upper edge on the first check, so this drive skips the approaching
  // alert.
  quota->by_path[tvpath::NewSharedDrivePath("p1", "projects-" + share)->String()] = {.limit = 100, .usage = 101};

  manager->CheckAllDrivesUsage();
  // The personal drive's alert comes before the shared drive's, and the blocks below depend on
  // that order.
  ASSERT_EQ(raised.size(), 2u);
  {
    const auto& e = raised[0].legacy;
    EXPECT_EQ(e.type, "myDriveStorageUsageApproachingLimit");
    // The user parameter has the identity service's id, while the action has the id of the users
    // row.
    EXPECT_EQ(e.data.at("user").value.id, tvorm::ToString(identity.id));
    EXPECT_EQ(e.data.at("user").value.text, identity.Name());
    EXPECT_EQ(e.data.at("action").value.id, alice);
    EXPECT_EQ(e.data.at("action").value.text, "Manage Drive");
    const auto& m = dynamic_cast<const pb::PersonalDriveAlmostFullV1&>(*raised[0].message);
    EXPECT_EQ(m.panel_data().targetuser().id(), tvorm::ToString(identity.id));
    // The personal drive is identified by the id of the applied profile, not by the user.
    EXPECT_EQ(m.panel_data().personaldrive().id(), profile);
  }
  {
    const auto& e = raised[1].legacy;
    EXPECT_EQ(e.type, "sharedDriveStorageUsageLimitReached");
    EXPECT_EQ(e.data.at("sharedDrive").value.id, share);
    EXPECT_EQ(e.data.at("sharedDrive").value.text, "Projects");
    EXPECT_FALSE(e.data.contains("used"));
    const auto& m = dynamic_cast<const pb::SharedDriveFullV1&>(*raised[1].message);
    EXPECT_EQ(m.data().shareddrive(), "Projects");
    EXPECT_EQ(m.panel_data().shareddrive().id(), share);
  }
  // The shared drive raised one alert but holds both keys, as a pool does when it jumps to the
  // upper band.
  std::vector<std::string> keys{"myDriveStorageUsageApproachingLimit:" + alice,
                                "myDriveStorageUsageApproachingLimit:" + bob,
                                "sharedDriveStorageUsageApproachingLimit:" + share,
                                "sharedDriveStorageUsageLimitReached:" + share};
  // std::sort compares bytes, the same order the query asks for with the "C" collation.
  std::sort(keys.begin(), keys.end());
  auto ours = Strings("SELECT key FROM ongoing_alerts WHERE key LIKE '%:" + alice + "' OR key LIKE '%:" + bob +
                      "' OR key LIKE '%:" + share + "' ORDER BY key COLLATE \"C\"");
  EXPECT_EQ(ours, keys);
  raised.clear();
  // With the quotas unchanged, the stored keys alone keep the second pass silent.
  manager->CheckAllDrivesUsage();
  EXPECT_TRUE(raised.empty());
  // A drive whose quota cannot be read or whose user is unknown to the identity service is skipped.
  identities.clear();
  quota->by_path.erase(tvpath::NewSharedDrivePath("p1", "projects-" + share)->String());
  // Without the keys both drives would alert again if they were checked. Left in place, the keys
  // would explain the silence and the test would prove nothing about skipping.
  Exec("DELETE FROM ongoing_alerts WHERE key LIKE $1 OR key LIKE $2", "%:" + alice, "%:" + share);
  manager->CheckAllDrivesUsage();
  EXPECT_TRUE(raised.empty());
}

// A pool counts as full when its usage equals its limit: 999 of 1000 is not full, 1000 of 1000 is.
TEST_F(UsageTest, FullPoolTest) {
  // The fake answers for this path and no other, so the calls succeed only if the function asks
  // about the pool's service directory.
  const auto dir = tvpath::GetServicePathByStoragePoolID("p9").String();
  quota->by_path[dir] = {.limit = 1000, .usage = 999};
  EXPECT_FALSE(*IsStoragePoolFull(*quota, "p9"));
  quota->by_path[dir] = {.limit = 1000, .usage = 1000};
  EXPECT_TRUE(*IsStoragePoolFull(*quota, "p9"));
  // The quota service's failure comes back as it came.
  quota->by_path.clear();
  auto failed = IsStoragePoolFull(*quota, "p9");
  // The error is read next, and it exists only in a failed result.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no quota for"), std::string::npos);
}

}  // namespace
}  // namespace tavix::storage::usage

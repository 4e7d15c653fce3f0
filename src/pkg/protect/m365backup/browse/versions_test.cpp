/*
 * Tests the version listing from its parts up to the whole. The first tests call the merge, the
 * sort and the bounded fan-out directly with hand-made values. VersionListTest then runs
 * Browser::ListUserVersions against the fixture's store, with a fake cloud reader and a fake
 * subscription that the tests change while the browser holds them. Results are reduced to version
 * and storage targets, so one comparison covers content and order together.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "pkg/protect/m365backup/browse/browse_fixture_test.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::browse::testing {
namespace {

using namespace std::chrono_literals;

// Minutes past 10:00 UTC on one fixed day, so At(9) equals the record time "2024-03-04T10:09:00Z".
Time At(int minute) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_days{std::chrono::year{2024} / 3 / 4} +
                                                                 std::chrono::hours{10} + std::chrono::minutes{minute});
}

// With merged left at 0 a record restores its own version; Record(3, 7) restores 7.
CloudSnapshotMeta Record(std::uint64_t version, std::uint64_t merged = 0, std::string created = "2024-03-04T10:00:00Z",
                         std::string status = "completed") {
  return CloudSnapshotMeta{.schema_version = 2,
                           .version_id = version,
                           .merged_version_id = merged,
                           .created_at = std::move(created),
                           .status = std::move(status),
                           .type = "incremental",
                           .size = std::nullopt};
}

// The serial id and the pool are deliberately not empty, so the merge test can see that they are
// cleared and not carried over.
UserVersionInfo Local(std::uint64_t version, Time at) {
  UserVersionInfo v;
  v.serial_id = 99;
  v.storage_pool_id = "pool-1";
  v.version = version;
  v.created_at = at;
  return v;
}

struct Got {
  std::uint64_t version;
  std::vector<std::string> targets;
  bool operator==(const Got&) const = default;
};
std::vector<Got> Shape(const std::vector<UserVersionInfo>& vs) {
  std::vector<Got> out;
  for (const auto& v : vs) out.push_back({v.version, v.storage_targets});
  return out;
}

TEST(MergeVersionsByStorage, LocalAndCloud) {
  const Uuid task = tvorm::NewUuid();
  const std::vector<UserVersionInfo> local{Local(7, At(7)), Local(3, At(3)), Local(2, At(2))};
  // The first record checks that matching goes by the restored version: 7 gains the cloud target
  // and 3 stays local, although a record numbered 3 exists.
  const std::vector<CloudSnapshotMeta> cloud{Record(3, 7),                          // restores 7, not 3
                                             Record(9, 0, "2024-03-04T10:09:00Z"),  // cloud only
                                             Record(10, 9),                         // a second record of 9
                                             Record(11, 0, "yesterday")};
  auto got = MergeVersionsByStorage("Weekly", local, &cloud, task);
  // Five versions come out of three local rows and four records: record 3 joins 7, and records 9
  // and 10 share version 9.
  EXPECT_EQ(Shape(got), (std::vector<Got>{{11, {"xqs"}}, {9, {"xqs"}}, {7, {"local", "xqs"}}, {3, {"local"}}, {2, {"local"}}}));
  for (const auto& v : got) {
    EXPECT_EQ(v.task_id, task);
    EXPECT_EQ(v.task_name, "Weekly");
    EXPECT_EQ(v.serial_id, 0);
    EXPECT_EQ(v.storage_pool_id, "");
  }
  EXPECT_EQ(got[0].created_at, tvorm::kZeroTime);
  // The second record of 9 carries the default 10:00, so 10:09 shows that the first record's time
  // was kept.
  EXPECT_EQ(got[1].created_at, At(9));
  EXPECT_EQ(got[2].created_at, At(7));  // the local row's time

  EXPECT_EQ(Shape(MergeVersionsByStorage("W", local, nullptr, task)),
            (std::vector<Got>{{7, {"local"}}, {3, {"local"}}, {2, {"local"}}}));
  // With neither local rows nor a cloud reading there are no versions, and no placeholder entry.
  EXPECT_TRUE(MergeVersionsByStorage("W", {}, nullptr, task).empty());
}

TEST(SortUserVersions, NewestFirstThenVersionThenTaskText) {
  auto v = [](const char* task, std::uint64_t version, Time at) {
    UserVersionInfo x;
    x.task_id = *tvorm::ParseUuid(task);
    x.version = version;
    x.created_at = at;
    return x;
  };
  // The two ids differ in their first character alone, which fixes their text order and lets the
  // check below name each by that character.
  const char* a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const char* b = "af8fad5b-d9cb-469f-a165-70867728950e";
  std::vector<UserVersionInfo> list{v(a, 1, tvorm::kZeroTime), v(b, 5, At(1)), v(a, 2, At(1)), v(a, 3, At(1)), v(b, 4, At(2))};
  SortUserVersions(list);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& x : list) got.emplace_back(tvorm::ToString(x.task_id).substr(0, 1), x.version);
  // Time decides first: b's version 4 at minute 2 leads. At minute 1 the id starting with "0"
  // comes before the one starting with "a", with its versions descending 3, 2, and the zero time
  // is last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 4}, {"0", 3}, {"0", 2}, {"a", 5}, {"0", 1}}));
}

TEST(FanOutCloudMetas, BoundedAndIndependent) {
  std::vector<Uuid> tasks;
  for (int i = 0; i < 9; ++i) tasks.push_back(tvorm::NewUuid());
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  // Each call waits until four run together, so the peak is reached whatever the thread timing.
  // Towards the end fewer than four remain: with 6 finished and 3 running the sum is 9, and the
  // second condition lets them go.
  auto fetch = [&](const pellix::Context&, const Uuid& t) -> pellix::Result<std::vector<CloudSnapshotMeta>> {
    std::unique_lock lock(mu);
    // Counted under the lock on entry, so peak would pass 4 if the fan-out let a fifth call in.
    peak = std::max(peak, ++running);
    cv.notify_all();
    // Hold until as many run as may, or all that are left do.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return running == 4 || running + finished == 9; }));
    --running;
    ++finished;
    cv.notify_all();
    if (t == tasks[2]) return pellix::Failf("boom");
    if (t == tasks[3]) return std::vector<CloudSnapshotMeta>{};
    return std::vector<CloudSnapshotMeta>{Record(1)};
  };
  auto got = FanOutCloudMetas(pellix::Context::Background(), tasks, 4, fetch);
  EXPECT_EQ(peak, 4);
  EXPECT_EQ(got.failed, std::vector<Uuid>{tasks[2]});
  // Nine tasks less the one that failed; the task with the empty answer is among the eight.
  EXPECT_EQ(got.records.size(), 8u);
  ASSERT_TRUE(got.records.contains(tasks[3]));  // an empty answer is a success
  EXPECT_TRUE(got.records[tasks[3]].empty());
}

// Cloud records by task; a task with an error fails its reading.
class FakeCloud : public CloudSnapshotReader {
 public:
  pellix::Result<std::vector<CloudSnapshotMeta>> ListUserCloudSnapshots(const pellix::Context&, const Uuid& task,
                                                                        std::string_view user, M365Service service) override {
    // The fan-out may call this from several threads at once, and the lock guards the log of
    // calls.
    std::lock_guard lock(mu);
    // Logged before the failure check, so a reading that fails still counts as asked.
    asked.push_back({task, std::string(user), service});
    if (fail.contains(task)) return pellix::Failf("cloud down");
    auto it = records.find(task);
    // A task without records answers with an empty success, not with an error.
    return it == records.end() ? std::vector<CloudSnapshotMeta>{} : it->second;
  }
  std::mutex mu;
  std::map<Uuid, std::vector<CloudSnapshotMeta>> records;
  std::set<Uuid> fail;
  std::vector<std::tuple<Uuid, std::string, M365Service>> asked;
};

class FakeSubscription : public CloudSubscription {
 public:
  pellix::Result<CloudSubscriptionState> GetSubscription(const pellix::Context&) override {
    // A set error wins over the state, so a test need not clear the state to make the call fail.
    if (error) return pellix::Fail(*error);
    return state;
  }
  CloudSubscriptionState state{.status = "subscribed", .data_deleted = false};
  std::optional<pellix::Error> error;
};

// Puts the two fakes beside the fixture's store. Tests prepare tasks, snapshots and cloud records,
// then compare what List returns.
class VersionListTest : public BrowseFixture {
 protected:
  // The fixture's plain Options() are the variant without a cloud copy; adding both fakes is what
  // turns the cloud path on.
  BrowserOptions CloudOptions() {
    auto o = Options();
    o.cloud = cloud_;
    o.subscription = sub_;
    return o;
  }
  M365BackupTask Task(std::string name, bool cloud_on) {
    auto t = MakeTask("tenant-a", name);
    if (cloud_on) {
      t.cloud_backup_enabled = true;
      EXPECT_THAT(store_->UpdateTask(t), IsOk());
    }
    return t;
  }
  void CloudState(const Uuid& task, M365Service service, bool deleting = false) {
    CloudBackupState s;
    s.task_id = task;
    s.entity_id = "u1";
    s.service = service;
    // This time is what marks the user's cloud data as being wiped; without it the row only
    // records that the task has cloud state.
    if (deleting) s.data_deleting_at = tvorm::Now();
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    ASSERT_THAT(tvorm::Insert(*conn, CloudBackupStateTable(), s), IsOk());
  }
  // Lists for the user "u1" and checks the flag on the way, so each caller states the flag it
  // expects along with the versions.
  std::vector<std::pair<std::string, Got>> List(Browser& b, bool want_flag, M365Service service = M365Service::kDrive) {
    auto got = b.ListUserVersions(Ctx(), "u1", service);
    EXPECT_THAT(got, IsOk());
    // EXPECT_THAT does not stop the test, so a failed result must not be read below.
    if (!got) return {};
    EXPECT_EQ(got->cloud_unavailable, want_flag);
    std::vector<std::pair<std::string, Got>> out;
    for (const auto& v : got->versions) out.push_back({v.task_name, {v.version, v.storage_targets}});
    return out;
  }

  // Shared with the browser's options, so changes made through these members after the browser is
  // built take effect at the next listing.
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<FakeSubscription> sub_ = std::make_shared<FakeSubscription>();
};

using Listing = std::vector<std::pair<std::string, Got>>;

// Covers both sources for one task and a second task that has only cloud data left.
TEST_F(VersionListTest, LocalAndCloudAcrossTasks) {
  // The fixture's task "Weekly": cloud copy on, versions 1 and 2 local, 1 and 3 in the cloud.
  task_.cloud_backup_enabled = true;
  ASSERT_THAT(store_->UpdateTask(task_), IsOk());
  Snapshot(M365Service::kDrive, 1, At(1));
  Snapshot(M365Service::kDrive, 2, At(2));
  cloud_->records[task_.id] = {Record(1, 0, "2024-03-04T10:01:00Z"), Record(3, 0, "2024-03-04T10:03:00Z")};
  // A task deleted locally, its cloud data kept: cloud versions only, under its name.
  auto gone = Task("Old", true);
  CloudState(gone.id, M365Service::kDrive);
  // No local snapshot was made for this task, so its version can come from the cloud alone, yet
  // must still be listed under the name "Old".
  ASSERT_THAT(store_->MarkTaskLocalDeleted(tvorm::ToString(gone.id), false), IsOk());
  cloud_->records[gone.id] = {Record(5, 0, "2024-03-04T10:00:30Z")};

  Browser b(CloudOptions());
  // Order by time across tasks: minutes 3, 2 and 1 of "Weekly", then "Old" at 10:00:30. Version 1
  // is in both places and appears once with both targets.
  EXPECT_EQ(
      List(b, false),
      (Listing{{"Weekly", {3, {"xqs"}}}, {"Weekly", {2, {"local"}}}, {"Weekly", {1, {"local", "xqs"}}}, {"Old", {5, {"xqs"}}}}));
  // Every reading asked for this user's drive service.
  for (const auto& [task, user, service] : cloud_->asked) {
    EXPECT_EQ(user, "u1");
    EXPECT_EQ(service, M365Service::kDrive);
  }
}

// Both tasks are set to fail in the cloud, and the flag must stay down for different reasons: the
// wiped one is not asked, and the other has its cloud copy switched off.
TEST_F(VersionListTest, WipedUsersAndCloudOffTasksCannotRaiseTheFlag) {
  auto wiped = Task("Wiped", true);
  Snapshot(M365Service::kDrive, 1, At(1), &wiped.id);
  CloudState(wiped.id, M365Service::kDrive, /*deleting=*/true);
  cloud_->fail.insert(wiped.id);
  auto off = Task("Off", false);
  Snapshot(M365Service::kDrive, 1, At(2), &off.id);
  CloudState(off.id, M365Service::kDrive);
  cloud_->fail.insert(off.id);

  Browser b(CloudOptions());
  // "Off" comes first because its snapshot is a minute newer, not because of its name.
  EXPECT_EQ(List(b, false), (Listing{{"Off", {1, {"local"}}}, {"Wiped", {1, {"local"}}}}));
  for (const auto& [task, user, service] : cloud_->asked) EXPECT_NE(task, wiped.id);  // never read

  // Cloud off, records readable: still merged.
  cloud_->fail.erase(off.id);
  cloud_->records[off.id] = {Record(1)};
  // The switch only silences failures: once the reading works, the record of "Off" is merged
  // although its cloud copy is off.
  EXPECT_EQ(List(b, false), (Listing{{"Off", {1, {"local", "xqs"}}}, {"Wiped", {1, {"local"}}}}));
}

TEST_F(VersionListTest, FailedReadingOfACloudTaskRaisesTheFlag) {
  task_.cloud_backup_enabled = true;
  ASSERT_THAT(store_->UpdateTask(task_), IsOk());
  Snapshot(M365Service::kDrive, 1, At(1));
  cloud_->fail.insert(task_.id);
  Browser b(CloudOptions());
  // The counterpart of the case above: with the cloud copy on, the same failure raises the flag,
  // and the local version is still listed.
  EXPECT_EQ(List(b, true), (Listing{{"Weekly", {1, {"local"}}}}));
}

// Runs one set of data through the subscription outcomes. Version 2 exists only in the cloud, so
// its presence shows whether the records were read.
TEST_F(VersionListTest, Subscriptions) {
  task_.cloud_backup_enabled = true;
  ASSERT_THAT(store_->UpdateTask(task_), IsOk());
  Snapshot(M365Service::kDrive, 1, At(1));
  cloud_->records[task_.id] = {Record(1), Record(2, 0, "2024-03-04T10:02:00Z")};
  const Listing local{{"Weekly", {1, {"local"}}}};
  const Listing merged{{"Weekly", {2, {"xqs"}}}, {"Weekly", {1, {"local", "xqs"}}}};
  struct Case {
    std::string name;
    std::optional<pellix::Error> error;
    CloudSubscriptionState state;
    bool flag;
    Listing want;
  };
  // Just the failed request raises the flag; the other unreadable cases are definite answers and
  // give the local list without it.
  const std::vector<Case> cases{
      {"subscribed", std::nullopt, {"subscribed", false}, false, merged},
      {"expired, data kept", std::nullopt, {"expired", false}, false, merged},
      {"unsubscribed, data kept", std::nullopt, {"unsubscribed", false}, false, merged},
      {"expired, data deleted", std::nullopt, {"expired", true}, false, local},
      {"suspended", std::nullopt, {"suspended", false}, false, local},
      {"no subscription", pellix::Error(xqs::kErrNoSubscription), {}, false, local},
      {"owner changed", xqs::ErrOwnerChanged(), {}, false, local},
      {"request failed", pellix::Error("timeout"), {}, true, local},
  };
  Browser b(CloudOptions());
  for (const auto& c : cases) {
    // One browser serves all rows, so this also relies on the subscription being asked again for
    // each listing.
    sub_->error = c.error;
    sub_->state = c.state;
    EXPECT_EQ(List(b, c.flag), c.want) << c.name;
  }
}

TEST_F(VersionListTest, WithoutCloudCopyOnlyLocal) {
  task_.cloud_backup_enabled = true;
  ASSERT_THAT(store_->UpdateTask(task_), IsOk());
  Snapshot(M365Service::kDrive, 1, At(1));
  // Version 2 would appear in the listing if the cloud were read despite the plain options.
  cloud_->records[task_.id] = {Record(2)};
  Browser b(Options());
  EXPECT_EQ(List(b, false), (Listing{{"Weekly", {1, {"local"}}}}));
  EXPECT_TRUE(cloud_->asked.empty());
}

// The same task has a snapshot in both services, so a mix-up would show drive version 1 in the
// mailbox list.
TEST_F(VersionListTest, MailboxReadsTheMailboxService) {
  task_.cloud_backup_enabled = true;
  ASSERT_THAT(store_->UpdateTask(task_), IsOk());
  Snapshot(M365Service::kMailbox, 4, At(4));
  Snapshot(M365Service::kDrive, 1, At(1));
  Browser b(CloudOptions());
  EXPECT_EQ(List(b, false, M365Service::kMailbox), (Listing{{"Weekly", {4, {"local"}}}}));
  // Stops the test here when nothing was asked, since front() on an empty vector is undefined.
  ASSERT_FALSE(cloud_->asked.empty());
  EXPECT_EQ(std::get<2>(cloud_->asked.front()), M365Service::kMailbox);
}

}  // namespace
}  // namespace tavix::m365backup::browse::testing

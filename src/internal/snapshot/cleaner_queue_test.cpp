// The snapshot throttle and the deletion counts over the real deferred-deletion cleaner.
#include "internal/snapshot/cleaner_queue.h"

#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/snapshot/errors/errors.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::snapshot {
namespace {
namespace fs = std::filesystem;

// A pool that gives the throttle no reason to pause, so its verdict in these tests depends on the
// deletion queue and the paused setting alone.
class RoomyPool final : public PoolSource {
 public:
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override { return PoolUsage{id, 1000, 10}; }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override { return std::vector<PoolUsage>{}; }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

class CleanerQueueTest : public ::testing::Test {
 protected:
  // A cleaner over one pool whose `.deleted` holds the entries; it is never started, so
  // the scan queues them and they stay queued.
  std::shared_ptr<subvol::Cleaner> CleanerWith(const std::vector<std::string>& names, std::chrono::hours age) {
    const std::string volume = dir_.path().string() + "/volume";
    auto helper =
        std::make_shared<tvpath::ServicePathHelper>(tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths(volume),
                                                    []() -> pellix::Result<std::string> { return std::string("p1"); });
    const std::string deleted = volume + "/p1/.srv/.tavix-drive/.deleted";
    // The cases of one test share dir_, so the previous entries must go first. Otherwise the
    // second case would find 20 deletions instead of its own 10.
    fs::remove_all(deleted);
    fs::create_directories(deleted);
    for (const auto& n : names) {
      fs::create_directories(deleted + "/" + n);
      const auto then = std::chrono::system_clock::now() - age;
      const timeval tv{std::chrono::system_clock::to_time_t(then), 0};
      // Access and modification time are both set back by age, after the directory is created,
      // since creating it stamps the current time. This is how a case makes a deletion look hours
      // old.
      const timeval times[2] = {tv, tv};
      EXPECT_EQ(::utimes((deleted + "/" + n).c_str(), times), 0);
    }
    subvol::Deps d;
    d.commit = [](const pellix::Context&, const std::string&, const std::string&) { return pellix::Status(pellix::Ok()); };
    d.pool_states = [] {
      return std::map<std::string, multipool::ProvisionState>{{"p1", multipool::ProvisionState::kProvisioned}};
    };
    d.paths = [helper] { return helper; };
    d.notify_busy = [](bool) {};  // nobody watches the cleaner turn busy
    // A queue size of 100 leaves room for the largest case, 30 entries, so the counts are not cut
    // short.
    auto c = subvol::NewCleaner(pellix::logger::Discard(), subvol::Settings{.queue_size = 100}, std::move(d));
    EXPECT_TRUE(c) << c.error().message();
    (*c)->OnStoragePoolReady()(pellix::Context::Background(), {.id = "p1"});
    // The tests read Items() straight after this returns, so they rely on the handler call above
    // having finished its scan.
    return *c;
  }
  // Each name comes from its own generator call. They become directory names, so two equal ones
  // would merge into a single entry and lower the count.
  static std::vector<std::string> Names(int n, bool personal, const model::Uuid& drive) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(tvdc::snapshot::DeferredDeletionName(false, personal, drive));
    return out;
  }

  pellix::testing::TempDir dir_{"snapqueue"};
  RoomyPool pools_;
};

TEST_F(CleanerQueueTest, TheThrottleReadsTheCleanersQueue) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    int pending;
    std::chrono::hours age;
    bool paused;
    std::string reason;  // empty: the take may go
  };
  // The cases sit on both sides of each rule. Eleven deletions pass at five hours and are stuck at
  // seven; ten fresh ones pass and thirty are too many. Twenty-nine with the paused setting report
  // the setting, not the queue.
  const std::vector<Case> cases = {
      {"ten fresh deletions", 10, 0h, false, ""},
      {"ten fresh deletions, paused setting", 10, 0h, true, "ErrSnapshotReorganizing"},
      {"eleven deletions, the oldest seven hours old", 11, 7h, false, "ErrSnapshotDeletionQueueStuck"},
      {"eleven deletions, five hours old", 11, 5h, false, ""},
      {"thirty fresh deletions", 30, 0h, false, "ErrSnapshotDeletionQueueFull"},
      {"twenty-nine fresh deletions, paused setting", 29, 0h, true, "ErrSnapshotReorganizing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The drive id can be random because EnforceThrottle takes no drive: it looks at the whole
    // queue.
    auto cleaner = CleanerWith(Names(c.pending, false, tvorm::NewUuid()), c.age);
    CleanerQueue queue([cleaner]() -> std::shared_ptr<const subvol::Cleaner> { return cleaner; });
    // Checked first, so that a wrong verdict below cannot come from a scan that missed entries.
    ASSERT_EQ(queue.Items()->size(), static_cast<std::size_t>(c.pending));
    auto st = EnforceThrottle(queue, pools_, "p1", c.paused);
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "snapshot paused: " + c.reason);
    }
    cleaner->Stop();
  }
}

TEST_F(CleanerQueueTest, DeletionCountsPerDrive) {
  const auto user = tvorm::NewUuid(), team = tvorm::NewUuid();
  auto names = Names(2, true, user);
  for (const auto& n : Names(3, false, team)) names.push_back(n);
  names.push_back(tvdc::snapshot::DeferredDeletionName(true, false, team));  // prioritized
  names.push_back("trash-20260101");                                         // not a snapshot's
  auto cleaner = CleanerWith(names, std::chrono::hours(0));
  CleanerQueue queue([cleaner]() -> std::shared_ptr<const subvol::Cleaner> { return cleaner; });
  auto counts = GetSnapshotDeletionCountMap(queue);
  ASSERT_TRUE(counts);
  // 2 personal, 3 shared, 1 prioritized and 1 foreign entry make 7. The total includes the entry
  // that belongs to no drive, so it is one more than the per-drive counts together, 2 + 4.
  EXPECT_EQ(counts->total, 7u);
  EXPECT_EQ(counts->personal, (std::map<model::Uuid, int>{{user, 2}}));
  // The prioritized deletion counts for its drive like the others: 3 + 1 = 4.
  EXPECT_EQ(counts->shared, (std::map<model::Uuid, int>{{team, 4}}));
  cleaner->Stop();
}

TEST_F(CleanerQueueTest, WithoutTheCleanerTheQueueReadsEmpty) {
  CleanerQueue queue([]() -> std::shared_ptr<const subvol::Cleaner> { return nullptr; });
  EXPECT_TRUE(queue.Items()->empty());
  EXPECT_EQ(*queue.OldestPendingDeletionAge(), std::chrono::nanoseconds{});
  // An empty queue lets the take go, so snapshots are not held up while there is no cleaner yet.
  EXPECT_TRUE(EnforceThrottle(queue, pools_, "p1", false));
}

}  // namespace
}  // namespace tavix::snapshot

// The data-retention clean-up with owners of its own and run records in the real
// PostgreSQL: the "too soon" rule, removal, pruning in the owners' order, failing
// deletions, pools without provisioning or without a quota limit; and with the download
// archives and the upload store as its clean services.
#include "internal/cleanup/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/archive/manager.h"
#include "internal/fileupload/quiet_testing.h"
#include "internal/fileupload/record.h"
#include "internal/fileupload/store.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::cleanup {
namespace {

using housekeeper::Item;
using housekeeper::ItemMap;
using housekeeper::State;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// An owner whose items are given per pool; deletions are recorded, and the names in
// `failing` fail.
class Owner final : public CleanService {
 public:
  // The deleted list belongs to the caller and must outlive the owner; owners sharing one list
  // show the order of deletions across services.
  Owner(std::string name, std::map<std::string, ItemMap> items, std::vector<std::string>* deleted,
        std::set<std::string> failing = {})
      : name_(std::move(name)), items_(std::move(items)), deleted_(deleted), failing_(std::move(failing)) {}
  std::unique_ptr<housekeeper::HouseKeeper> HouseKeeper(const std::vector<std::string>& pools) override {
    return std::make_unique<housekeeper::StaticHouseKeeper>(
        name_, pools,
        [this](const std::vector<std::string>& ids) -> pellix::Result<std::map<std::string, ItemMap>> {
          std::map<std::string, ItemMap> out;
          for (const auto& id : ids) {
            // Items are copied out and never taken from items_, so another run would list deleted
            // ones again.
            if (auto it = items_.find(id); it != items_.end()) out[id] = it->second;
          }
          return out;
        },
        [this](const Item& i) -> pellix::Status {
          // Returns before the name is recorded, so the deleted list holds successful deletions
          // only.
          if (failing_.contains(i.name)) return pellix::Failf("cannot delete {}", i.name);
          deleted_->push_back(i.name);
          return pellix::Ok();
        });
  }

 private:
  std::string name_;
  std::map<std::string, ItemMap> items_;
  std::vector<std::string>* deleted_;
  std::set<std::string> failing_;
};

// Gives each test an empty run table, a log kept in memory and a clock it can move by hand.
class CleanupTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The interval check reads the newest row, so a row left by another test could refuse a first
    // run.
    Exec("TRUNCATE cleanups");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  }
  // Limits are keyed by service folder, not by pool id. A folder with nullopt has no limit, while
  // a folder missing from the map makes the quota lookup fail.
  Options Opts(std::vector<PoolInfo> pools, std::map<std::string, std::optional<std::int64_t>> limits) {
    Options o;
    o.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_);
    o.interval = "24h";
    o.usage_limit = 0.9;
    o.prune_target_rate = 0.8;
    o.db = Db();
    o.pools = [pools](const pellix::Context&) -> pellix::Result<std::vector<PoolInfo>> { return pools; };
    o.quota_limit = [limits](const pellix::Context&,
                             const std::string& dir) -> pellix::Result<std::optional<std::int64_t>> {
      auto it = limits.find(dir);
      if (it == limits.end()) return pellix::Failf("no quota group for {}", dir);
      return it->second;
    };
    // Reads the fixture's field at each call, so changing now_ also moves the clock of managers
    // already made.
    o.now = [this] { return now_; };
    return o;
  }
  // Searches every line since SetUp for a part of the text, so a negative check covers the whole
  // test so far.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::int64_t Records() { return std::stoll(Strings("SELECT count(*) FROM cleanups").front()); }

  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  // Midnight UTC, which gives the exact timestamp expected in the log.
  Clock::time_point now_ = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch());
  std::vector<std::string> deleted_;
};

const PoolInfo kP1{.id = "p1", .provisioned = true, .service_dir = "/p1/.srv"};
const PoolInfo kP2{.id = "p2", .provisioned = true, .service_dir = "/p2/.srv"};

// The limit is 95 % of 24 hours, that is 22h48m: the test tries 22 hours, which is refused, and 23
// hours, which passes.
TEST_F(CleanupTest, TooSoonUnlessForcedOrTheIntervalHasNearlyPassed) {
  const auto ctx = pellix::Context::Background();
  Manager m(Opts({kP1}, {{"/p1/.srv", 1000}}));
  auto first = m.Clean(ctx, false);
  ASSERT_TRUE(first) << first.error().message();
  // A run with a provisioned pool returns a record even though no service was appended.
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->finished_at.has_value());
  EXPECT_TRUE(Logged("cleanup record not found"));
  now_ += 22h;
  EXPECT_THAT(m.Clean(ctx, false), pellix::testing::ErrorIs(kErrTooSoon));
  EXPECT_TRUE(Logged("cleanup called too early; last run: 2026-12-01T00:00:00Z"));
  // The refusal comes before the insert, so it leaves no row.
  EXPECT_EQ(Records(), 1);
  // Forced, the rule does not apply.
  ASSERT_THAT(m.Clean(ctx, true), pellix::testing::IsOk());
  // The forced run's row is now the newest, so the next unforced run is measured from it and not
  // from the first.
  EXPECT_EQ(Records(), 2);
  // 23 hours after the forced run (over 95 % of 24 hours): it goes.
  now_ += 23h;
  ASSERT_THAT(m.Clean(ctx, false), pellix::testing::IsOk());
  EXPECT_EQ(Records(), 3);
}

// Two services share p1, which shows that usage is summed over services and that pruning moves
// from one service to the next.
TEST_F(CleanupTest, RemovesDueItemsAndPrunesInTheOwnersOrder) {
  // p1: 950 of 1000 bytes; the due item brings it to 940 (above 90 %), pruning goes to
  // at or below 80 %. p2: 850 of 1000, only its due item goes.
  ItemMap first_p1{{State::kRetained, {{"keep", 530}}},
                   {State::kToRemove, {{"due1", 10}}},
                   {State::kOptional, {{"opt-a", 60}, {"opt-b", 50}}}};
  // Together with the 650 bytes of the first service these 300 make 950.
  ItemMap second_p1{{State::kOptional, {{"opt-c", 100}, {"opt-d", 100}, {"opt-e", 100}}}};
  ItemMap second_p2{{State::kRetained, {{"keep2", 800}}},
                    {State::kToRemove, {{"due2", 20}}},
                    {State::kOptional, {{"opt-p2", 30}}}};
  Manager m(Opts({kP1, kP2}, {{"/p1/.srv", 1000}, {"/p2/.srv", 1000}}));
  m.Append(std::make_shared<Owner>("first", std::map<std::string, ItemMap>{{"p1", first_p1}}, &deleted_));
  m.Append(std::make_shared<Owner>("second", std::map<std::string, ItemMap>{{"p1", second_p1}, {"p2", second_p2}},
                                   &deleted_));
  ASSERT_THAT(m.Clean(pellix::Context::Background(), false), pellix::testing::IsOk());
  // 940 → opt-a 880 → opt-b 830 → opt-c 730: at or below 80 %, opt-d stays.
  EXPECT_THAT(deleted_, ElementsAre("due1", "due2", "opt-a", "opt-b", "opt-c"));
  EXPECT_TRUE(Logged("storage pool p1 data retention usage (bytes): 950 / 1000 (95.00%)"));
  EXPECT_TRUE(Logged("storage pool p1 exceeds the limit 90.00%, prune to target rate 80.00%"));
  EXPECT_TRUE(Logged("storage pool p1 data retention usage (bytes) after cleaning: 730 / 1000 (73.00%)"));
  // 83 % is above the target but below the 90 % limit; the target matters only once the limit is
  // exceeded, so opt-p2 stays.
  EXPECT_TRUE(Logged("storage pool p2 data retention usage (bytes) after cleaning: 830 / 1000 (83.00%)"));
}

// The pool holds 1000 bytes from the first service and 100 from the second against a quota of
// 1000, so pruning is due.
TEST_F(CleanupTest, AFailingDeletionStopsOneOwnerOnly) {
  ItemMap first{{State::kRetained, {{"keep", 900}}}, {State::kOptional, {{"stuck", 50}, {"never", 50}}}};
  ItemMap second{{State::kOptional, {{"other", 100}}}};
  Manager m(Opts({kP1}, {{"/p1/.srv", 1000}}));
  m.Append(std::make_shared<Owner>("first", std::map<std::string, ItemMap>{{"p1", first}}, &deleted_,
                                   std::set<std::string>{"stuck"}));
  m.Append(std::make_shared<Owner>("second", std::map<std::string, ItemMap>{{"p1", second}}, &deleted_));
  // The run succeeds although a deletion failed and the pool ends at 1000 of 1000 bytes: pruning
  // errors are logged, not returned.
  ASSERT_THAT(m.Clean(pellix::Context::Background(), false), pellix::testing::IsOk());
  // The first service is left at its failed item, so "never" is not tried, and the second service
  // still gives up "other".
  EXPECT_THAT(deleted_, ElementsAre("other"));
  EXPECT_TRUE(Logged("failed to prune service first, storage pool p1: cannot delete stuck"));
}

TEST_F(CleanupTest, PoolsWithoutProvisioningOrQuotaLimit) {
  const auto ctx = pellix::Context::Background();
  {
    // The quota map is empty, so a quota lookup would fail; the success below shows that
    // unprovisioned pools are dropped before it.
    Manager m(Opts({PoolInfo{.id = "p0", .provisioned = false, .service_dir = "/p0/.srv"}}, {}));
    auto r = m.Clean(ctx, false);
    ASSERT_TRUE(r);
    // Success without a record is how a run with nothing to do is told apart from a failed one.
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(Records(), 0);
    EXPECT_TRUE(Logged("no available storage pools to clean"));
  }
  // No limit: the due item still goes, nothing optional is pruned.
  ItemMap items{{State::kToRemove, {{"due", 10}}}, {State::kOptional, {{"opt", 10}}}};
  Manager m(Opts({kP1}, {{"/p1/.srv", std::nullopt}}));
  m.Append(std::make_shared<Owner>("only", std::map<std::string, ItemMap>{{"p1", items}}, &deleted_));
  ASSERT_THAT(m.Clean(ctx, false), pellix::testing::IsOk());
  EXPECT_THAT(deleted_, ElementsAre("due"));
  EXPECT_TRUE(Logged("its quota gives no limit, nothing is pruned"));
  // A quota group that cannot be read ends the run, its record left unfinished.
  Manager broken(Opts({kP2}, {}));
  // Forced because the run just made has the same clock time and would otherwise refuse this one
  // as too soon.
  EXPECT_FALSE(broken.Clean(ctx, true));
  // The run of m was finished, so the one open row is that of the failed run.
  EXPECT_EQ(Strings("SELECT count(*) FROM cleanups WHERE finished_at IS NULL").front(), "1");
}

// Items are aged against the system clock, not now_: the services decide what is due, and the
// manager's clock only serves its run records.
TEST_F(CleanupTest, ARunCleansTheArchiveStoreAndTheUploadStore) {
  namespace fs = std::filesystem;
  pellix::testing::TempDir tmp("cleanup-services");
  const fs::path store = tmp / "archives";
  const std::string young = "11111111-1111-4111-8111-111111111111";
  const std::string old = "22222222-2222-4222-8222-222222222222";
  tmp.Write("archives/" + young + "/young.zip", std::string(100, 'y'));
  tmp.Write("archives/" + old + "/old.zip", std::string(300, 'o'));
  const auto aged = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 73h);
  struct timespec ts[2] = {{aged, 0}, {aged, 0}};
  // Done after old.zip is written, since creating a file in the folder would renew the folder's
  // modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, (store / old).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  // The store's pool matches the id of kP1, the only pool in this run.
  auto archives = std::make_shared<archive::Manager>(archive::ManagerOptions{
      .dir = store.string(), .store_pool = [] { return pellix::Result<std::string>(std::string("p1")); }});

  // The upload's data file is to lie in this folder.
  fs::create_directories(tmp / "tmp");
  std::shared_ptr<fileupload::FileStore> uploads = fileupload::NewFileStore(fileupload::QuietStore({.root = tmp.path().string()}),
                                                                            fileupload::NewDatabaseInfoRepository(Db()));
  const std::string bin = (tmp / "tmp" / "stale.bin").string();
  fileupload::FileInfo in;
  in.size = 10;
  // The upload's name is also the id under which its row is looked up below.
  in.meta_data = {{"upload-name", "stale-upload"}, {"upload-bin-path", bin},
                  {"upload-final-path", (tmp / "f").string()}, {"owner", "root"}};
  ASSERT_TRUE(uploads->NewUpload(pellix::Context::Background(), in));
  Exec("UPDATE file_upload_infos SET created_at = now() - interval '25 hours' WHERE id = 'stale-upload'");
  // The row and the data file are both put back 25 hours, so the upload is old by either measure.
  fs::last_write_time(bin, fs::file_time_type::clock::now() - 25h);

  // The archives take far more than the pool allows, but they are never optional: only
  // the old one goes.
  Manager m(Opts({kP1}, {{"/p1/.srv", 1}}));
  m.Append(std::make_shared<FuncCleanService>([archives](const std::vector<std::string>& ids) {
    return archives->HouseKeeper(ids);
  }));
  m.Append(std::make_shared<FuncCleanService>([uploads](const std::vector<std::string>& ids) {
    return uploads->HouseKeeper(ids);
  }));
  ASSERT_THAT(m.Clean(pellix::Context::Background(), false), pellix::testing::IsOk());
  EXPECT_TRUE(fs::exists(store / young / "young.zip"));
  EXPECT_FALSE(fs::exists(store / old));
  EXPECT_FALSE(fs::exists(bin));
  // The upload's row must go along with its file.
  EXPECT_TRUE(Strings("SELECT id FROM file_upload_infos WHERE id = 'stale-upload'").empty());
  EXPECT_TRUE(Logged("clean service archive"));
  EXPECT_TRUE(Logged("clean service upload"));
  // Clean logs a service's listing, removal and pruning errors and still succeeds, so IsOk alone
  // would not reveal them.
  EXPECT_FALSE(Logged("failed to"));
  EXPECT_EQ(Strings("SELECT count(*) FROM cleanups WHERE finished_at IS NOT NULL").front(), "1");
}

// The constructor accepts an unreadable interval and falls back, so the mistake shows only in the
// log and in Interval.
TEST_F(CleanupTest, ABadIntervalMeansADay) {
  Options o = Opts({kP1}, {{"/p1/.srv", 1000}});
  o.interval = "every other day";
  Manager m(std::move(o));
  EXPECT_EQ(m.Interval(), std::chrono::hours(24));
  EXPECT_TRUE(Logged("failed to parse clean interval"));
  EXPECT_TRUE(Logged("use default rule 24h0m0s"));
}

}  // namespace
}  // namespace tavix::cleanup

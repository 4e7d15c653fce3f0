// The foreign-disk detector over stand-in label and partition queries: the query of each
// disk, which labels make a disk foreign, the retries of a failing query, cache SSDs, which
// disks of a batch are checked, the bound on checks at once and a full queue.
#include "pkg/storage/zfs/foreign_disks.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "pellix/executor/executor.h"
#include "pellix/testing/eventually.h"
#include "pkg/storage/storagetest/recorder.h"

namespace tavix::pkg::storage::zfs {
namespace {

using namespace std::chrono_literals;
using storagetest::Recorder;

ZfsDiskPtr NewDisk(std::string slot, std::uint32_t index, std::string state = "optimal", std::string pool = "",
                   bool expansion = false) {
  auto d = std::make_shared<ZfsDisk>();
  d->slot_id = std::move(slot);
  d->slot_index = index;
  d->state_from_smart = std::move(state);
  d->pool_id = std::move(pool);
  if (expansion) {
    d->enclosure_type = std::string(enclosure_type::kExpansion);
    d->enclosure_index = 1;
  }
  return d;
}

ZfsDiskPtr NewSsd(std::string slot, std::string dev_id) {
  auto d = NewDisk(std::move(slot), 1);
  d->is_cache_slot = true;
  d->dev_id = std::move(dev_id);
  return d;
}

class ForeignDisksTest : public ::testing::Test {
 protected:
  ForeignDiskDetector::Deps Deps() {
    return {.log = log,
            .run = [this](const pellix::Context&, std::vector<std::string> args) -> Tools::Output {
              const auto line = fmt::format("{}", fmt::join(args, " "));
              const auto now = ++running;
              for (auto seen = max_running.load(); now > seen && !max_running.compare_exchange_weak(seen, now);) {
              }
              if (hold.count() > 0) std::this_thread::sleep_for(hold);
              --running;
              std::lock_guard lock(mu);
              calls.push_back(line);
              auto it = answers.find(args[0] == "disk" ? args[2] : args.back());
              if (it == answers.end()) return {.text = "no ZFS label found", .status = pellix::Failf("exit status 1")};
              return {.text = it->second, .status = pellix::Ok()};
            },
            .known_pool = [this](const std::string& id) { return known.contains(id); },
            .bus = bus,
            .clock = &clock,
            .go = [this](std::function<void(const pellix::Context&)> fn) {
              return static_cast<bool>(group.Go([fn = std::move(fn)](const pellix::Context& c) { fn(c); }));
            }};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void TearDown() override { group.Stop(); }

  static std::shared_ptr<const EventBus> NewBus() {
    EventBus::Builder b;
    return AddZfsSubjects(b).Build();
  }
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::shared_ptr<const EventBus> bus = NewBus();
  pellix::clock::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> calls;
  // By slot index or device id: the query's output; without one the query fails.
  std::map<std::string, std::string> answers;
  std::set<std::string> known = {"tank", "tmp-found"};
  std::chrono::milliseconds hold{0};
  std::atomic<int> running{0}, max_running{0};
  pellix::executor::Pool pool{{.name = "foreign-test", .workers = 12, .max_queued = 64}};
  pellix::executor::TaskGroup group{pool};
  std::unique_ptr<ForeignDiskDetector> det;  // a started one: outlives the group's tasks
  pellix::Context ctx = pellix::Context::Background();
};

TEST_F(ForeignDisksTest, ALabelOfAPoolThisConsoleDoesNotKnowMakesTheDiskForeign) {
  struct Case {
    std::string name;
    bool expansion;
    std::string label;  // the query's output
    bool foreign;
  };
  const std::vector<Case> cases = {
      {"another system's pool", false, R"({"name": "other", "hostname": "nas2", "pool_guid": "77"})", true},
      {"another system's pool, in an enclosure", true, R"({"name": "other"})", true},
      {"a stored pool", false, R"({"name": "tank"})", false},
      {"a pool known only as found on the disks", false, R"({"name": "tmp-found"})", false},
      {"an empty pool name", false, R"({"name": ""})", false},
      {"no pool name", false, R"({"hostname": "nas2"})", false},
      {"an answer that is no label", false, "not json", false},
      {"a label that is no object", false, R"(["other"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers = {{"3", c.label}};
    calls.clear();
    bus = NewBus();
    Recorder<DiskStateChangedEvent> changed(*bus, events::kDiskStateChanged);
    ForeignDiskDetector d(Deps());
    auto disk = NewDisk("s3", 3, "optimal", "", c.expansion);
    EXPECT_EQ(d.CheckDisk(ctx, *disk), c.foreign);
    EXPECT_EQ(Calls(), (std::vector<std::string>{c.expansion ? "disk super 3 --type disk --enclosure 1"
                                                             : "disk super 3 --type disk"}));
    std::shared_lock lock(disk->mu);
    EXPECT_EQ(disk->has_zfs_data, c.foreign);
    EXPECT_EQ(disk->State(), c.foreign ? "foreign" : "optimal");
    EXPECT_EQ(changed.got().size(), c.foreign ? 1u : 0u);
  }
}

TEST_F(ForeignDisksTest, AFailingQueryIsRetriedWithinItsBoundsAndThenCountsAsClean) {
  ForeignDiskDetector detector(Deps());
  auto disk = NewDisk("s4", 4);
  disk->has_zfs_data = true;  // an earlier check's mark
  EXPECT_FALSE(detector.CheckDisk(ctx, *disk));
  EXPECT_EQ(Calls().size(), 1u + kForeignCheckRetries);
  const auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), static_cast<std::size_t>(kForeignCheckRetries));
  for (auto s : sleeps) {
    EXPECT_GE(s, 500ms);
    EXPECT_LE(s, 4500ms);
  }
  std::shared_lock lock(disk->mu);
  EXPECT_FALSE(disk->has_zfs_data);
}

TEST_F(ForeignDisksTest, ACacheSsdWithAPartitionOfAnUnknownPoolIsForeignWithoutAnEvent) {
  Recorder<DiskStateChangedEvent> changed(*bus, events::kCacheSlotStateChanged);
  ForeignDiskDetector detector(Deps());
  answers = {{"nvme-a", R"({"nvme-a-part1": {"part_label": "", "size": 1},
                            "nvme-a-part2": {"part_label": "elsewhere", "size": 1}})"},
             {"nvme-b", R"({"nvme-b-part1": {"part_label": "tank", "size": 1}})"},
             {"nvme-c", "{}"}};
  const std::vector<std::pair<std::string, bool>> cases = {{"nvme-a", true}, {"nvme-b", false}, {"nvme-c", false},
                                                           {"nvme-d", false}};
  for (const auto& [dev, foreign] : cases) {
    SCOPED_TRACE(dev);
    auto ssd = NewSsd("1", dev);
    EXPECT_EQ(detector.CheckCacheDisk(ctx, *ssd), foreign);
    std::shared_lock lock(ssd->mu);
    EXPECT_EQ(ssd->State(), foreign ? "foreign" : "optimal");
  }
  EXPECT_EQ(Calls()[0], "cache-disk get-partition nvme-a");
  EXPECT_TRUE(changed.got().empty());
}

TEST_F(ForeignDisksTest, OnlyOptimalDisksOfNoPoolAreChecked) {
  answers = {{"3", R"({"name": "other"})"}, {"nvme-b", "{}"}};
  det = std::make_unique<ForeignDiskDetector>(Deps());
  auto& detector = *det;
  detector.Start({});
  auto free_disk = NewDisk("s3", 3);
  detector.CheckDisks({NewDisk("s1", 1, "optimal", "tank"), NewDisk("s2", 2, "atRisk"), nullptr, free_disk});
  auto assigned = NewSsd("1", "nvme-a");
  assigned->pool_ids = {"tank"};
  detector.CheckCacheDisks({assigned, NewSsd("2", ""), NewSsd("3", "nvme-b")});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Calls().size() == 2 && free_disk->has_zfs_data; }, 10s));
  detector.Close();
  group.Stop();
  auto got = Calls();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"cache-disk get-partition nvme-b", "disk super 3 --type disk"}));
  auto logged = lines->Lines();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [](const auto& l) { return l.find("skipping cache disk 2: no devID") != l.npos; }));
}

TEST_F(ForeignDisksTest, NoMoreChecksRunAtOnceThanTheBound) {
  hold = 30ms;
  det = std::make_unique<ForeignDiskDetector>(Deps());
  auto& detector = *det;
  detector.Start({});
  std::vector<ZfsDiskPtr> batch;
  for (std::uint32_t i = 1; i <= 12; ++i) {
    answers[std::to_string(i)] = R"({"name": "other"})";
    batch.push_back(NewDisk("s" + std::to_string(i), i));
  }
  detector.CheckDisks(batch);
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    return std::all_of(batch.begin(), batch.end(), [](const auto& d) {
      std::shared_lock lock(d->mu);
      return d->has_zfs_data;
    });
  }, 20s));
  detector.Close();
  group.Stop();
  EXPECT_LE(max_running.load(), static_cast<int>(kMaxForeignChecks));
  EXPECT_GE(max_running.load(), 2);  // the checks do overlap
}

TEST_F(ForeignDisksTest, AFullQueueDropsTheBatchWithAWarning) {
  ForeignDiskDetector detector(Deps());  // not started: nothing is taken from the queue
  for (std::size_t i = 0; i < kMaxQueuedBatches; ++i) detector.CheckDisks({NewDisk("s1", 1)});
  detector.CheckDisks({NewDisk("s1", 1), NewDisk("s2", 2)});
  auto logged = lines->Lines();
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const auto& l) { return l.find("check queue full, skipping check for 2 disks") != l.npos; }),
            1);
  detector.Close();
  detector.CheckDisks({NewDisk("s1", 1)});  // closed: dropped silently
  EXPECT_EQ(lines->Lines().size(), logged.size());
}

// A detector without what its checks run on is not made; the refusal names the member.
TEST_F(ForeignDisksTest, ADetectorWithoutARequiredMemberIsRefused) {
  struct Case {
    std::string member;
    void (*drop)(ForeignDiskDetector::Deps&);
  } cases[] = {
      {"log", [](ForeignDiskDetector::Deps& d) { d.log = nullptr; }},
      {"run", [](ForeignDiskDetector::Deps& d) { d.run = nullptr; }},
      {"known_pool", [](ForeignDiskDetector::Deps& d) { d.known_pool = nullptr; }},
      {"bus", [](ForeignDiskDetector::Deps& d) { d.bus = nullptr; }},
      {"go", [](ForeignDiskDetector::Deps& d) { d.go = nullptr; }},
  };
  for (const auto& c : cases) {
    auto d = Deps();
    c.drop(d);
    try {
      ForeignDiskDetector detector(std::move(d));
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("zfs::ForeignDiskDetector::Deps." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
  auto d = Deps();
  d.clock = nullptr;  // the system clock
  EXPECT_NO_THROW(ForeignDiskDetector detector(std::move(d)));
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs

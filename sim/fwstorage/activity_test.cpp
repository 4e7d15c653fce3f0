// The disks' and pools' statistics: how a pool's I/O reaches its disks, counters that only
// grow, rates over the time a sample stands for, temperatures within their band, and the
// same figures from the same seed.
#include "sim/fwstorage/activity.h"

#include <random>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tavsim::fwstorage {
namespace {

using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
// The idle drift a sample of one second may add at most (a pool's journal writes and
// reads, a disk's own reads).
constexpr std::uint64_t kPoolWriteDrift = 16384;
constexpr std::uint64_t kPoolReadDrift = 4096;
constexpr std::uint64_t kDiskReadDrift = 1024;

object Disk(const std::string& id, const std::string& pool = "", const std::string& type = "HDD") {
  object d{{"id", id}, {"type", type}, {"byId", "ata-" + id}};
  if (!pool.empty()) d["pool"] = pool;
  return d;
}

object OnePool(const std::string& level, int members) {
  array disks;
  for (int i = 1; i <= members; ++i) disks.push_back(Disk("d" + std::to_string(i), "p1"));
  disks.push_back(Disk("free"));
  return object{{"pools", array{object{{"id", "p1"}, {"level", level}}}}, {"disks", disks}};
}

TEST(ActivityTest, APoolsIOReachesItsDisksAsTheLayoutWritesIt) {
  struct Case {
    std::string level;
    int members;
    double write_share;  // of the pool's writes, on each member
  };
  const std::vector<Case> cases = {{"raid1", 2, 1.0},  {"raid1", 3, 1.0},  {"raid5", 3, 1.0 / 2}, {"raid5", 4, 1.0 / 3},
                                   {"raid6", 4, 1.0 / 2}, {"raid6", 6, 1.0 / 4}, {"raid0", 2, 1.0 / 2}, {"raid10", 4, 1.0 / 2}};
  const std::uint64_t write = 30 * kMiB, read = 12 * kMiB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " over " + std::to_string(c.members));
    Activity a(7);
    const object doc = OnePool(c.level, c.members);
    a.Take(doc, {}, 0s);
    a.Add("p1", {.read_bytes = read, .write_bytes = write, .read_ops = 96, .write_ops = 240});
    const Sample& s = a.Take(doc, {}, 1s);

    const Io& pool = s.pools.at("p1").total;
    EXPECT_GE(pool.write_bytes, write);
    EXPECT_LE(pool.write_bytes, write + kPoolWriteDrift);
    EXPECT_GE(pool.read_bytes, read);
    EXPECT_LE(pool.read_bytes, read + kPoolReadDrift);
    for (int i = 1; i <= c.members; ++i) {
      const Io& disk = s.disks.at("d" + std::to_string(i)).total;
      EXPECT_GE(disk.write_bytes + 1, static_cast<std::uint64_t>(write * c.write_share));
      EXPECT_LE(disk.write_bytes, static_cast<std::uint64_t>((write + kPoolWriteDrift) * c.write_share) + 1);
      EXPECT_GE(disk.read_bytes + 1, read / c.members);
      EXPECT_LE(disk.read_bytes, (read + kPoolReadDrift) / c.members + kDiskReadDrift + 1);
      EXPECT_GT(disk.write_ops, 0u);
    }
    // A disk in no pool sees nothing of it: only its own few reads.
    const Io& free = s.disks.at("free").total;
    EXPECT_EQ(free.write_bytes, 0u);
    EXPECT_LE(free.read_bytes, kDiskReadDrift);
  }
}

TEST(ActivityTest, AZpoolsVdevsShareItsIOByTheirMembers) {
  array disks;
  for (const char* id : {"a", "b", "c", "m1", "m2", "spare"}) disks.push_back(Disk(id));
  object vdevs{{"data", array{object{{"type", "raidz1"}, {"disks", array{"ata-a", "ata-b", "ata-c"}}},
                              object{{"type", "mirror"}, {"disks", array{"ata-m1", "ata-m2"}}}}},
               {"spares", array{"ata-spare"}}};
  const object doc{{"pools", array{object{{"id", "tank"}, {"fsType", "zfs"}, {"vdevs", vdevs}}}}, {"disks", disks}};
  Activity a(3);
  a.Take(doc, {}, 0s);
  const std::uint64_t write = 50 * kMiB;
  a.Add("tank", {.write_bytes = write});
  const Sample& s = a.Take(doc, {}, 1s);
  // Three of the five members take the RAID-Z vdev's part and write it with its parity
  // (3/5 × 3/2 ÷ 3 each); the mirror's two take two fifths, each all of it.
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_NEAR(static_cast<double>(s.disks.at(id).total.write_bytes), write * 0.3, kPoolWriteDrift) << id;
  }
  for (const char* id : {"m1", "m2"}) {
    EXPECT_NEAR(static_cast<double>(s.disks.at(id).total.write_bytes), write * 0.4, kPoolWriteDrift) << id;
  }
  EXPECT_EQ(s.disks.at("spare").total.write_bytes, 0u);
}

TEST(ActivityTest, CountersOnlyGrowAndRatesAreTheGrowthOverTheSamplesTime) {
  const object doc = OnePool("raid5", 4);
  Activity a(11);
  std::mt19937_64 rng(5);
  Sample before = a.Take(doc, {}, 0s);
  for (int i = 0; i < 300; ++i) {
    const double seconds = std::uniform_real_distribution<double>(0.1, 30)(rng);
    const Io measured{.read_bytes = rng() % (64 * kMiB), .write_bytes = rng() % (64 * kMiB), .read_ops = rng() % 500,
                      .write_ops = rng() % 500};
    if (i % 3 == 0) a.Add("p1", {.write_bytes = rng() % kMiB});
    const Sample& s = a.Take(doc, {{"p1", measured}}, std::chrono::duration<double>(seconds));
    ASSERT_EQ(s.number, before.number + 1);
    for (const auto& [id, f] : s.disks) {
      const Io& was = before.disks.at(id).total;
      EXPECT_GE(f.total.read_bytes, was.read_bytes) << id;
      EXPECT_GE(f.total.write_bytes, was.write_bytes) << id;
      EXPECT_GE(f.total.read_ops, was.read_ops) << id;
      EXPECT_GE(f.total.write_ops, was.write_ops) << id;
      EXPECT_DOUBLE_EQ(f.write_bytes_per_sec, static_cast<double>(f.total.write_bytes - was.write_bytes) / seconds) << id;
    }
    const Figures& pool = s.pools.at("p1");
    const Io& was = before.pools.at("p1").total;
    EXPECT_GE(pool.total.write_bytes - was.write_bytes, measured.write_bytes);
    EXPECT_GE(pool.total.read_bytes - was.read_bytes, measured.read_bytes);
    EXPECT_DOUBLE_EQ(pool.read_bytes_per_sec, static_cast<double>(pool.total.read_bytes - was.read_bytes) / seconds);
    EXPECT_DOUBLE_EQ(pool.write_ops_per_sec, static_cast<double>(pool.total.write_ops - was.write_ops) / seconds);
    before = s;
  }
}

TEST(ActivityTest, TheFirstSampleHasNoRatesAndAnIdleOneOnlyDrifts) {
  const object doc = OnePool("raid1", 2);
  Activity a(1);
  const Sample first = a.Take(doc, {}, 0s);
  EXPECT_EQ(first.pools.at("p1").total, Io{});
  EXPECT_EQ(first.pools.at("p1").write_bytes_per_sec, 0);
  EXPECT_EQ(first.disks.at("d1").total, Io{});
  const Sample& idle = a.Take(doc, {}, 10s);
  EXPECT_LE(idle.pools.at("p1").total.write_bytes, 10 * kPoolWriteDrift);
  EXPECT_LE(idle.pools.at("p1").write_bytes_per_sec, kPoolWriteDrift);
  EXPECT_EQ(idle.pools.at("p1").total.write_bytes % 4096, 0u);  // whole blocks
}

TEST(ActivityTest, TemperaturesStayInTheirBandAndRiseWithIO) {
  const object doc{{"pools", array{object{{"id", "p1"}, {"level", "raid1"}}}},
                   {"disks", array{Disk("d1", "p1"), Disk("d2", "p1"), Disk("idle"), Disk("ssd", "", "SSD")}}};
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Activity a(seed);
    const std::uint32_t cold = a.Take(doc, {}, 0s).disks.at("d1").temperature;
    auto in_band = [](const Sample& s) {
      for (const auto& [id, f] : s.disks) {
        if (f.temperature < kMinTemperature || f.temperature > kMaxTemperature) return false;
      }
      return true;
    };
    // Ten minutes of writes at more than a hard disk can take, then ten idle ones.
    std::uint32_t hot = 0;
    for (int i = 0; i < 60; ++i) {
      a.Add("p1", {.write_bytes = 3000 * kMiB});
      const Sample& s = a.Take(doc, {}, 10s);
      ASSERT_TRUE(in_band(s));
      hot = s.disks.at("d1").temperature;
      EXPECT_LE(s.disks.at("idle").temperature, 36u);
    }
    EXPECT_GE(hot, cold + 8) << "a disk at full throughput warms up";
    std::uint32_t cooled = 0;
    for (int i = 0; i < 60; ++i) {
      const Sample& s = a.Take(doc, {}, 10s);
      ASSERT_TRUE(in_band(s));
      cooled = s.disks.at("d1").temperature;
    }
    EXPECT_LE(cooled, cold + 2) << "and cools down again when idle";
    // Long runs of short and long samples stay in the band.
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 500; ++i) {
      if (rng() % 2) a.Add("p1", {.write_bytes = rng() % (4000 * kMiB)});
      ASSERT_TRUE(in_band(a.Take(doc, {}, std::chrono::duration<double>(0.01 + (rng() % 600)))));
    }
  }
}

TEST(ActivityTest, ARecordsTemperatureIsKept) {
  object hot = Disk("d1");
  hot["temperature"] = 58;
  const object doc{{"disks", array{hot}}};
  Activity a(2);
  EXPECT_EQ(a.Take(doc, {}, 0s).disks.at("d1").temperature, 58u);
  EXPECT_EQ(a.Take(doc, {}, 10s).disks.at("d1").temperature, 58u);
}

TEST(ActivityTest, TheSameSeedGivesTheSameFiguresAndDisksThatLeaveStartAgain) {
  const object doc = OnePool("raid5", 3);
  auto run = [&](std::uint64_t seed) {
    Activity a(seed);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    a.Take(doc, {}, 0s);
    for (int i = 0; i < 20; ++i) {
      a.Add("p1", {.write_bytes = static_cast<std::uint64_t>(i) * kMiB});
      const Sample& s = a.Take(doc, {}, 5s);
      out.emplace_back(s.disks.at("d2").total.read_bytes, s.disks.at("d2").temperature);
    }
    return out;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));

  Activity a(9);
  a.Take(doc, {}, 0s);
  a.Add("p1", {.write_bytes = 8 * kMiB});
  EXPECT_GT(a.Take(doc, {}, 1s).disks.at("d1").total.write_bytes, 0u);
  object without = doc;
  without["disks"].as_array().erase(without["disks"].as_array().begin());
  EXPECT_FALSE(a.Take(without, {}, 1s).disks.contains("d1"));
  EXPECT_EQ(a.Take(doc, {}, 0s).disks.at("d1").total, Io{}) << "a disk put back is a new device";
}

}  // namespace
}  // namespace tavsim::fwstorage

/*
 * Checks the counter parser, the interface filter and the rate arithmetic on fixed inputs, then
 * runs the monitor's sampler against a fake reader whose counters grow with each successful read.
 * The fake counts its reads under a mutex, because the sampler's thread and the test's thread both
 * touch it. The monitor tests judge the sampler by that count: few reads for many questions, none
 * once it is idle or stopped. They run in real time on millisecond settings. Each declares its
 * counters before its monitor, so the monitor is destroyed, and its sampler joined, while the
 * counters still exist.
 */
#include "internal/network/monitor.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"

namespace tavix::network {
namespace {

using namespace std::chrono_literals;

// Two headings, two counted interfaces and five that are left out. After the colon, the first
// number is the bytes received and the ninth the bytes sent, so eth0 gives 2048 and 1024.
constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 9000 10 0 0 0 0 0 0 9000 10 0 0 0 0 0 0\n"
    "  eth0: 2048 20 0 0 0 0 0 0 1024 10 0 0 0 0 0 0\n"
    "   br0: 1000 5 0 0 0 0 0 0 3000 7 0 0 0 0 0 0\n"
    "Docker0: 77 1 0 0 0 0 0 0 77 1 0 0 0 0 0 0\n"
    "veth12ab: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    "  bond0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    "  lag1: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";

TEST(NetDev, PhysicalInterfacesWithTheirReceivedAndSentBytes) {
  auto got = ParseNetDev(kNetDev);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("eth0").receive_bytes, 2048u);
  EXPECT_EQ(got->at("eth0").transmit_bytes, 1024u);
  EXPECT_EQ(got->at("br0").receive_bytes, 1000u);
  EXPECT_EQ(got->at("br0").transmit_bytes, 3000u);
}

TEST(NetDev, ARowWithoutNumbersFailsTheReading) {
  // The rows fail for different reasons: too few columns, a letter, a minus sign on an unsigned
  // count, and a value beyond 64 bits. The last three have nine columns, so it is the first number
  // that fails them.
  for (std::string_view bad : {"eth0: 1 2 3\n", "eth0: x 0 0 0 0 0 0 0 0\n", "eth0: -1 0 0 0 0 0 0 0 0\n",
                               "eth0: 99999999999999999999999 0 0 0 0 0 0 0 0\n"}) {
    EXPECT_FALSE(ParseNetDev(bad)) << bad;
  }
  // Text without rows has nothing to reject: it is a successful reading of no interfaces.
  auto empty = ParseNetDev("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NetDev, CountedInterfaces) {
  // LO and Docker0 show that case is ignored. The empty name is counted because it starts with
  // none of the excluded prefixes.
  struct Case {
    std::string_view name;
    bool counted;
  } cases[] = {{"eth0", true},   {"br0", true},       {"enp3s0", true}, {"lo", false},   {"LO", false},
               {"Docker0", false}, {"veth12ab", false}, {"lag0", false},  {"bond1", false}, {"", true}};
  for (const auto& c : cases) EXPECT_EQ(Counted(c.name), c.counted) << c.name;
}

TEST(NetDev, RatesBetweenTwoReadings) {
  auto log = pellix::logger::Discard();
  const Snapshot prev{{"eth0", {1000, 2000}}, {"eth1", {5000, 5000}}, {"gone", {1, 1}}};
  const Snapshot next{{"eth0", {1000 + 2048, 2000 + 1024}}, {"eth1", {4000, 6000}}, {"new", {999999, 999999}}};
  // Two seconds: eth0 adds 1 KiB/s in and 0.5 KiB/s out; eth1's receive counter went back,
  // so it adds nothing; the interface that went and the new one add nothing.
  auto r = Rates(prev, next, 2s, *log);
  // In: 2048 bytes / 1024 / 2 s = 1.0. Out: 1024 / 1024 / 2 s = 0.5. The 1000 bytes eth1 sent
  // would have raised the second to about 0.99, so its whole row is dropped, not just the
  // direction that went back.
  EXPECT_DOUBLE_EQ(r.receive_kbps, 1.0);
  EXPECT_DOUBLE_EQ(r.transmit_kbps, 0.5);
  // Too short an interval is no sample.
  auto quick = Rates(prev, next, 5ms, *log);
  EXPECT_EQ(quick.receive_kbps, 0);
  EXPECT_EQ(quick.transmit_kbps, 0);
}

// A reader over counters the test moves.
struct Counters {
  std::mutex mu;
  Snapshot now{{"eth0", {0, 0}}};
  int reads = 0;
  bool fail = false;
  // The returned function captures this, so the Counters must outlive its holder. It hands out the
  // counters as they were and then adds 10 KiB received, so successive good reads differ by 10240
  // bytes. A failed read is counted but moves nothing.
  std::function<pellix::Result<Snapshot>()> Reader() {
    return [this]() -> pellix::Result<Snapshot> {
      std::lock_guard lock(mu);
      ++reads;
      if (fail) return pellix::Failf("no counters");
      auto out = now;
      now["eth0"].receive_bytes += 10240;
      return out;
    };
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
};

// Rates need two readings, so a first answer takes about one 20 ms period, well inside the 2 s
// wait.
constexpr MonitorOptions kFast{.period = 20ms, .idle = 300ms, .wait = 2s, .poll = 5ms};

TEST(Monitor, TheFirstQuestionWaitsForASampleAndLaterOnesShareTheSampler) {
  Counters c;
  Monitor m(pellix::logger::Discard(), c.Reader(), kFast);
  auto first = m.GetLatestStats();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->timestamp, std::chrono::system_clock::time_point{});
  EXPECT_GT(first->receive_kbps, 0);
  EXPECT_EQ(first->transmit_kbps, 0);
  // Many callers at once: one sampler reads for all of them, none reads for itself.
  const int reads = c.Reads();
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        if (m.GetLatestStats()) ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 256);
  // About one reading a period while they asked, far fewer than the 256 questions.
  EXPECT_LT(c.Reads() - reads, 64);
}

TEST(Monitor, UnreadableCountersTimeOut) {
  Counters c;
  c.fail = true;
  Monitor m(pellix::logger::Discard(), c.Reader(), {.period = 20ms, .idle = 300ms, .wait = 100ms, .poll = 5ms});
  auto got = m.GetLatestStats();
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kStatsTimeout));
  EXPECT_EQ(got.error().message(), "timeout waiting for network stats");
  // The sampler that failed starts again on the next question.
  EXPECT_GT(c.Reads(), 1);
}

TEST(Monitor, AnIdleSamplerStopsAndTheNextQuestionStartsItAgain) {
  Counters c;
  Monitor m(pellix::logger::Discard(), c.Reader(), kFast);
  ASSERT_TRUE(m.GetLatestStats());
  // Nobody asks: the sampler stops and reads no more.
  int settled = -1;
  // The 100 ms pause spans five periods, so an unchanged count means a stopped sampler, not a gap
  // between readings. The probe asks the monitor nothing, since a question would keep the sampler
  // alive.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    const int before = c.Reads();
    std::this_thread::sleep_for(100ms);
    settled = c.Reads();
    return settled == before;
  }, 5s));
  auto again = m.GetLatestStats();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_GT(c.Reads(), settled + 1);  // a first reading and at least one more
}

TEST(Monitor, StopEndsTheSamplerAndLaterQuestionsFail) {
  Counters c;
  // With 60 s of idle time the sampler does not stop by itself during the test, so the silence
  // afterwards is Stop's doing.
  Monitor m(pellix::logger::Discard(), c.Reader(), {.period = 20ms, .idle = 60s, .wait = 100ms, .poll = 5ms});
  ASSERT_TRUE(m.GetLatestStats());
  m.Stop();
  const int reads = c.Reads();
  EXPECT_FALSE(m.GetLatestStats());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(c.Reads(), reads);
}

TEST(Monitor, ReadsTheHostsCountersUnderItsRoot) {
  auto dir = std::filesystem::temp_directory_path() / ("netdev-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "proc/net");
  {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(dir / "proc/net/dev") << kNetDev;
  }
  auto got = ProcNetDevReader(dir.string())();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 2u);
  auto missing = ProcNetDevReader((dir / "nowhere").string())();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("failed to get network io counters"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavix::network

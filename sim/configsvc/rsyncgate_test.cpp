#include "sim/configsvc/rsyncgate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/context.h"
#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/spawn.h"
#include "pellix/testing/temp_dir.h"

namespace tavsim::configsvc {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

// Each wrong password spaces the address's next attempt further, up to the cap; a sign-in
// clears it; attempts in flight count as failures, so parallel attempts wait their turns;
// other addresses are not held; quiet addresses are forgotten and the record is bounded.
TEST(SignInThrottle, WrongPasswordsSpaceTheAddresssAttempts) {
  FakeClock clock;
  SignInThrottle t({.base = 250ms, .cap = 4000ms, .forget_after = std::chrono::minutes(15), .max_addresses = 3}, clock.Fn());
  const std::vector<std::chrono::milliseconds> want = {0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto turn = t.Admit("10.0.0.1");
    EXPECT_EQ(turn - clock.now, want[i]) << i;
    clock.now = turn;  // the attempt is checked at its turn and refused
    t.Settle("10.0.0.1", false);
  }
  // Another address is not held by the first one's failures.
  EXPECT_EQ(t.Admit("10.0.0.2"), clock.now);
  t.Settle("10.0.0.2", false);
  // A success clears the address.
  clock.now = t.Admit("10.0.0.1");
  t.Settle("10.0.0.1", true);
  EXPECT_EQ(t.Admit("10.0.0.1"), clock.now);
  t.Settle("10.0.0.1", std::nullopt);

  // Attempts at once take turns as if the ones before them failed.
  const auto start = clock.now + 1s;
  clock.now = start;
  EXPECT_EQ(t.Admit("10.0.0.3") - start, 0ms);
  EXPECT_EQ(t.Admit("10.0.0.3") - start, 250ms);
  EXPECT_EQ(t.Admit("10.0.0.3") - start, 750ms);
  for (int i = 0; i < 3; ++i) t.Settle("10.0.0.3", std::nullopt);

  // The record holds at most three addresses, and forgets those unheard for 15 minutes.
  EXPECT_LE(t.Addresses(), 3u);
  (void)t.Admit("10.0.0.4");
  t.Settle("10.0.0.4", false);
  EXPECT_EQ(t.Addresses(), 3u);
  clock.now += std::chrono::minutes(16);
  (void)t.Admit("10.0.0.5");
  t.Settle("10.0.0.5", std::nullopt);
  EXPECT_EQ(t.Addresses(), 1u);
  EXPECT_EQ(t.Delay(0), 0ms);
  EXPECT_EQ(t.Delay(1000), 4000ms);
}

// A real rsync daemon behind the gate: after a wrong password the address's next attempt
// is held (here for an hour), while another address signs in at once.
class RsyncGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "m");
    std::ofstream(dir_ / "m" / "hello.txt") << "hello\n";
    {
      std::ofstream secrets(dir_ / "secrets");
      secrets << "u:Right-Pass-1\n";
    }
    ::chmod((dir_ / "secrets").c_str(), 0600);
    std::ofstream conf(dir_ / "rsyncd.conf");
    conf << "uid = root\ngid = root\nuse chroot = no\n"
         << "[m]\n    path = " << (dir_ / "m").string() << "\n    read only = true\n    auth users = u\n"
         << "    secrets file = " << (dir_ / "secrets").string() << "\n";
    conf.close();
    auto pid = pellix::testing::Spawn({"/usr/bin/rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                                       "--port=" + std::to_string(back_.port()), "--config=" + (dir_ / "rsyncd.conf").string(),
                                       "--log-file=" + (dir_ / "rsyncd.log").string()},
                                      {.dir = dir_.path().string(), .out = (dir_ / "rsyncd.out").string()});
    ASSERT_TRUE(pid) << pid.error().message();
    daemon_ = *pid;
    ASSERT_TRUE(pellix::testing::Eventually([&] { return pellix::testing::DialLoopback(back_.port()) == 0; }));
    gate_ = std::make_unique<RsyncGate>("127.0.0.1:0", "127.0.0.1:" + std::to_string(back_.port()), pellix::logger::Discard(),
                                        SignInThrottle::Options{.base = std::chrono::hours(1), .cap = std::chrono::hours(1)});
    ASSERT_TRUE(gate_->Start());
  }
  void TearDown() override {
    if (gate_) gate_->Stop();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  // Lists the module with the password from the client address `from`.
  pellix::Status List(const pellix::Context& ctx, const std::string& password, const std::string& from) {
    pellix::process::Command cmd{.name = "rsync",
                                 .args = {"--address=" + from, "rsync://u@127.0.0.1:" + std::to_string(gate_->Port()) + "/m/"},
                                 .search_dirs = {"/usr/bin", "/bin"},
                                 .env = std::vector<std::string>{"RSYNC_PASSWORD=" + password, "PATH=/usr/bin:/bin"}};
    cmd.grace = 0ms;
    auto out = pellix::process::RunCombined(ctx, cmd);
    if (!out) return pellix::Fail(out.error());
    if (out->find("hello.txt") == std::string::npos) return pellix::Failf("listing without the file: {}", *out);
    return pellix::Ok();
  }

  pellix::testing::TempDir dir_{"rsyncgate"};
  pellix::testing::HeldPort back_;
  pid_t daemon_ = -1;
  std::unique_ptr<RsyncGate> gate_;
};

TEST_F(RsyncGateTest, AWrongPasswordHoldsTheAddresssNextAttemptAlone) {
  const auto ctx = pellix::Context::Background();
  EXPECT_TRUE(List(ctx, "Right-Pass-1", "127.0.0.1"));
  EXPECT_FALSE(List(ctx, "Wrong-Pass-1", "127.0.0.1"));
  // The next attempt from that address waits for its turn, an hour away.
  auto [held_ctx, cancel] = pellix::WithCancel(ctx);
  std::atomic<bool> done{false};
  std::jthread held([&, c = held_ctx] {
    (void)List(c, "Right-Pass-1", "127.0.0.1");
    done = true;
  });
  // Meanwhile another address signs in at once, with the right password and the wrong.
  EXPECT_TRUE(List(ctx, "Right-Pass-1", "127.0.0.2"));
  EXPECT_FALSE(List(ctx, "Wrong-Pass-1", "127.0.0.3"));
  EXPECT_TRUE(List(ctx, "Right-Pass-1", "127.0.0.4"));
  EXPECT_FALSE(done.load()) << "the held attempt was answered before its turn";
  cancel();
  held.join();
}

}  // namespace
}  // namespace tavsim::configsvc

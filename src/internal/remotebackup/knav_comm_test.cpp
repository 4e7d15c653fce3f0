// The peer reachability test: the credential first, then every address with a known
// speed tested at once, the first success winning and the rest cancelled.
#include "internal/remotebackup/knav_comm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav_fakes_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using testing::FakeComm;

// Addresses that answer at once (ok or failing) and addresses that hang until their
// test is cancelled.
class Servers {
 public:
  SMBConnectTest Test() {
    return [this](const Context& ctx, const std::string& address, const std::string& user, const std::string& password, int port) -> pellix::Status {
      {
        std::lock_guard lock(mu_);
        tried_.insert(address);
        seen_ = {user, password, std::to_string(port)};
      }
      if (hanging.contains(address)) {
        (void)ctx.SleepFor(std::chrono::minutes(10));
        std::lock_guard lock(mu_);
        cancelled_.insert(address);
        cv_.notify_all();
        return pellix::Failf("{}: cancelled", address);
      }
      if (failing.contains(address)) return pellix::Failf("{}: refused", address);
      return pellix::Ok();
    };
  }
  std::set<std::string> Tried() {
    std::lock_guard lock(mu_);
    return tried_;
  }
  bool WaitCancelled(const std::string& address) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return cancelled_.contains(address); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::set<std::string> hanging, failing;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> tried_, cancelled_;
  std::vector<std::string> seen_;
};

DriveMagicSMBCredential Cred(std::vector<DriveMagicNetworkInterface> nis) {
  return DriveMagicSMBCredential{.network_interfaces = std::move(nis), .port = 445, .user = "qxshd-u1", .password = "pw",
                                 .is_shadow_user = true};
}

TEST(SpeedRating, KnownTextsRateInMegabits) {
  const std::vector<std::pair<std::string, int>> cases = {{"MbE", 10},        {"FE", 100},         {"GbE", 1000},
                                                          {"2.5 GbE", 2500},  {"5 GbE", 5000},     {"10 GbE", 10000},
                                                          {"25 GbE", 25000},  {"100 GbE", 100000}, {"", 0},
                                                          {"gbe", 0},         {"40 GbE", 0}};
  for (const auto& [text, rating] : cases) EXPECT_EQ(SpeedRating(text), rating) << text;
}

TEST(TryConnectKNAVSMB, TheFirstAddressToAnswerWinsAndTheOthersAreCancelled) {
  FakeComm comm;
  comm.cred = Cred({{"10 GbE", "10 GbE", "10.0.0.1"}, {"GbE", "GbE", "10.0.0.2"}});
  Servers servers;
  servers.hanging = {"10.0.0.1"};
  auto got = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->host, "10.0.0.2");
  EXPECT_EQ(got->user, "qxshd-u1");
  EXPECT_EQ(got->pass, "pw");
  EXPECT_EQ(got->port, 445);
  EXPECT_EQ(got->tavix_device_id, "dev-1");
  EXPECT_TRUE(got->is_shadow_user);
  EXPECT_TRUE(servers.WaitCancelled("10.0.0.1"));
  EXPECT_EQ(servers.Seen(), (std::vector<std::string>{"qxshd-u1", "pw", "445"}));
}

TEST(TryConnectKNAVSMB, OnlyInterfacesWithAKnownSpeedAreTried) {
  FakeComm comm;
  comm.cred = Cred({{"GbE", "", "10.0.0.1"}, {"", "", "10.0.0.2"}, {"40 GbE", "fast", "10.0.0.3"}, {"", "FE", "10.0.0.4"}});
  comm.cred.is_shadow_user = false;
  comm.cred.remote_username = "alice";
  Servers servers;
  servers.failing = {"10.0.0.4"};
  auto got = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->host, "10.0.0.1");
  EXPECT_EQ(got->remote_username, "alice");
  EXPECT_FALSE(got->is_shadow_user);
  // The failing one may or may not have reported before the winner; it was started.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return servers.Tried() == std::set<std::string>{"10.0.0.1", "10.0.0.4"}; }));
}

TEST(TryConnectKNAVSMB, APeerListingThousandsOfAddressesGetsOnlyTheFastestFewTried) {
  FakeComm comm;
  std::vector<DriveMagicNetworkInterface> many;
  for (int i = 0; i < 5000; ++i) many.push_back({"GbE", "", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)});
  many.push_back({"10 GbE", "", "10.9.9.9"});
  comm.cred = Cred(many);
  Servers servers;
  servers.failing = {"10.9.9.9"};
  for (const auto& ni : many) servers.failing.insert(ni.address);
  auto got = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  EXPECT_FALSE(got);
  const auto tried = servers.Tried();
  EXPECT_EQ(tried.size(), kMaxReachabilityCandidates);
  EXPECT_TRUE(tried.contains("10.9.9.9")) << "the fastest is among them";
}

TEST(TryConnectKNAVSMB, FailuresBeforeAndOfEveryTest) {
  Servers servers;
  servers.failing = {"10.0.0.1", "10.0.0.2"};
  FakeComm comm;
  // Without a user nothing is asked.
  auto no_sso = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "");
  ASSERT_FALSE(no_sso);
  EXPECT_EQ(no_sso.error().message(), "empty sso id");
  EXPECT_EQ(comm.asked, 0);
  // The peer's refusal keeps its code.
  comm.refusal = {"smb service disabled", "E_SMB_DISABLED"};
  auto refused = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "get smb credential: smb service disabled");
  ASSERT_NE(pellix::DetailOf<SMBCredentialError>(refused.error()), nullptr);
  EXPECT_EQ(pellix::DetailOf<SMBCredentialError>(refused.error())->code, "E_SMB_DISABLED");
  comm.refusal.reset();
  // No candidate at all.
  comm.cred = Cred({{"", "", "10.0.0.1"}});
  auto none = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), kErrInternal));
  EXPECT_TRUE(servers.Tried().empty());
  // Every address failed: one of their errors.
  comm.cred = Cred({{"GbE", "", "10.0.0.1"}, {"FE", "", "10.0.0.2"}});
  auto all = TryConnectKNAVSMBWith(Context::Background(), comm, servers.Test(), "dev-1", "sso-1");
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().ends_with(": refused")) << all.error().message();
}

}  // namespace
}  // namespace tavix::remotebackup

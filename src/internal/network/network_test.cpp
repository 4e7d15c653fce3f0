/*
 * Runs the detector over a table of network descriptions and client addresses, using a fake
 * manager that returns whatever description the test puts in it. A second test leaves that
 * description unset to reach the error. The handler test goes through the hook, as the framework
 * would, and records which listeners ran and what was logged.
 */
#include "internal/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::network {
namespace {

using brevane::network::Interface;
using brevane::network::Network;
using ::testing::ElementsAre;

class FakeManager final : public brevane::network::Manager {
 public:
  std::vector<brevane::network::ClientNetwork> ClientNetworks() const override { return {}; }
  std::optional<brevane::network::Network> Network() const override { return network; }
  bool SFPAggregation() const override { return false; }
  void SetHook(brevane::network::Hook) override {}
  // Unset by default, which is the state before the framework holds a description; a test assigns
  // it to supply one.
  std::optional<brevane::network::Network> network;
};

// Only the family and the CIDR matter to the detector; the other fields are filled in so that the
// initializer is complete.
Interface V4(std::string cidr) { return {.Address = "", .Netmask = "", .Family = "IPv4", .Mac = "", .Internal = false, .Cidr = std::move(cidr), .ScopeID = 0}; }
Interface V6(std::string cidr) { return {.Address = "", .Netmask = "", .Family = "IPv6", .Mac = "", .Internal = false, .Cidr = std::move(cidr), .ScopeID = 0}; }

TEST(Detector, IsFromLocalTable) {
  struct Case {
    std::string name;
    Network net;
    std::string ip;
    bool want;
  };
  // In the row with unparsable CIDRs, "garbage" has no slash and /33 exceeds 32 bits; the match
  // must come from the third entry, so a bad entry may not end the search. In the /32 row the mask
  // keeps all bits, so .6 differs from .5.
  const std::vector<Case> cases{
      {"same /24", {.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}}, "192.168.1.40", true},
      {"other network", {.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}}, "192.168.2.40", false},
      {"only IPv6 entries", {.Interfaces = {{"eth0", {V6("fe80::1/64"), V6("2001:db8::1/64")}}}}, "192.168.1.40", false},
      {"second interface", {.Interfaces = {{"eth0", {V4("10.0.0.2/8")}}, {"eth1", {V4("172.16.5.1/16")}}}}, "172.16.200.3", true},
      {"text that is no address", {.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}}, "not-an-ip", false},
      {"unparsable cidr skipped", {.Interfaces = {{"eth0", {V4("garbage"), V4("192.168.1.5/33"), V4("192.168.1.5/24")}}}}, "192.168.1.9", true},
      {"IPv4 mapped into IPv6", {.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}}, "::ffff:192.168.1.40", true},
      {"loopback is not a console network", {.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}}, "127.0.0.1", false},
      {"/32 holds only itself", {.Interfaces = {{"eth0", {V4("192.168.1.5/32")}}}}, "192.168.1.6", false},
  };
  for (const auto& c : cases) {
    FakeManager mgr;
    mgr.network = c.net;
    Detector d(mgr);
    auto got = d.IsFromLocal(c.ip);
    // An address that matches nothing is still a successful answer of false, so the result is
    // checked for an error before its value.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Detector, NoDescriptionYet) {
  FakeManager mgr;
  Detector d(mgr);
  EXPECT_THAT(d.IsFromLocal("192.168.1.40"), pellix::testing::ErrorIs(kMissingNetworkInfo));
  EXPECT_EQ(d.IsFromLocal("192.168.1.40").error().message(), "missing network info");
}

TEST(NetworkHandler, CallsListenersInOrderAndLogsItsName) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  // The handler logs its call at debug level, so the logger has to let that level through for the
  // last check to find the line.
  auto h = std::make_shared<Handler>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  std::vector<std::string> calls;
  h->AddCallback([&](const Network& n) { calls.push_back("first " + std::to_string(n.Interfaces.size())); });
  h->AddCallback([&](const Network&) {
    calls.push_back("throws");
    throw std::runtime_error("listener broke");
  });
  h->AddCallback([&](const Network&) { calls.push_back("third"); });
  auto hook = h->Hook();
  hook.OnChanged(Network{.Interfaces = {{"eth0", {V4("192.168.1.5/24")}}}});
  // The third entry proves that the second listener's exception did not end the loop.
  EXPECT_THAT(calls, ElementsAre("first 1", "throws", "third"));
  ASSERT_FALSE(lines->Lines().empty());
  EXPECT_NE(lines->Lines().front().find("onChangedHandler is invoked."), std::string::npos) << lines->Lines().front();
}

}  // namespace
}  // namespace tavix::network

/*
 * Drives one manager through a fake core in a single ordered scenario: the same Info is changed
 * further before each publish, and the checks rely on what the earlier steps left.
 */
#include "brevane/internal/network/network.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"

namespace brevane::network {
namespace {

namespace tc = brevane::tavcore;

TEST(NetworkManagerTest, KeepsTheDescriptionAndCallsTheHookOnEachChange) {
  tc::fake::FakeCore core;
  NetworkManager manager(&core, pellix::logger::Discard());
  manager.Subscribe();
  std::vector<std::size_t> seen;  // interfaces per OnChanged
  manager.SetHook({.OnChanged = [&](const network::Network& n) { seen.push_back(n.Interfaces.size()); }});
  // Nullopt until the first publish, unlike the empty description that an undecodable value leaves
  // further down.
  EXPECT_FALSE(manager.Network());
  EXPECT_TRUE(manager.ClientNetworks().empty());
  EXPECT_FALSE(manager.SFPAggregation());

  tc::system::Info info;
  info.network = boost::json::parse(R"({"interfaces": {"eth0": [{"address": "10.0.0.5"}], "eth1": []}})");
  info.sfp_aggregation = true;
  core.Publish(info);
  ASSERT_TRUE(manager.Network());
  // eth1 counts although its address list is empty.
  EXPECT_EQ(manager.Network()->Interfaces.size(), 2u);
  EXPECT_TRUE(manager.SFPAggregation());

  info.client_network = boost::json::parse(R"([{"name": "LAN", "linkSpeed": 1000}])");
  core.Publish(info);  // only the client networks changed: no hook
  EXPECT_EQ(manager.ClientNetworks().size(), 1u);

  info.network = boost::json::parse(R"({"interfaces": 7})");  // does not fit: an empty description
  core.Publish(info);
  ASSERT_TRUE(manager.Network());
  EXPECT_TRUE(manager.Network()->Interfaces.empty());
  // 2 for eth0 and eth1, then 0 for the undecodable value; the client-network publish between them
  // added no entry.
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 0}));

  manager.Unsubscribe();
  EXPECT_FALSE(manager.Network());
  EXPECT_EQ(manager.ClientNetworks().size(), 1u);
  info.network = boost::json::parse(R"({"interfaces": {}})");
  core.Publish(info);
  // Still the two earlier entries: this publish reached no hook.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace brevane::network

#include "brevane/pkg/network/network.h"

#include <arpa/inet.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace brevane::network {
namespace {

HostNet Net(const char* address, const char* mask) {
  in_addr ip{}, m{};
  ::inet_pton(AF_INET, address, &ip);
  ::inet_pton(AF_INET, mask, &m);
  return {address, ip.s_addr, m.s_addr};
}

TEST(GetHostIPsTest, AddressesOnTheClientsNetworkComeFirst) {
  const std::vector<HostNet> hosts = {Net("10.0.0.5", "255.255.255.0"), Net("192.168.1.5", "255.255.255.0"),
                                      Net("192.168.2.5", "255.255.255.0")};
  EXPECT_EQ(GetHostIPs(2, hosts, "192.168.1.40"), (std::vector<std::string>{"192.168.1.5", "10.0.0.5"}));
  EXPECT_EQ(GetHostIPs(3, hosts, "172.16.0.1"), (std::vector<std::string>{"10.0.0.5", "192.168.1.5", "192.168.2.5"}));
  EXPECT_EQ(GetHostIPs(3, hosts, "not an address"), (std::vector<std::string>{"10.0.0.5", "192.168.1.5", "192.168.2.5"}));
  EXPECT_EQ(GetHostIPs(1, hosts, "192.168.2.9"), (std::vector<std::string>{"192.168.2.5"}));
}

TEST(GetHostsTest, LoopbackIsLeftOut) {
  auto hosts = GetHosts();
  ASSERT_TRUE(hosts) << hosts.error().message();
  for (const auto& h : *hosts) {
    EXPECT_FALSE(h.address.starts_with("127.")) << h.address;
    EXPECT_NE(h.mask, 0u) << h.address;
  }
}

TEST(DecodeTest, ValuesThatDoNotFitGiveNone) {
  auto net = DecodeNetwork(boost::json::parse(
      R"({"interfaces": {"eth0": [{"address": "10.0.0.5", "netmask": "255.255.255.0", "family": "IPv4", "cidr": "10.0.0.5/24", "scopeid": 0}]}})"));
  ASSERT_TRUE(net);
  ASSERT_EQ(net->Interfaces.at("eth0").size(), 1u);
  EXPECT_EQ(net->Interfaces.at("eth0")[0].Cidr, "10.0.0.5/24");
  EXPECT_TRUE(DecodeNetwork(boost::json::parse("{}")));
  EXPECT_FALSE(DecodeNetwork(boost::json::parse(R"({"interfaces": {"eth0": [{"internal": "no"}]}})")));
  EXPECT_FALSE(DecodeNetwork(boost::json::parse("[]")));

  auto clients = DecodeClientNetworks(boost::json::parse(R"([{"name": "LAN", "type": "lan", "autoNego": true, "linkSpeed": 1000}])"));
  ASSERT_TRUE(clients);
  EXPECT_EQ((*clients)[0], (ClientNetwork{"LAN", "lan", true, 1000}));
  EXPECT_FALSE(DecodeClientNetworks(boost::json::parse(R"([{"linkSpeed": "fast"}])")));
}

}  // namespace
}  // namespace brevane::network

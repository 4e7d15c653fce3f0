/*
 * Runs the host facts on fixed inputs, so the results do not depend on the machine's own ports,
 * modules or packages. Port records come from a network manager whose answers each test sets, and
 * names and versions come from tables of cases. For the tool checks, small shell scripts are
 * written to a temporary directory that HostTools then searches in place of $PATH.
 */
#include "internal/utils/host_facts.h"

#include <sys/stat.h>

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::utils {
namespace {

// Returns whatever the test put into its two public fields; facts left unset stands for a manager
// that has no answer yet.
class FakeNetwork final : public brevane::network::Manager {
 public:
  std::optional<brevane::network::Network> facts;
  std::vector<brevane::network::ClientNetwork> clients;
  std::vector<brevane::network::ClientNetwork> ClientNetworks() const override { return clients; }
  std::optional<brevane::network::Network> Network() const override { return facts; }
  bool SFPAggregation() const override { return false; }
  void SetHook(brevane::network::Hook) override {}
};

TEST(HostFacts, TheModelsPortsAndHowTheyAreConnected) {
  const ModelIDs models = {{80, "M8"}, {20, "M2"}};
  FakeNetwork net;
  net.facts = brevane::network::Network{};
  // The IPv6 entry comes first, so taking simply the first address would give the wrong address
  // and mac.
  net.facts->Interfaces["eth1"] = {{.Address = "fe80::1", .Family = "IPv6", .Mac = "aa"},
                                   {.Address = "192.168.1.10", .Family = "IPv4", .Mac = "00:11:22:33:44:55"}};
  net.facts->Interfaces["eth2"] = {{.Address = "10.0.0.2", .Family = "IPv4", .Mac = "66"}};
  // eth0 has a link speed here but no address above, so its record must still come out unconnected
  // and with an empty speed.
  net.clients = {{.Name = "eth1", .LinkSpeed = 25000}, {.Name = "eth2", .LinkSpeed = 40000}, {.Name = "eth0", .LinkSpeed = 1000}};
  auto got = GetNetworkInterfaces(80, models, &net);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (NetworkInterface{"ethernet", "eth0", false, "10 GbE", "", "", ""}));
  EXPECT_EQ(got[1], (NetworkInterface{"sfp28", "eth1", true, "25 GbE", "25 GbE", "192.168.1.10", "00:11:22:33:44:55"}));
  EXPECT_EQ(got[2].link_speed, "");  // 40000 is no known speed
  EXPECT_EQ(got[3], (NetworkInterface{"aggregate-sfp28", "lag0", false, "25 GbE", "", "", ""}));
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(got[0])),
            R"({"interface":"ethernet","interfaceName":"eth0","connected":false,"maxSpeed":"10 GbE","linkSpeed":""})");
  // An id outside the map gives no records, and neither does a missing manager for a known id.
  EXPECT_TRUE(GetNetworkInterfaces(99, models, &net).empty());
  EXPECT_TRUE(GetNetworkInterfaces(80, models, nullptr).empty());
  for (auto [mbits, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {10, "MbE"}, {100, "FE"}, {1000, "GbE"}, {2500, "2.5 GbE"}, {5000, "5 GbE"}, {10000, "10 GbE"}, {25000, "25 GbE"},
           {100000, "100 GbE"}, {40000, ""}, {0, ""}}) {
    EXPECT_EQ(SpeedText(mbits), text) << mbits;
  }
}

TEST(HostFacts, AddressesAndHostNames) {
  for (const char* ip : {"192.168.1.10", "::1", "fe80::1"}) EXPECT_TRUE(IsValidIP(ip)) << ip;
  // A zone suffix, an octet above 255 and a short three-part form are all refused by inet_pton.
  for (const char* no : {"", "192.168.1.256", "fe80::1%eth0", "nas.local", "1.2.3"}) EXPECT_FALSE(IsValidIP(no)) << no;
  // 3 * 63 + 64 letters and 3 dots make 256 bytes, one more than allowed.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(64, 'd');
  // One label of many distinct non-ASCII letters, as a client may send it.
  std::string wide;
  // Each of these code points takes three bytes, so the text is 90000 bytes long and is refused by
  // the first size test, before the costly encoding.
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 30000; ++cp) {
    wide += static_cast<char>(0xe0 | (cp >> 12));
    wide += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    wide += static_cast<char>(0x80 | (cp & 0x3f));
  }
  // Longer than 255 bytes, shorter once encoded.
  std::string umlauts;
  for (int i = 0; i < 50; ++i) umlauts += "\xc3\xbc";
  // 4 * 100 + 3 = 403 bytes as UTF-8. Each label encodes to 56 bytes, "xn--" and 52 digits, so the
  // form that is measured has 4 * 56 + 3 = 227.
  const std::string dotted = umlauts + "." + umlauts + "." + umlauts + "." + umlauts;
  struct Case {
    std::string name;
    bool ok;
  };
  // "1nas.local" passes and "123.local" does not, because only the first label needs a letter.
  // "\xff\xfe" already fails as UTF-8.
  const std::vector<Case> cases = {
      {"nas-01.local", true}, {"NAS-01.Local", true}, {"nas", true},      {"192.168.1.10", false}, {"-nas", false},
      {"nas-", false},        {"", false},            {"a..b", false},    {"nas_01", false},       {long_name, false},
      {"bücher.example", true}, {"1nas.local", true}, {"123.local", false}, {"\xff\xfe", false},
      {wide, false},          {dotted, true},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsValidHostname(tc.name), tc.ok) << tc.name;
}

TEST(HostFacts, VersionsCompareByNumbersThenBytes) {
  struct Case {
    std::string a, b;
    int want;
  };
  // As bytes "8" would come after "75"; as numbers it comes before.
  const std::vector<Case> cases = {{"2.1.75", "2.1.75", 0}, {"2.1.8", "2.1.75", -1}, {"2.1", "2.1.0", 0},
                                   {"2.1.75a", "2.1.75", 1}, {"3", "2.9.9", 1},     {"2.1.x", "2.1", 1}};
  for (const auto& tc : cases) {
    EXPECT_EQ(CompareVersion(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    // Swapping the sides must flip the sign, which also covers the branches for a shorter left
    // side.
    EXPECT_EQ(CompareVersion(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
}

TEST(HostFacts, ModulesAndPackagesAsTheHostsToolsReportThem) {
  pellix::testing::TempDir dir;
  // Writes an executable script under the name of the real program, so the lookup in search_dirs
  // finds it.
  auto tool = [&](const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  };
  tool("modinfo", R"([ "$1" = target_core_mod ])");
  // The loop leaves the last argument, the package name, in p, and $2 is the format, which tells
  // the two queries apart. The blanks around the first answer, its epoch and its revision make the
  // caller trim and cut before it compares.
  tool("dpkg-query", R"(for a; do p=$a; done
case "$p" in
  targetcli-fb) case "$2" in *Version*) printf '  install ok installed 2:2.1.75-1 \n' ;; *) printf 'install ok installed\n' ;; esac ;;
  old) printf 'install ok installed 2.1.8-3' ;;
  gone) printf 'deinstall ok config-files 1.0' ;;
  *) exit 1 ;;
esac)");
  HostTools tools{.search_dirs = {dir.path().string()}};
  EXPECT_TRUE(tools.CheckKernelModule("target_core_mod"));
  EXPECT_FALSE(tools.CheckKernelModule("nosuch"));
  EXPECT_TRUE(tools.CheckDebianPackageInstalled("targetcli-fb"));
  EXPECT_FALSE(tools.CheckDebianPackageInstalled("gone"));
  // Equal to the lowest version is enough: "2:2.1.75-1" is cut to "2.1.75".
  EXPECT_TRUE(tools.CheckDebianPackageVersion("targetcli-fb", "2.1.75"));
  // The package is installed, but 8 is below 75 in the third part.
  EXPECT_FALSE(tools.CheckDebianPackageVersion("old", "2.1.75"));
  EXPECT_FALSE(tools.CheckDebianPackageVersion("gone", "0.1"));
  EXPECT_FALSE(tools.CheckDebianPackageVersion("nosuch", "0.1"));
  // A directory that does not exist, so neither program can be found; the checks must answer false
  // instead of failing.
  HostTools missing{.search_dirs = {(dir.path() / "none").string()}};
  EXPECT_FALSE(missing.CheckKernelModule("target_core_mod"));
  EXPECT_FALSE(missing.CheckDebianPackageInstalled("targetcli-fb"));
}

}  // namespace
}  // namespace tavix::utils

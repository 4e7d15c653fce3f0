/*
 * Checks the parsing of the model table and the JSON made from a profile. The table cases use
 * small inline texts, and one loads the data file of the source tree, so an edit there that Parse
 * refuses fails a test. Specs and layouts are compared as parsed JSON, where the key order of an
 * object does not count but the order of an array does.
 */
#include "internal/api/systemapi/profiles.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

TEST(ModelTable, DataFileMapsIdsToProfiles) {
  // The two entries complement each other: id 1 has a model code and no guid, id 2 the reverse.
  // ModelIDs and GUIDs must therefore each return exactly one of them.
  auto t = ModelTable::Parse(R"({"models": [{"sysid": 1, "profile": "B", "model": "M2", "assetBundle": "b1"},
                                            {"sysid": 2, "profile": "D", "guid": "g-2"}]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ProfileOf(1), Profile::kB);
  EXPECT_EQ(t->ProfileOf(2), Profile::kD);
  EXPECT_EQ(t->ProfileOf(3), std::nullopt);
  EXPECT_EQ(t->Find(1)->asset_bundle, "b1");
  EXPECT_EQ(t->ModelIDs(), (utils::ModelIDs{{1, "M2"}}));
  EXPECT_EQ(t->GUIDs(), (std::map<std::int64_t, std::string>{{2, "g-2"}}));
  // Each text breaks one rule, in this order: empty text, no object at the top, a missing profile,
  // a letter past F, an id given as a string, an id listed twice, and a bundle name with a slash.
  for (auto bad : {"", "[]", R"({"models": [{"sysid": 1}]})", R"({"models": [{"sysid": 1, "profile": "G"}]})",
                   R"({"models": [{"sysid": "1", "profile": "A"}]})",
                   R"({"models": [{"sysid": 1, "profile": "A"}, {"sysid": 1, "profile": "B"}]})",
                   R"({"models": [{"sysid": 1, "profile": "B", "assetBundle": "../etc"}]})"}) {
    EXPECT_FALSE(ModelTable::Parse(bad)) << bad;
  }
}

TEST(ModelTable, TheShippedFileParses) {
  // The path starts from a root given at build time, so the test does not depend on the directory
  // it is run from.
  auto t = ModelTable::Load(std::string(TAVIX_SOURCE_ROOT) + "/configs/model-profiles.json");
  ASSERT_TRUE(t) << t.error().message();
}

TEST(ModelSpecs, ProfilesAndTheUnknownModel) {
  EXPECT_EQ(ModelSpecs(std::nullopt),
            json::parse(R"({"storage": {"fileSystem": "", "multiplePools": false, "ssdCache": false, "ssdDisk": false,
                "globalHotSpare": false, "preferRaidLevels": null, "displayableRaidLevels": null,
                "raidGroupCountLimit": null, "slotCount": 0}, "encryption": false})"));
  EXPECT_EQ(ModelSpecs(Profile::kB),
            json::parse(R"({"storage": {"fileSystem": "Btrfs", "multiplePools": false, "ssdCache": false, "ssdDisk": false,
                "globalHotSpare": false, "preferRaidLevels": ["raid1"], "displayableRaidLevels": ["raid1"],
                "raidGroupCountLimit": {"raid1": 1}, "slotCount": 2}, "encryption": true})"));
  // The copy is needed: at() returns a reference into a temporary that is gone after this line.
  const auto d = ModelSpecs(Profile::kD).at("storage");
  EXPECT_EQ(d.at("fileSystem"), "ZFS");
  EXPECT_EQ(d.at("preferRaidLevels"), json::parse(R"(["raidz1", "raidz2", "raidz3", "mirror"])"));
  // An empty object and not null, which is kept for the unknown model.
  EXPECT_EQ(d.at("raidGroupCountLimit"), json::object());
  EXPECT_EQ(d.at("slotCount"), 16);
  EXPECT_EQ(ModelSpecs(Profile::kF).at("storage").at("globalHotSpare"), false);
  EXPECT_EQ(ModelSpecs(Profile::kE).at("storage").at("raidGroupCountLimit"),
            json::parse(R"({"raid1": 1, "raid5": 1, "raid6": 1, "raid10": 1})"));
}

TEST(DeviceLayout, RowsWithTrailingPortClusters) {
  EXPECT_TRUE(DeviceLayout(std::nullopt).is_null());
  EXPECT_EQ(DeviceLayout(Profile::kB),
            json::parse(R"({"version": "v1", "data": [[{"type": "slot", "slotId": "1"}, {"type": "slot", "slotId": "2"},
                [{"type": "network", "interfaceName": "eth0", "interface": "ethernet"}, {"type": "usb", "portId": "1"}]]]})"));
  const auto a = DeviceLayout(Profile::kA).at("data").as_array();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].as_array()[0], json::parse(R"({"type": "lcd"})"));
  // Index 4 is the port cluster, after lcd and three slots.
  EXPECT_EQ(a[0].as_array()[4], json::parse(R"([{"type": "network", "interfaceName": "enp0s1", "interface": "ethernet"},
      {"type": "network", "interfaceName": "enp0s2", "interface": "sfp+"}])"));
  EXPECT_EQ(a[1].as_array().size(), 4u);
  const auto d = DeviceLayout(Profile::kD).at("data").as_array();
  // Sixteen slots at four to a row make four rows, and the cache row is the fifth.
  ASSERT_EQ(d.size(), 5u);
  // Row 3, column 3 counted from zero is slot 3 * 4 + 3 + 1 = 16.
  EXPECT_EQ(d[3].as_array()[3], json::parse(R"({"type": "slot", "slotId": "16"})"));
  EXPECT_EQ(d[4].as_array()[0], json::parse(R"({"type": "cacheSlot", "slotId": "1"})"));
  EXPECT_EQ(d[4].as_array()[2].as_array()[2], json::parse(R"({"type": "network", "interfaceName": "eth2", "interface": "sfp28"})"));
  EXPECT_TRUE(HasUSBPort(Profile::kE));
  EXPECT_FALSE(HasUSBPort(Profile::kC));
  EXPECT_FALSE(HasUSBPort(std::nullopt));
}

}  // namespace
}  // namespace tavix::api::systemapi

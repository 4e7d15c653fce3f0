// The pieces of the service that need no simulator: session lines, LUN paths, interface
// maps, the JSON forms and the reader of the find output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/iscsi/configfs.h"
#include "internal/iscsi/drive_manager.h"
#include "internal/iscsi/platform.h"
#include "internal/iscsi/sessions.h"
#include "pellix/testing/matchers.h"

namespace tavix::iscsi {
namespace {

TEST(ParseSessionLine, Table) {
  struct Case {
    std::string line;
    std::string remote, local, err;
  };
  const std::vector<Case> cases{
      {"Remote=10.0.0.5,Local=10.0.0.2", "10.0.0.5", "10.0.0.2", ""},
      {"Local=10.0.0.2,Remote=10.0.0.5", "10.0.0.5", "10.0.0.2", ""},
      {"Remote=10.0.0.5, Local=10.0.0.2", "", "", "incomplete session info: remote=10.0.0.5, local="},
      {"Remote=10.0.0.5", "", "", "invalid session info format: Remote=10.0.0.5"},
      {"Remote=a,Local=b,x", "", "", "invalid session info format: Remote=a,Local=b,x"},
      {"Remote=,Local=b", "", "", "incomplete session info: remote=, local=b"},
  };
  for (const auto& c : cases) {
    auto got = ParseSessionLine(c.line, "iqn.t", "iqn.i");
    if (c.err.empty()) {
      // ASSERT ends the whole table here, because the lines below dereference the result; the
      // printed line tells which case failed.
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(got->remote_address, c.remote);
      EXPECT_EQ(got->local_address, c.local);
      EXPECT_EQ(got->target_iqn, "iqn.t");
      EXPECT_EQ(got->initiator_iqn, "iqn.i");
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// The drive name is given with and without a trailing slash, and both must yield the same paths,
// since a stray slash would give one drive two spellings. GetLUNPath is the folder shared by the
// drives, so it doesn't depend on the name and works with an empty one.
TEST(LunDrivePath, JoinsAndCleans) {
  for (const auto& drive : {"d1", "d1/"}) {
    LunDrivePath p("/volume/p1/.srv/.tavix-drive/", drive);
    EXPECT_EQ(p.GetLUNPath(), "/volume/p1/.srv/.tavix-drive/.iSCSI/.lun");
    EXPECT_EQ(p.String(), "/volume/p1/.srv/.tavix-drive/.iSCSI/.lun/d1") << drive;
    EXPECT_EQ(p.GetBackstoreFilePath(), "/volume/p1/.srv/.tavix-drive/.iSCSI/.lun/d1/lun") << drive;
  }
  EXPECT_EQ(LunDrivePath("/s", "").GetLUNPath(), "/s/.iSCSI/.lun");
}

// The second argument is null, so an empty pool or drive name has to be refused before anything is
// asked of it. Three calls report kErrInvalidFilePath, while Exists has no error to return and
// answers false.
TEST(DriveManager, EmptyNamesSendNothing) {
  auto m = NewZfsDriveManager(pellix::logger::Discard(), nullptr, "drive", [](const std::string&) { return "/s"; });
  const auto ctx = pellix::Context::Background();
  EXPECT_THAT(m->Delete(ctx, "p1", ""), pellix::testing::ErrorIs(kErrInvalidFilePath));
  EXPECT_THAT(m->GetUsage(ctx, "", "d"), pellix::testing::ErrorIs(kErrInvalidFilePath));
  EXPECT_THAT(m->GetReserved(ctx, "p1", ""), pellix::testing::ErrorIs(kErrInvalidFilePath));
  EXPECT_FALSE(m->Exists(ctx, "", "d"));
}

TEST(InterfaceMaps, KeepConnectedWithAddressLaterWins) {
  InterfaceLister list = [] {
    return std::vector<utils::NetworkInterface>{
        {.interface_name = "eth0", .connected = true, .address = "10.0.0.1"},
        {.interface_name = "eth1", .connected = true, .address = ""},
        {.interface_name = "eth2", .connected = false, .address = "10.0.0.5"},
        {.interface_name = "eth3", .connected = true, .address = "10.0.0.1"},
    };
  };
  auto by_ip = GetIPNetIfaceMap(list);
  ASSERT_EQ(by_ip.size(), 1u);
  EXPECT_EQ(by_ip.at("10.0.0.1").interface_name, "eth3");
  auto by_name = GetNetIfaceIPMap(list);
  EXPECT_EQ(by_name.size(), 2u);
  EXPECT_FALSE(by_name.contains("eth1"));
  // A lister that holds no callable gives an empty map instead of a failed call.
  EXPECT_TRUE(GetIPNetIfaceMap(InterfaceLister{}).empty());
}

// The serialized text is compared whole, so key order, key spelling and the presence of empty
// values are all part of the contract. Reordering the writer calls in wire.cpp breaks this test
// even though the JSON would mean the same.
TEST(WireForms, PinnedBytes) {
  const Uuid id = tvorm::ParseUuid("d16597db-488a-4e2e-ac65-bbf843718a53").value();
  HostGroup hg{.id = id, .name = "hg", .target_iqn = "iqn.x", .enabled = true,
               .interfaces = {{"eth0", "10.0.0.2", 3260, true}}, .initiators = {{"iqn.i", "linux"}}};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(hg)),
            R"({"id":"d16597db-488a-4e2e-ac65-bbf843718a53","name":"hg","targetIqn":"iqn.x","enabled":true,)"
            R"("interfaces":[{"interfaceName":"eth0","ip":"10.0.0.2","port":3260,"inUse":true}],)"
            R"("hostInitiators":[{"iqn":"iqn.i","os":"linux"}],"lunIds":[]})");
  // Members left unset here, such as data_sync and the usage counters, must still appear as "" or
  // 0. The quota goes out as the plain number 2, not converted to bytes.
  LUN l{.id = id, .name = "n", .storage_pool_id = "p1", .quota_gb = 2, .provision_type = "thin", .host_group_ids = {id},
        .status = "optimal"};
  l.active_host_initiators = {{"iqn.i", "linux", "10.0.0.9"}};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(l)),
            R"({"id":"d16597db-488a-4e2e-ac65-bbf843718a53","name":"n","storagePoolId":"p1","quota":2,)"
            R"("provisionType":"thin","dataSync":"","recordSize":"","compressionLevel":"","usage":0,)"
            R"("backstoreUsage":0,"uncompressedUsage":0,"reserved":0,)"
            R"("activeHostInitiators":[{"iqn":"iqn.i","os":"linux","ip":"10.0.0.9"}],)"
            R"("hostGroupIds":["d16597db-488a-4e2e-ac65-bbf843718a53"],"status":"optimal"})");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(SessionInfo{"t", "i", "r", "l"})),
            R"({"targetIqn":"t","initiatorIqn":"i","remoteAddress":"r","localAddress":"l"})");
  // Keys missing from the input leave the member at its default, here an empty ip and in_use
  // false.
  auto n = boost::json::value_to<NetworkInterface>(boost::json::parse(R"({"interfaceName":"eth1","port":0})"));
  EXPECT_EQ(n, (NetworkInterface{"eth1", "", 0, false}));
}

// Gives each test a scratch folder standing in for the configfs root, so file contents come from
// disk while the find output is passed as text.
class FindOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal clears what
    // an interrupted run with the same id may have left.
    root_ = ::testing::TempDir() + "/find-" + std::to_string(::getpid());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Creates the missing parent folders first, since a stream can't. The temporary stream closes at
  // the end of its statement, so the text is on disk before the parser reads it.
  void File(const std::string& rel, const std::string& text) {
    const auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string root_;
};

TEST_F(FindOutputTest, ObjectsTargetsAndTheirFaults) {
  const std::string t = root_ + "/target";
  File("target/core/fileio_0/good/udev_path", "/v/lun\n");
  File("target/core/fileio_0/good/attrib/provisioning_type", "1\n");
  // "SectorSize: 512" comes before "Size: 1000000000" on purpose: a plain search for "Size:" would
  // stop at the first and give 512.
  File("target/core/fileio_0/good/info", "Status: ACTIVATED SectorSize: 512 File: /v/lun  Size: 1000000000  Mode: x\n");
  File("target/core/fileio_1/nosize/udev_path", "/v/other\n");
  File("target/core/fileio_1/nosize/attrib/provisioning_type", "2\n");
  File("target/core/fileio_1/nosize/info", "nothing here\n");
  // This object has no udev_path file, so it is left out, which is why two LUNs are expected from
  // three objects.
  File("target/core/fileio_2/nopath/info", "Size: 5\n");
  // Each line is a path, a tab and the link's destination, empty for a folder. Nothing under iscsi
  // exists on disk, so targets, portals, ACLs and mappings must come from these lines alone.
  const std::string out = t + "/core/fileio_0/good\t\n" + t + "/core/fileio_1/nosize\t\n" + t + "/core/fileio_2/nopath\t\n" +
                          t + "/iscsi/iqn.a\t\n" + t + "/iscsi/iqn.a/tpgt_1/np/[fe80::1]:3260\t\n" + t +
                          "/iscsi/iqn.a/tpgt_1/np/10.0.0.1:x\t\n" + t + "/iscsi/iqn.a/tpgt_1/acls/iqn.i\t\n" + t +
                          "/iscsi/iqn.a/tpgt_1/lun/lun_1/l\t" + t + "/core/fileio_0/good\n" + t +
                          "/iscsi/iqn.a/tpgt_1/acls/iqn.i/lun_1/m\t" + t + "/iscsi/iqn.a/tpgt_1/lun/lun_1\n" + t +
                          "/iscsi/iqn.a/tpgt_1/acls/iqn.gone/lun_2/m\t" + t + "/iscsi/iqn.a/tpgt_1/lun/lun_2\n";
  auto v = ParseFindOutput(pellix::logger::Discard(), root_, out);
  ASSERT_EQ(v.luns.size(), 2u);
  EXPECT_EQ(v.luns.at("good"), (ConfigfsLUN{"good", t + "/core/fileio_0/good", 1000000000, "/v/lun", "thick"}));
  // An info text without a size keeps the object with size 0. Provisioning type 2 reads as thin,
  // and 1 as thick above.
  EXPECT_EQ(v.luns.at("nosize").size, 0);
  EXPECT_EQ(v.luns.at("nosize").provision_type, "thin");
  const auto& a = v.targets.at("iqn.a");
  EXPECT_EQ(a.portals.size(), 1u);
  EXPECT_EQ(a.portals.at("[fe80::1]:3260"), (ConfigfsPortal{"fe80::1", 3260}));
  EXPECT_EQ(a.luns, (std::map<int, std::string>{{1, "good"}}));
  // The mapping under iqn.gone has no line for its ACL folder, so it must not bring an ACL into
  // being.
  EXPECT_EQ(a.acls.size(), 1u);
  EXPECT_EQ(a.acls.at("iqn.i").lun_mappings, (std::vector<ConfigfsACLLUNMapping>{{1, 1}}));
}

// A file of the tree that is a folder instead is unreadable, never read as empty text:
// the object is left out rather than kept with an empty backstore path.
TEST_F(FindOutputTest, AFolderInPlaceOfAFileIsNotReadAsEmpty) {
  const std::string t = root_ + "/target";
  // Writing a file below udev_path makes udev_path itself a folder. The other two files are valid,
  // so only that path can cause the object to be dropped.
  File("target/core/fileio_0/odd/udev_path/inner", "x");
  File("target/core/fileio_0/odd/attrib/provisioning_type", "1\n");
  File("target/core/fileio_0/odd/info", "Size: 5\n");
  auto v = ParseFindOutput(pellix::logger::Discard(), root_, t + "/core/fileio_0/odd\t\n");
  EXPECT_TRUE(v.luns.empty());
}

}  // namespace
}  // namespace tavix::iscsi

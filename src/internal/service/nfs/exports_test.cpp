#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/nfs/nfs.h"
#include "pkg/tvorm/codec.h"

namespace tavix::service::nfs {
namespace {

namespace tvdc = drive_config::client;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Digest, ReadsTheToolsResult) {
  struct Case {
    std::string name;
    tvdc::NFSExportfsResult result;
    ExportfsDigest want;
  };
  const std::string long_line = "exportfs: failed to resolve late " + std::string(64 * 1024, 'x');
  const std::vector<Case> cases = {
      {"nothing reported", {}, {}},
      {"any letter case", {.output = "exportfs: FAILED TO RESOLVE nas.invalid\nexportfs: Failed To Resolve b.invalid\n"},
       {.resolve_hostname_failed = {"b.invalid", "nas.invalid"}}},
      {"the name runs to the next blank, a colon included",
       {.output = "exportfs: Failed to resolve nas.invalid: Name or service not known"},
       {.resolve_hostname_failed = {"nas.invalid:"}}},
      {"the words followed by nothing give no name", {.output = "exportfs: failed to resolve \nfailed to resolve"}, {}},
      {"a blank right after gives no name", {.output = "failed to resolve  x"}, {}},
      {"a carriage return ends a line", {.output = "failed to resolve a.invalid\r\n"}, {.resolve_hostname_failed = {"a.invalid"}}},
      {"a line over 64 KiB ends the scan",
       {.output = "failed to resolve first\n" + long_line + "\nfailed to resolve after\n"},
       {.resolve_hostname_failed = {"first"}}},
      {"a line of 64 KiB is still read",
       {.output = "failed to resolve edge " + std::string(64 * 1024 - 23, 'y') + "\n"},
       {.resolve_hostname_failed = {"edge"}}},
      {"failed shares and write errors",
       {.failed_share_ids = {"d2", "d1", "d2"}, .config_write_errors = {"disk full"}},
       {.protocol_switch_failed = {"d1", "d2"}, .config_write_failed = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestExportfsResult(c.result), c.want) << c.name;
}

TEST(ClientCodes, FollowTheLastReplace) {
  const ExportfsDigest resolve{.resolve_hostname_failed = {"nas"}};
  const ExportfsDigest write{.config_write_failed = true};
  const ExportfsDigest both{.resolve_hostname_failed = {"nas"}, .config_write_failed = true};
  struct Case {
    std::string name;
    std::vector<std::string> current;
    std::string client;
    const ExportfsDigest* digest;
    bool failed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a result drops the earlier codes", {"E_INTERNAL", "E_CONFIG_WRITE_FAILED"}, "nas", &resolve, false, {"E_RESOLVE_HOSTNAME_FAILED"}},
      {"a result for another client", {"E_RESOLVE_HOSTNAME_FAILED"}, "10.0.0.5", &resolve, false, {}},
      {"a write failure marks every client", {}, "10.0.0.5", &write, false, {"E_CONFIG_WRITE_FAILED"}},
      {"codes keep their order", {}, "nas", &both, true, {"E_RESOLVE_HOSTNAME_FAILED", "E_CONFIG_WRITE_FAILED", "E_INTERNAL"}},
      {"a failed request adds E_INTERNAL", {"E_RESOLVE_HOSTNAME_FAILED"}, "nas", nullptr, true,
       {"E_RESOLVE_HOSTNAME_FAILED", "E_INTERNAL"}},
      {"E_INTERNAL never twice", {"E_INTERNAL"}, "nas", nullptr, true, {"E_INTERNAL"}},
      {"nothing happened", {"E_INTERNAL"}, "nas", nullptr, false, {"E_INTERNAL"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextClientErrorCodes(c.current, c.client, c.digest, c.failed), c.want) << c.name;
  }
}

ExportRule Rule(const model::Uuid& drive, std::string client, std::string options, bool found = true) {
  return {.drive_id = drive, .client = std::move(client), .options = std::move(options), .drive_found = found,
          .drive_name = "Team", .storage_pool_id = "p1"};
}

TEST(Exports, OneExportPerDriveWithItsClients) {
  const auto a = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
  const auto b = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
  const SquashIDs ids{.nfs_user_id = 2001, .drive_user_id = 1000};
  auto root = [](const std::string& pool) { return "/volume/" + pool + "/.srv/.tavix-drive"; };
  std::vector<ExportRule> rules = {Rule(a, "10.0.0.5", R"({"permission":"rw","async":true,"noRootSquash":true})"),
                                   Rule(a, "nas", R"({"permission":"ro","async":false})"),
                                   Rule(b, "10.0.0.6", R"({"permission":"RW","async":false})"),
                                   Rule(b, "gone", R"({"permission":"rw"})", false)};
  struct Case {
    std::string version;
    bool crossmnt;
    bool fsid;
  };
  for (const auto& c : {Case{"3", true, false}, Case{"4.1", false, true}}) {
    auto got = BuildExportConfigs(rules, c.version, ids, root);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u) << c.version;
    const auto& first = (*got)[0];
    EXPECT_EQ(first.type, tvdc::NFSExportDriveType::kShared);
    EXPECT_EQ(first.id, "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(first.name, "Team");
    EXPECT_EQ(first.root_path, "/volume/p1/.srv/.tavix-drive");
    EXPECT_EQ(first.fsid, c.fsid ? std::optional<std::string>(first.id) : std::nullopt) << c.version;
    ASSERT_EQ(first.clients.size(), 2u);
    // No root squash: the client's root stays root, nobody is mapped.
    EXPECT_EQ(first.clients[0], (tvdc::NFSExportClient{.hostname = "10.0.0.5", .readonly = false, .no_subtree_check = true,
                                                       .crossmnt = c.crossmnt, .async = true, .no_root_squash = true}));
    // Squashed: everyone is the NFS user with the drive user's id as group.
    EXPECT_EQ(first.clients[1], (tvdc::NFSExportClient{.hostname = "nas", .readonly = true, .no_subtree_check = true,
                                                       .crossmnt = c.crossmnt, .all_squash = true, .anon_uid = 2001,
                                                       .anon_gid = 1000}));
    // Only the exact "rw" writes; the rule whose drive is gone is left out.
    ASSERT_EQ((*got)[1].clients.size(), 1u);
    EXPECT_TRUE((*got)[1].clients[0].readonly);
  }
  EXPECT_THAT(*BuildExportConfigs({}, "3", ids, root), IsEmpty());
  EXPECT_FALSE(BuildExportConfigs({Rule(a, "x", "{not json")}, "3", ids, root));
}

TEST(Correlation, MatchesReportedIdentitiesToConfiguredClients) {
  std::map<std::string, std::set<std::string>> addresses = {
      {"10.0.0.7", {"10.0.0.7"}},         {"alpha.lan", {"10.0.0.7", "fd00::7"}}, {"beta.lan", {"10.0.0.7"}},
      {"gamma.lan", {"10.0.0.9"}},        {"10.0.0.9", {"10.0.0.9"}},             {"10.0.0.99", {"10.0.0.99"}},
      {"fd00:0:0:0:0:0:0:7", {"fd00::7"}}};
  int resolutions = 0;
  auto resolve = [&](const std::set<std::string>& names) {
    ++resolutions;
    std::map<std::string, std::set<std::string>> out;
    for (const auto& n : names) out[n] = addresses[n];
    return out;
  };
  const std::vector<std::string> configured = {"alpha.lan", "beta.lan", "gamma.lan"};
  struct Case {
    std::string name;
    std::vector<tvdc::NFSRawActiveConnection> raw;
    std::vector<ActiveConnection> want;
    int resolutions;
  };
  const std::vector<Case> cases = {
      {"configured names as reported, nothing looked up",
       {{"alpha.lan", {"4.1"}}, {"gamma.lan", {"3"}}},
       {{"alpha.lan", {"4.1"}}, {"gamma.lan", {"3"}}},
       0},
      {"an address shown under the first configured name in order that has it",
       {{"10.0.0.7", {"4.1", "4.2"}}},
       {{"alpha.lan", {"4.1", "4.2"}}},
       1},
      {"two entries of one client stay two", {{"10.0.0.9", {"3"}}, {"10.0.0.9", {"4.1"}}},
       {{"gamma.lan", {"3"}}, {"gamma.lan", {"4.1"}}}, 1},
      {"no match keeps the identity", {{"10.0.0.99", {"3"}}}, {{"10.0.0.99", {"3"}}}, 1},
      {"an address in another spelling", {{"fd00:0:0:0:0:0:0:7", {"4.1"}}}, {{"alpha.lan", {"4.1"}}}, 1},
  };
  for (const auto& c : cases) {
    resolutions = 0;
    EXPECT_EQ(CorrelateActiveConnections(c.raw, configured, resolve), c.want) << c.name;
    EXPECT_EQ(resolutions, c.resolutions) << c.name;
  }
}

}  // namespace
}  // namespace tavix::service::nfs

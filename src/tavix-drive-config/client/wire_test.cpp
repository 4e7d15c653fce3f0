// Plain records through the protocol messages and back: every field survives, and a
// field left unset stays unset.
#include "tavix-drive-config/client/wire.h"

#include <gtest/gtest.h>

namespace tavix::drive_config::client {
namespace {

// Wire comes first because it has to be named by the caller, while Plain is deduced from the
// argument.
template <typename Wire, typename Plain>
Plain RoundTrip(const Plain& in) {
  Wire wire;
  ToWire(in, &wire);
  // Through the bytes as well, as the service sees them.
  Wire read;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function must
  // return one. After a failed parse the comparison in the caller still runs.
  EXPECT_TRUE(read.ParseFromString(wire.SerializeAsString()));
  return FromWire(read);
}

TEST(WireTest, PropertiesEveryFieldAndUnsetOptionals) {
  // The numbers differ from one another so that crossed fields show: if used and referenced were
  // swapped, 2 and 3 would come back reversed. The set optionals include 0 and false, which a test
  // on value instead of presence would lose.
  const Prop full{.sync = PropSync::kAlways,
                  .recordsize = PropRecordsize::k1m,
                  .compression = PropCompression::kZstdFast1000,
                  .available = 1,
                  .used = 2,
                  .referenced = 3,
                  .logicalused = 4,
                  .quota = 5,
                  .refquota = 0,
                  .reservation = 7,
                  .refreservation = 8,
                  .usedbyrefreservation = 9,
                  .usedbysnapshots = 10,
                  .atime = false,
                  .relatime = true,
                  .dedup = PropDedup::kSha512Verify,
                  .logbias = PropLogbias::kThroughput,
                  .encryption = PropEncryption::kAes256Gcm,
                  .direct = true,
                  .compressratio = 1.5,
                  .checksum = PropChecksum::kEdonr,
                  .readonly = false,
                  .worm = PropWorm::kCompliance};
  // The three cases are everything set, nothing set, and only zero-like values set. In the last,
  // refquota must return as 0 and not as empty, while quota must return as empty and not as 0.
  const std::vector<Prop> cases = {full, Prop{}, Prop{.refquota = 0, .readonly = false}};
  for (const auto& p : cases) EXPECT_EQ(RoundTrip<v1::Prop>(p), p);
}

TEST(WireTest, NestedAndRepeatedRecords) {
  // One client has anon_uid 0 and no anon_gid, the other anon_gid 7 and no anon_uid, so presence
  // is checked per list element, and the order of a and b as well.
  const NFSExportConfig config{.type = NFSExportDriveType::kPersonal,
                               .id = "id",
                               .name = "team",
                               .clients = {NFSExportClient{.hostname = "a", .readonly = true, .anon_uid = 0},
                                           NFSExportClient{.hostname = "b", .anon_gid = 7, .no_root_squash = true}},
                               .root_path = "/p",
                               .fsid = "1"};
  EXPECT_EQ(RoundTrip<v1::NFSExportConfig>(config), config);
  EXPECT_EQ(RoundTrip<v1::NFSExportConfig>(NFSExportConfig{}), NFSExportConfig{});
  // Exit code 0 must come back as set, not as missing.
  const NFSExportfsResult result{.exit_code = 0, .output = "o", .failed_share_ids = {"x", "y"}, .config_write_errors = {"e"}};
  EXPECT_EQ(RoundTrip<v1::NFSExportfsResult>(result), result);
  // Each configuration gets a different status, so a mix-up among the three fails the comparison.
  const SambaADTestResult ad{.winbind_installed = true,
                             .hosts_config = SambaADConfigStatus::kError,
                             .krb5_config = SambaADConfigStatus::kEnabled,
                             .samba_config = SambaADConfigStatus::kDisabled,
                             .winbind_ping = true,
                             .domain = "d",
                             .workgroup = "w"};
  EXPECT_EQ(RoundTrip<v1::SambaADTestResult>(ad), ad);
  const NFSRawActiveConnection conn{.identifier = "c", .protocol_versions = {"4.1", "4.2"}};
  EXPECT_EQ(RoundTrip<v1::NFSRawActiveConnection>(conn), conn);
}

}  // namespace
}  // namespace tavix::drive_config::client

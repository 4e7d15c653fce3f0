/*
 * Checks the version order and the feature flags without a console, by filling FeatureInputs with
 * fixed values and lambdas. Console() is the common starting point; a test changes the one input
 * it is about and compares the resulting flags as whole JSON objects. Logging is discarded except
 * where the number of error lines is what the test measures. The last test calls GetSystemFeatures
 * repeatedly with one OnceVerdict, so the order of its steps matters.
 */
#include "internal/api/systemapi/features.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pellix/logger/logger.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

// Builds the expected flag independently of the code under test. Comparison covers the whole
// object, so Flag(false) also demands that no "unsupportedCode" is present.
json::value Flag(bool supported, std::string_view code = {}) {
  json::object o{{"supported", supported}};
  if (!code.empty()) o["unsupportedCode"] = code;
  return o;
}

// Firmware 4.1.10 is above the tracking minimum 4.1.9, equal to the login minimum and below the
// setup minimum 4.2.0, so one baseline covers all three outcomes. ZFS, the iSCSI check and the
// cloud-storage gate are left unset, hence off.
FeatureInputs Console() {
  return FeatureInputs{
      .firmware_version = "4.1.10",
      .sysid = 7,
      .application_events_http = true,
      .dep = {.file_sharing_ip_tracking = "4.1.9", .local_portal_auto_login = "4.1.10", .storage_setup = "4.2.0"},
      .identity_features = [] { return pellix::Result<FeatureInputs::IdentityFeatures>({true, false}); },
      .firmware_supports = [](std::string_view name) { return pellix::Result<bool>(name == "encryption"); },
  };
}

// The pairs sit where plain text order goes wrong or the parser has to choose: 10 against 9 in a
// number and 10 against 2 in a pre-release, a missing segment, a leading v, build text, and three
// texts that are no version.
TEST(SemverOrder, NumericSegmentsThenPreRelease) {
  struct Case {
    std::string_view a, b;
    // nullopt is an expected result here, distinct from 0 for equal versions.
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{{"4.1.10", "4.1.9", 1},
                                         {"4.1.9", "4.1.10", -1},
                                         {"4.1", "4.1.0", 0},
                                         {"v1.2.3", "1.2.3", 0},
                                         {"1.2.3-beta", "1.2.3", -1},
                                         {"1.2.3-beta.2", "1.2.3-beta.10", -1},
                                         {"1.2.3-alpha", "1.2.3-beta", -1},
                                         {"1.2.3+build5", "1.2.3", 0},
                                         {"", "1.0.0", std::nullopt},
                                         {"1.x", "1.0.0", std::nullopt},
                                         {"1.0.0-", "1.0.0", std::nullopt}}) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Features, FlagsOfAConsole) {
  auto in = Console();
  OnceVerdict once;
  in.ip_tracking = &once;
  const auto f = GetSystemFeatures(in, pellix::logger::Discard());
  EXPECT_EQ(f.at("remoteBackup").at("googleDrive"), Flag(true));
  // No gate is set, so this is off without a code, unlike the iSCSI flag below, which reads
  // outdated when its check is missing.
  EXPECT_EQ(f.at("remoteBackup").at("xqs"), Flag(false));
  EXPECT_EQ(f.at("zulm").at("userConsolidationViaGlobalFunc"), Flag(true));
  // The service answered and said no, which is reported as outdated and not as an internal
  // failure.
  EXPECT_EQ(f.at("zulm").at("userSidePanelRenderedByZulmGo"), Flag(false, "E_TAVIX_OS_OUTDATED"));
  EXPECT_EQ(f.at("storageEncryption").at("firmware"), Flag(true));
  EXPECT_EQ(f.at("fileSharing").at("userNotification"), Flag(true));
  // Equal to the minimum is supported; below it is outdated.
  EXPECT_EQ(f.at("zodAuth").at("localPortalAutoLogin"), Flag(true));
  // 4.1.10 against 4.2.0: the second segment decides, 1 below 2, and the third is not looked at.
  EXPECT_EQ(f.at("storage").at("setup"), Flag(false, "E_TAVIX_OS_OUTDATED"));
  EXPECT_EQ(f.at("drive").at("deduplication"), Flag(false));
  EXPECT_EQ(f.at("iscsi").at("lunAndHostGroupManagement"), Flag(false, "E_TAVIX_OS_OUTDATED"));
  EXPECT_EQ(f.at("m365").at("xqsBackup"), Flag(false));
  EXPECT_EQ(f.at("advancedACL").at("management"), Flag(true));
  // Catches a group added or dropped without this test being changed.
  EXPECT_EQ(f.as_object().size(), 13u);
}

// Most cases break one input and name the flags that must follow; some also name a neighbour that
// must stay on, such as "dropbox" when the hardware record is missing. The last ones switch inputs
// on instead.
TEST(Features, EachFailingCheckTurnsOffOnlyItsFlag) {
  struct Case {
    std::string name;
    std::function<void(FeatureInputs&)> change;
    // Group, flag name and the expected flag object.
    std::vector<std::tuple<std::string, std::string, json::value>> want;
  };
  const std::vector<Case> cases = {
      {"empty firmware section", [](FeatureInputs& in) { in.dep = {}; },
       {{"zodAuth", "localPortalAutoLogin", Flag(false, "E_INTERNAL")},
        {"storage", "setup", Flag(false, "E_INTERNAL")},
        {"fileSharing", "userNotification", Flag(false, "E_INTERNAL")}}},
      {"no hardware record", [](FeatureInputs& in) { in.firmware_version.reset(); },
       {{"storage", "setup", Flag(false, "E_INTERNAL")}, {"remoteBackup", "dropbox", Flag(true)}}},
      {"identity service unreachable",
       [](FeatureInputs& in) {
         // The function is there but returns an error, which is a different path from an empty
         // function; both end in the internal code.
         in.identity_features = [] { return pellix::Result<FeatureInputs::IdentityFeatures>(pellix::Failf("refused")); };
       },
       {{"zulm", "userConsolidationViaGlobalFunc", Flag(false, "E_INTERNAL")},
        {"zulm", "userSidePanelRenderedByZulmGo", Flag(false, "E_INTERNAL")},
        {"zodAuth", "localPortalAutoLogin", Flag(true)}}},
      {"firmware checker fails",
       [](FeatureInputs& in) { in.firmware_supports = [](std::string_view) { return pellix::Result<bool>(pellix::Failf("x")); }; },
       {{"storageEncryption", "firmware", Flag(false, "E_INTERNAL")}}},
      {"no application events over HTTP", [](FeatureInputs& in) { in.application_events_http = false; },
       {{"remoteBackup", "oneDrive", Flag(false, "E_TAVIX_OS_OUTDATED")}, {"remoteBackup", "s3", Flag(true)}}},
      {"ZFS on another model", [](FeatureInputs& in) { in.zfs = true; },
       {{"drive", "worm", Flag(false)}, {"drive", "deduplication", Flag(true)}}},
      {"ZFS on profile D", [](FeatureInputs& in) { in.zfs = true; in.profile_d = true; },
       {{"drive", "worm", Flag(true)}}},
      {"iSCSI and cloud storage there",
       [](FeatureInputs& in) {
         in.iscsi_supported = [] { return true; };
         // One gate feeds two flags in different groups, so both are checked.
         in.cloud_storage_offered = [] { return true; };
       },
       {{"iscsi", "lunAndHostGroupManagement", Flag(true)}, {"m365", "xqsBackup", Flag(true)}, {"remoteBackup", "xqs", Flag(true)}}},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, with no OnceVerdict set, so neither a change nor a verdict reaches
    // the next case.
    auto in = Console();
    c.change(in);
    const auto f = GetSystemFeatures(in, pellix::logger::Discard());
    for (const auto& [group, flag, want] : c.want) EXPECT_EQ(f.at(group).at(flag), want) << c.name << ": " << group << "." << flag;
  }
}

// A dependency the configuration leaves out turns its flag off without an error line; a
// version that is there and does not read is one.
TEST(Features, OnlyAVersionThatDoesNotReadIsAnError) {
  // errors is the number of lines expected at error level.
  struct Case {
    std::string name;
    std::optional<std::string> firmware;
    std::string minimum;
    std::size_t errors;
  };
  const std::vector<Case> cases = {
      {"no dependency configured", "4.1.10", "", 0},
      {"dependency met", "4.1.10", "4.1.9", 0},
      {"malformed dependency", "4.1.10", "4.x", 1},
      {"malformed firmware", "beta", "4.1.9", 1},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<pellix::logger::MemoryWriter>();
    // The error level drops the warning written for an empty minimum, so that case counts zero
    // lines although the check still returns a failure.
    auto got = FirmwareAtLeast(c.firmware, c.minimum, pellix::logger::NewWithWriter(pellix::logger::Level::kError, lines));
    EXPECT_EQ(lines->Lines().size(), c.errors) << c.name;
    // Only the met dependency may give true; has_value is tested first because the other cases
    // hold an error.
    EXPECT_EQ(got.has_value() && *got, c.name == "dependency met") << c.name;
  }
}

// Three calls share one verdict object while the minimum changes under it: a failure, then a kept
// no, then a minimum that would give yes if it were checked again.
TEST(Features, IPTrackingVerdictIsKeptOnceItSucceeded) {
  OnceVerdict once;
  auto in = Console();
  in.ip_tracking = &once;
  in.dep.file_sharing_ip_tracking = "bad";  // a failure is not kept
  EXPECT_EQ(GetSystemFeatures(in, pellix::logger::Discard()).at("fileSharing").at("userNotification"), Flag(false, "E_INTERNAL"));
  // 4.1.10 is below 9.0.0: a valid no, and therefore the verdict that is kept.
  in.dep.file_sharing_ip_tracking = "9.0.0";
  EXPECT_EQ(GetSystemFeatures(in, pellix::logger::Discard()).at("fileSharing").at("userNotification"),
            Flag(false, "E_TAVIX_OS_OUTDATED"));
  in.dep.file_sharing_ip_tracking = "1.0.0";  // too late: the first verdict stays
  EXPECT_EQ(GetSystemFeatures(in, pellix::logger::Discard()).at("fileSharing").at("userNotification"),
            Flag(false, "E_TAVIX_OS_OUTDATED"));
}

}  // namespace
}  // namespace tavix::api::systemapi

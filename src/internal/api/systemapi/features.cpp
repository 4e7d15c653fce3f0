/*
 * Turns the facts gathered in FeatureInputs into a JSON tree of flags and holds the version
 * arithmetic behind several of them. A firmware check runs from FirmwareAtLeast through
 * CompareSemver to ParseVersion, and FromVerdict maps its three outcomes (met, not met, failed) to
 * a flag. Failures travel as Result values and end as a flag with a code, so the object is built
 * whole whichever check fails. The one state that can outlive a call is the OnceVerdict the caller
 * passes in.
 */
#include "internal/api/systemapi/features.h"

#include <charconv>
#include <vector>

#include <boost/json.hpp>

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;

constexpr std::string_view kOutdated = "E_TAVIX_OS_OUTDATED";
constexpr std::string_view kInternal = "E_INTERNAL";

// A parsed version: one to eight numeric segments, and the pre-release identifiers, where an empty
// list means a release.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> pre;
};

// Empty text is not a number, which is how ParseVersion turns down "" and "1..2".
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives at least one piece, and empty pieces are kept: "1..2" yields "1", "" and "2". The pieces
// are views into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// More lenient than strict semantic versioning: a leading v is dropped and one to eight segments
// are accepted. "v1.2.3-beta.2+b5" becomes the numbers 1, 2, 3 and the identifiers "beta", "2".
std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build text goes first, because it may itself hold a dash: in "1.2.3+a-b" nothing is a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (auto part : Split(s, '.')) {
    // Eighteen digits always fit in 64 bits, so from_chars below cannot overflow and its result
    // needs no check.
    if (!AllDigits(part) || part.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    v.numbers.push_back(n);
  }
  if (v.numbers.empty() || v.numbers.size() > 8) return std::nullopt;
  if (!pre.empty()) {
    for (auto id : Split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Orders two pre-release lists. An empty list ranks highest, so "1.2.3" is above "1.2.3-beta";
// otherwise the first differing identifier decides.
int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = AllDigits(a[i]), nb = AllDigits(b[i]);
    if (na && nb) {
      // With two numbers the shorter one is lower, so "2" comes before "10", which text order
      // would reverse. Numbers of equal length then compare correctly as text.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below one with letters.
      return na ? -1 : 1;
    }
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list wins: "beta" is below "beta.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The code is written only for an unsupported flag; an unsupported flag without one carries no
// "unsupportedCode" key at all.
json::object Flag(bool supported, std::string_view code = {}) {
  json::object o{{"supported", supported}};
  if (!supported && !code.empty()) o["unsupportedCode"] = code;
  return o;
}

json::object Always() { return Flag(true); }

json::object FromVerdict(const pellix::Result<bool>& v) {
  if (!v) return Flag(false, kInternal);
  return *v ? Flag(true) : Flag(false, kOutdated);
}

}  // namespace

std::optional<int> CompareSemver(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (!va || !vb) return std::nullopt;
  const std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing segments count as zero, so "4.1" equals "4.1.0".
    const std::uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
    const std::uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePre(va->pre, vb->pre);
}

// The lock is held while check runs, so callers arriving together wait and share one verdict. For
// that reason check must not call Get on the same object.
pellix::Result<bool> OnceVerdict::Get(const std::function<pellix::Result<bool>()>& check) {
  std::lock_guard lock(mu_);
  if (verdict_) return *verdict_;
  // An error returns here, before verdict_ is set. A false verdict is kept just like a true one.
  PX_ASSIGN_OR_RETURN(bool v, check());
  verdict_ = v;
  return v;
}

pellix::Result<bool> FirmwareAtLeast(const std::optional<std::string>& firmware, const std::string& minimum,
                                     const pellix::logger::LoggerPtr& log) {
  if (!firmware) {
    log->Error("missing hardware info");
    return pellix::Failf("missing hardware info");
  }
  // The firmware is examined before the minimum, so an unreadable firmware version is logged as an
  // error even when no minimum is configured.
  if (!ParseVersion(*firmware)) {
    log->Error("failed to new version from fw version {}: Malformed version: {}", *firmware, *firmware);
    return pellix::Failf("malformed firmware version {}", *firmware);
  }
  // A feature whose firmware is not named in the configuration is off by that choice,
  // not by a fault: only a version that is there and does not read is an error.
  if (minimum.empty()) {
    log->Warn("no firmware version is configured for the feature: it stays off");
    return pellix::Failf("no minimum firmware version configured");
  }
  if (!ParseVersion(minimum)) {
    log->Error("failed to get version from feature fw dep {}: Malformed version: {}", minimum, minimum);
    return pellix::Failf("malformed minimum version {}", minimum);
  }
  // Both texts parsed above, so CompareSemver has a value to dereference.
  return *CompareSemver(*firmware, minimum) >= 0;
}

// The functions in the inputs run on the calling thread while the object is built, so the answer
// takes as long as they do.
json::value GetSystemFeatures(const FeatureInputs& in, const pellix::logger::LoggerPtr& log) {
  const json::object cloud_app = in.application_events_http ? Always() : Flag(false, kOutdated);
  // A lambda rather than a value: the gate is asked once for each of the two flags that use it. A
  // refusal carries no code.
  auto cloud_storage = [&] { return Flag(in.cloud_storage_offered && in.cloud_storage_offered()); };

  // Asks the identity service anew for each flag; the member pointer picks which of its two
  // answers counts. An unreachable service gives the internal code, a plain no the outdated one.
  auto identity_flag = [&](bool FeatureInputs::IdentityFeatures::*member) {
    if (!in.identity_features) return Flag(false, kInternal);
    auto got = in.identity_features();
    if (!got) {
      log->Error("failed to get zulmgo supported features: {}", got.error());
      return Flag(false, kInternal);
    }
    return (*got).*member ? Always() : Flag(false, kOutdated);
  };

  // Without a checker, or when it answers no, the flag is off with no code; only a failed check
  // adds one.
  json::object encryption = Flag(false);
  if (in.firmware_supports) {
    auto got = in.firmware_supports("encryption");
    if (!got) {
      log->Error("failed to check firmware feature support: {}", got.error());
      encryption = Flag(false, kInternal);
    } else {
      encryption = Flag(*got);
    }
  }

  // Captures the inputs by reference and is used only within this call. OnceVerdict keeps the
  // resulting bool, not the function.
  auto tracking_check = [&] { return FirmwareAtLeast(in.firmware_version, in.dep.file_sharing_ip_tracking, log); };
  auto tracking = in.ip_tracking ? in.ip_tracking->Get(tracking_check) : tracking_check();
  if (!tracking) log->Error("failed to check filed sharing IP tracking support: {}", tracking.error());

  const json::object zfs = Flag(in.zfs);
  return json::object{
      {"remoteBackup",
       {{"googleDrive", cloud_app},
        {"oneDrive", cloud_app},
        {"dropbox", cloud_app},
        {"s3", Always()},
        {"wasabi", Always()},
        {"b2", Always()},
        {"xqs", cloud_storage()},
        {"xqsRestoreToAlternateDrive", Always()}}},
      {"zulm",
       {{"userConsolidationViaGlobalFunc",
         identity_flag(&FeatureInputs::IdentityFeatures::user_consolidation_via_global_func)},
        {"userSidePanelRenderedByZulmGo",
         identity_flag(&FeatureInputs::IdentityFeatures::drive_ui_component_for_user_consolidation)}}},
      {"storageEncryption", {{"firmware", encryption}}},
      {"fileSharing", {{"userNotification", FromVerdict(tracking)}, {"guestUpload", Always()}}},
      {"zodAuth",
       {{"localPortalAutoLogin", FromVerdict(FirmwareAtLeast(in.firmware_version, in.dep.local_portal_auto_login, log))}}},
      {"storage",
       {{"setup", FromVerdict(FirmwareAtLeast(in.firmware_version, in.dep.storage_setup, log))}, {"pool", Always()}}},
      {"userGroup", {{"driveRoleManagement", Always()}, {"driveOwnerCanRemoveOtherRoles", Always()}}},
      {"drive",
       {{"dataSync", zfs},
        {"recordSize", zfs},
        {"compressionLevel", zfs},
        {"deduplication", zfs},
        {"worm", Flag(in.zfs && in.profile_d)}}},
      {"m365",
       {{"oneDrive", Always()},
        {"exchange", Always()},
        {"deleteTenant", Always()},
        {"xqsBackup", cloud_storage()},
        {"backupCancellation", Always()},
        {"xqsBackupDataDeletion", Always()}}},
      {"iscsi",
       {{"lunAndHostGroupManagement",
         in.iscsi_supported && in.iscsi_supported() ? Always() : Flag(false, kOutdated)}}},
      {"photoBackup", {{"createDate", Always()}, {"organize", Always()}, {"sortByCreateTime", Always()}, {"iosLivePhoto", Always()}}},
      {"thumbnail", {{"uploadHEVC", Always()}}},
      {"advancedACL", {{"management", Always()}}},
  };
}

}  // namespace tavix::api::systemapi

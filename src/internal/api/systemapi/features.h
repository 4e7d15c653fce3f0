// The feature flags of the system information: thirteen groups of flags, each supported
// or not, with a code for why not ("E_TAVIX_OS_OUTDATED": the console lacks it;
// "E_INTERNAL": the check failed and the cause is logged). No failing check fails the
// request; it turns only its own flag off.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::api::systemapi {

// Minimum console firmware versions by capability ("featureFirmwareDep"); empty when
// missing.
struct FeatureFirmwareDep {
  std::string file_sharing_ip_tracking;           // "fileSharingIPTracking"
  std::string local_portal_auto_login;            // "localPortalAutoLogin"
  std::string storage_setup;                      // "storageSetup"
  std::string iscsi_lun_and_host_group_management;  // "iscsiLUNAndHostGroupManagement": read, used by no flag
};

// -1, 0 or 1 by semantic-version order (numeric segments, then pre-release: a release
// is above its pre-releases); nullopt when either text is no version.
[[nodiscard]] std::optional<int> CompareSemver(std::string_view a, std::string_view b);

// The console firmware version checked against a minimum once: the first verdict stays
// for the life of the object; a failed check is tried again next time.
class OnceVerdict {
 public:
  [[nodiscard]] pellix::Result<bool> Get(const std::function<pellix::Result<bool>()>& check);

 private:
  std::mutex mu_;
  std::optional<bool> verdict_;  // guarded by mu_
};

struct FeatureInputs {
  // The console's hardware record; nullopt when it is not known.
  std::optional<std::string> firmware_version;
  std::int64_t sysid = 0;
  bool application_events_http = false;  // the system's cloud feature "applicationEventsHttp"
  bool zfs = false;                      // the storage backend is ZFS
  bool profile_d = false;                // the model is of profile D
  FeatureFirmwareDep dep;
  // The identity service's feature list (two flags); empty: unreachable.
  struct IdentityFeatures {
    bool user_consolidation_via_global_func = false;
    bool drive_ui_component_for_user_consolidation = false;
  };
  std::function<pellix::Result<IdentityFeatures>()> identity_features;
  // The firmware feature checker (IsSupported of a feature name); empty: nothing supported.
  std::function<pellix::Result<bool>(std::string_view)> firmware_supports;
  // The application's iSCSI check; empty: not supported.
  std::function<bool()> iscsi_supported;
  // The cloud-storage gate; empty: cloud storage is not offered.
  std::function<bool()> cloud_storage_offered;
  // The once-kept verdict of file-sharing IP tracking; null: checked every time.
  OnceVerdict* ip_tracking = nullptr;
};

// The "features" object.
[[nodiscard]] boost::json::value GetSystemFeatures(const FeatureInputs& in, const pellix::logger::LoggerPtr& log);

// The firmware version rule: whether the firmware is at least the minimum; an error when
// the record is missing or either version does not parse (logged with its cause).
[[nodiscard]] pellix::Result<bool> FirmwareAtLeast(const std::optional<std::string>& firmware, const std::string& minimum,
                                                   const pellix::logger::LoggerPtr& log);

}  // namespace tavix::api::systemapi

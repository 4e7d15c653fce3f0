/*
 * Works out a console's optional features from its hardware system id: the id leads to a model
 * name, the name to a number, and each feature's model list is searched for that number. Supported
 * does this once, and both Has and Unsupported go through it. While the id is unknown nothing is
 * stored, and the console counts as having no features. The tables are built on first use and
 * handed out by reference.
 */
#include "internal/features/hardware.h"

#include <algorithm>
#include <charconv>

namespace tavix::features {

const std::vector<int>& HardwareFeatureModels(HardwareFeature f) {
  static const std::map<HardwareFeature, std::vector<int>> models{
      {HardwareFeature::kUSBDrive, {4, 7, 8, 10}},
      {HardwareFeature::kSSDCache, {5, 6, 7, 8, 9}},
      {HardwareFeature::kHotSpare, {3, 5, 6}},
      {HardwareFeature::kISCSI, {6}},
      {HardwareFeature::kDiskEnclosure, {6}},
      {HardwareFeature::kRaidTypeChange, {3, 5, 7, 8, 9}},
      {HardwareFeature::kDriveOnlineState, {6}},
      {HardwareFeature::kSharedWormDrive, {6}},
      {HardwareFeature::kBadBlocks, {2, 3, 4, 5, 7, 8, 9, 10}},
  };
  // at() throws std::out_of_range for a feature without a row, so a new enum value needs a row
  // above as well as a higher kHardwareFeatureCount.
  return models.at(f);
}

const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition>& HardwareFeatureSystemLogDefinitions() {
  static const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition> defs{
      {HardwareFeature::kUSBDrive,
       {"activity", "usbActivity",
        {"UsbDriveMounted", "UsbDriveEjected", "UsbDriveRemovedUnsafely", "UsbDriveNotRecognized", "UsbPermissionUpdated",
         "BackupTaskFailedDestinationUSBNotPlugInV1"}}},
      {HardwareFeature::kSSDCache,
       {"storage", "ssdCache",
        {"SSDCacheAssigned", "SSDCacheUpdated", "SSDCacheAssignmentUpdated", "SSDCacheNotFound", "SSDCacheRemoved",
         "StoragePoolAndSsdCacheRemoved"}}},
      {HardwareFeature::kHotSpare,
       {"storage", "hotSpare",
        {"GlobalHotSpareAssigned", "LimitedHotSpareCompatibility", "GlobalHotSpareAtRisk", "GlobalHotSpareFailed",
         "GlobalHotSpareSwipedIn", "GlobalHotSpareRemoved"}}},
      {HardwareFeature::kISCSI,
       {"activity", "iscsi",
        {"LunCreated", "LunMappedToHostGroup", "LunUnmappedFromHostGroup", "LunSizeChanged", "LunRemoved",
         "HostGroupCreated", "HostGroupDeleted", "HostGroupEnabled", "HostGroupDisabled"}}},
      {HardwareFeature::kDiskEnclosure, {"storage", "diskEnclosure", {"DiskEnclosureConnected", "DiskEnclosureDisconnected"}}},
      {HardwareFeature::kRaidTypeChange, {"storage", "", {"StoragePoolUpdatedRaidType"}}},
      {HardwareFeature::kDriveOnlineState, {"storage", "", {"DriveOnlined", "DriveOfflined", "DriveReplaced"}}},
      {HardwareFeature::kSharedWormDrive,
       {"activity", "",
        {"SharedWormDriveCreated", "SharedWormDriveDeleted", "SharedWormDriveDuplicated", "WormSettingsResetAfterRestore"}}},
      {HardwareFeature::kBadBlocks, {"storage", "", {"StoragePoolBadBlocksDetected", "StoragePoolBadBlocksAtRisk"}}},
  };
  return defs;
}

int ModelNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != 'M') return 0;
  int n = 0;
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
  // The number must use up the whole rest of the name: "M3a" stops at the 'a' and gives 0. "M-1"
  // parses as -1 and fails the lower bound, and a number too large for int sets ec.
  if (ec != std::errc() || end != name.data() + name.size() || n < 1) return 0;
  return n;
}

HardwareFeatures::HardwareFeatures(std::function<std::optional<std::int64_t>()> sys_id, utils::ModelIDs models)
    : sys_id_(std::move(sys_id)), models_(std::move(models)) {}

std::optional<std::vector<HardwareFeature>> HardwareFeatures::Supported() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // finished list. The list does not change after that, which is why it can be read without the
  // lock.
  if (computed_.load(std::memory_order_acquire)) return supported_;
  std::lock_guard lock(mu_);
  // Another thread may have filled the list while this one waited for the lock; without this
  // second look the features would be appended twice.
  if (computed_.load(std::memory_order_relaxed)) return supported_;
  // Runs with mu_ held, so the callback must not call back into this object. An empty function
  // counts as an unknown id.
  auto id = sys_id_ ? sys_id_() : std::nullopt;
  if (!id) return std::nullopt;  // nothing kept: a later call asks again
  auto it = models_.find(*id);
  // An id without a model name gives 0, which is in no model list. That empty result is kept,
  // unlike the case of no id at all.
  const int model = it == models_.end() ? 0 : ModelNumber(it->second);
  for (int f = 0; f < kHardwareFeatureCount; ++f) {
    const auto& m = HardwareFeatureModels(static_cast<HardwareFeature>(f));
    if (std::ranges::find(m, model) != m.end()) supported_.push_back(static_cast<HardwareFeature>(f));
  }
  // Must stay after the last push_back, because readers on the lock-free path rely on a complete
  // list.
  computed_.store(true, std::memory_order_release);
  return supported_;
}

bool HardwareFeatures::Has(HardwareFeature f) {
  auto s = Supported();
  return s && std::ranges::find(*s, f) != s->end();
}

std::vector<HardwareFeature> HardwareFeatures::Unsupported() {
  auto s = Supported();
  std::vector<HardwareFeature> out;
  for (int f = 0; f < kHardwareFeatureCount; ++f) {
    if (!s || std::ranges::find(*s, static_cast<HardwareFeature>(f)) == s->end()) out.push_back(static_cast<HardwareFeature>(f));
  }
  return out;
}

}  // namespace tavix::features

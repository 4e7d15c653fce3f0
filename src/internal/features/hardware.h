// Which optional storage and activity features the console's model has, decided once
// from its hardware system id, and the system-log event names that belong to each
// feature (left out of listings and of the alarm manifest on models without it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/host_facts.h"

namespace tavix::features {

enum class HardwareFeature : int {
  kUSBDrive = 0,
  kSSDCache = 1,
  kHotSpare = 2,
  kISCSI = 3,
  kDiskEnclosure = 4,
  kRaidTypeChange = 5,
  kDriveOnlineState = 6,
  kSharedWormDrive = 7,
  kBadBlocks = 8,
};
inline constexpr int kHardwareFeatureCount = 9;

// The console models (1 to 10) that have the feature.
[[nodiscard]] const std::vector<int>& HardwareFeatureModels(HardwareFeature f);

struct HardwareRelatedSystemLogDefinition {
  std::string category;  // "activity" or "storage"
  std::string type;      // the catalogue's event type key; "" when the feature has none
  std::vector<std::string> general_event_names;
};
[[nodiscard]] const std::map<HardwareFeature, HardwareRelatedSystemLogDefinition>& HardwareFeatureSystemLogDefinitions();

// The features of one console, read from its hardware system id once the id is known.
class HardwareFeatures {
 public:
  // `sys_id` gives the console's hardware system id, or nullopt while the console has
  // not described its hardware; `models` names the model ("M1" ...) of each system id.
  HardwareFeatures(std::function<std::optional<std::int64_t>()> sys_id, utils::ModelIDs models);

  // False also while the features cannot be computed yet.
  [[nodiscard]] bool Has(HardwareFeature f);
  // Every feature the console lacks; all of them while they cannot be computed yet.
  [[nodiscard]] std::vector<HardwareFeature> Unsupported();

 private:
  std::optional<std::vector<HardwareFeature>> Supported();

  std::function<std::optional<std::int64_t>()> sys_id_;
  utils::ModelIDs models_;
  std::atomic<bool> computed_{false};
  std::mutex mu_;
  std::vector<HardwareFeature> supported_;  // written once under mu_, before computed_
};

// The model number of a model name "M<n>"; 0 for anything else.
[[nodiscard]] int ModelNumber(std::string_view name);

}  // namespace tavix::features

// The daemon's alarm manifest as the console's alarm manager gets it: the shipped file
// less the triggers of hardware features this console lacks. Only the list
// "trigger_categories" is touched; the rest of the file passes as it was read.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/features/hardware.h"
#include "pellix/error.h"

namespace tavix::alarm {

// Manifest category ("activity", "storage") -> the trigger ids to remove from it.
using ManifestFilters = std::map<std::string, std::vector<std::string>>;

// The trigger ids of catalogue general event names, in order; names without a legacy
// type or whose type has no trigger are skipped.
[[nodiscard]] std::vector<std::string> GeneralEventNamesToTriggerIDs(const std::vector<std::string>& names);

// The filters for the features the console lacks.
[[nodiscard]] ManifestFilters BuildManifestFilters(const std::vector<features::HardwareFeature>& unsupported);

// Every trigger id the filters of these features remove, whatever its category.
[[nodiscard]] std::set<std::string> FilteredTriggerIDs(const std::vector<features::HardwareFeature>& unsupported);

// The manifest without the filtered triggers. Without filters the bytes are returned as
// they are, undecoded; a manifest without a list "trigger_categories" passes unchanged.
[[nodiscard]] pellix::Result<std::string> FilterManifest(std::string manifest, const ManifestFilters& filters);

}  // namespace tavix::alarm

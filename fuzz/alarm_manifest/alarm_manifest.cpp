// The alarm manifest filter over any file content: without filters the bytes pass as
// they are; with them a manifest that reads comes out as JSON without the filtered
// triggers in the filtered categories.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "internal/alarm/manifest.h"

namespace json = boost::json;
namespace alarms = tavix::alarm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto same = alarms::FilterManifest(text, {});
  if (!same || *same != text) __builtin_trap();
  const alarms::ManifestFilters filters = alarms::BuildManifestFilters(
      {tavix::features::HardwareFeature::kISCSI, tavix::features::HardwareFeature::kSharedWormDrive});
  auto got = alarms::FilterManifest(text, filters);
  if (!got) return 0;
  boost::system::error_code ec;
  json::value doc = json::parse(*got, ec);
  if (ec) __builtin_trap();
  const auto* cats = doc.is_object() ? doc.as_object().if_contains("trigger_categories") : nullptr;
  if (cats == nullptr || !cats->is_array()) return 0;
  for (const auto& c : cats->as_array()) {
    if (!c.is_object() || !c.as_object().contains("id") || !c.at("id").is_string() || c.at("id").as_string() != "activity") continue;
    const auto* triggers = c.as_object().if_contains("triggers");
    if (triggers == nullptr || !triggers->is_array()) continue;
    for (const auto& t : triggers->as_array()) {
      if (!t.is_object() || !t.as_object().contains("id") || !t.at("id").is_string()) continue;
      for (const auto& id : filters.at("activity")) {
        if (t.at("id").as_string() == id) __builtin_trap();
      }
    }
  }
  return 0;
}

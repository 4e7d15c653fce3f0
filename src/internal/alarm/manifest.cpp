/*
 * Strips from the alarm manifest the triggers of hardware features a console lacks. Features lead
 * to general event names, those to legacy types and these to trigger ids, grouped by category.
 * FilterManifest then drops a trigger when both its category and its id match, and hands back the
 * original text when there is nothing to filter.
 */
#include "internal/alarm/manifest.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "internal/alarm/tables.h"
#include "internal/model/sys_event.h"

namespace tavix::alarm {

namespace json = boost::json;

namespace {

// Numbers too large for a double read as infinities, which the encoder would write as
// "Infinity": not JSON. The parser's depth limit bounds the recursion.
bool HasNonFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return !std::isfinite(v.get_double());
    case json::kind::array:
      return std::ranges::any_of(v.get_array(), HasNonFinite);
    case json::kind::object:
      return std::ranges::any_of(v.get_object(), [](const auto& kv) { return HasNonFinite(kv.value()); });
    default:
      return false;
  }
}

}  // namespace

// Duplicates are kept: two names that lead to one trigger yield its id twice.
std::vector<std::string> GeneralEventNamesToTriggerIDs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = GeneralEventTypes().find(name);
    if (it == GeneralEventTypes().end() || it->second.empty()) continue;
    std::string trigger = model::ToAlarmEventID(it->second);
    if (trigger.empty()) continue;
    out.push_back(std::move(trigger));
  }
  return out;
}

// Features of the same category add to one list. Repeated ids do no harm, since the list is only
// searched for membership.
ManifestFilters BuildManifestFilters(const std::vector<features::HardwareFeature>& unsupported) {
  ManifestFilters filters;
  const auto& defs = features::HardwareFeatureSystemLogDefinitions();
  for (auto f : unsupported) {
    auto def = defs.find(f);
    if (def == defs.end()) continue;
    auto ids = GeneralEventNamesToTriggerIDs(def->second.general_event_names);
    // Skipped before the map is touched, so a feature without triggers creates no empty category
    // and FilterManifest can still return early.
    if (ids.empty()) continue;
    std::string category = def->second.category;
    // Category ids are matched exactly, so "Storage" must become "storage" here. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::ranges::transform(category, category.begin(), [](unsigned char c) { return std::tolower(c); });
    auto& entry = filters[category];
    entry.insert(entry.end(), ids.begin(), ids.end());
  }
  return filters;
}

std::set<std::string> FilteredTriggerIDs(const std::vector<features::HardwareFeature>& unsupported) {
  std::set<std::string> out;
  for (const auto& [category, ids] : BuildManifestFilters(unsupported)) out.insert(ids.begin(), ids.end());
  return out;
}

pellix::Result<std::string> FilterManifest(std::string manifest, const ManifestFilters& filters) {
  // Comes before parsing, so without filters even malformed text is returned rather than reported.
  if (filters.empty()) return manifest;
  boost::system::error_code ec;
  json::value doc = json::parse(manifest, ec);
  if (ec) return pellix::Failf("failed to unmarshal manifest: {}", ec.message());
  if (!doc.is_object()) return pellix::Failf("failed to unmarshal manifest: not an object");
  auto& root = doc.as_object();
  auto* categories = root.if_contains("trigger_categories");
  if (categories == nullptr || !categories->is_array()) return manifest;
  json::array filtered;
  filtered.reserve(categories->as_array().size());
  for (const auto& element : categories->as_array()) {
    const auto* category = element.if_object();
    const auto* id = category ? category->if_contains("id") : nullptr;
    const auto* triggers = category ? category->if_contains("triggers") : nullptr;
    auto entry = id && id->is_string() ? filters.find(std::string(id->as_string())) : filters.end();
    // A category that has no filter or no trigger list is copied whole.
    if (entry == filters.end() || triggers == nullptr || !triggers->is_array()) {
      filtered.push_back(element);
      continue;
    }
    json::array kept;
    for (const auto& t : triggers->as_array()) {
      const auto* tid = t.is_object() ? t.as_object().if_contains("id") : nullptr;
      // A trigger without a text id can't be matched and is therefore kept.
      if (tid && tid->is_string() &&
          std::ranges::find(entry->second, std::string_view(tid->as_string())) != entry->second.end()) {
        continue;
      }
      kept.push_back(t);
    }
    // The copy keeps the category's other members. If every trigger is removed, the category stays
    // with an empty list.
    json::object copy = *category;
    copy["triggers"] = std::move(kept);
    filtered.emplace_back(std::move(copy));
  }
  // Replaced only after the loop, which reads the old array in place.
  root["trigger_categories"] = std::move(filtered);
  // Checks the whole document, since serialising rewrites the untouched parts too.
  if (HasNonFinite(doc)) return pellix::Failf("failed to marshal filtered manifest: unsupported value: a number out of range");
  return json::serialize(doc);
}

}  // namespace tavix::alarm

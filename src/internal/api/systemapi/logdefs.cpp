/*
 * Assembles the log vocabulary as one JSON object from the sysevent definitions. LogDefinitions
 * writes the parts common to every scope, then hands the object to AllScope or ScopedDefinitions
 * for the rest, and finally prunes the entries of unsupported hardware. Both branches have to
 * leave "categoryTypes" as an object of arrays and "generalEventNames" as an array, because the
 * pruning step reads them in that form.
 */
#include "internal/api/systemapi/logdefs.h"

#include <algorithm>
#include <array>
#include <set>

namespace tavix::api::systemapi {

namespace {

namespace json = boost::json;
namespace pb = sysevent::pb;

// Fixes which categories the full answer lists and in what order, since a JSON object here keeps
// its insertion order.
constexpr std::array kCategories{pb::CATEGORY_ACTIVITY, pb::CATEGORY_STORAGE, pb::CATEGORY_SETTINGS};

// The "panels" key is left out when an event has none, so a reader must not expect an empty array.
json::object EventJson(const sysevent::EventDefinitionWithName& def) {
  json::object e{{"title", def.GetTitle()}, {"description", def.GetDescription()}};
  json::array panels;
  for (const auto& p : def.GetPanels()) {
    panels.push_back(json::object{{"name", sysevent::GetDefinition(p.label()).name()}, {"description", p.description()}});
  }
  if (!panels.empty()) e["panels"] = std::move(panels);
  return e;
}

// Keyed by type name, so a type given twice appears once.
json::object TypeKeys(std::span<const pb::Type> types) {
  json::object out;
  for (pb::Type t : types) {
    const auto d = sysevent::GetDefinition(t);
    out[d.Name] = d.Description;
  }
  return out;
}

// The keys of a category's types, keeping only those `keep` accepts.
template <typename Keep>
json::array CategoryTypeKeys(pb::Category c, Keep keep) {
  json::array out;
  for (const auto& t : sysevent::GetCategoryTypes(c)) {
    if (keep(t.Name)) out.emplace_back(t.Name);
  }
  return out;
}

// Applies no filter: every event and general name is listed, and each category keeps all its
// types.
void AllScope(json::object& answer) {
  answer["types"] = TypeKeys(ListedTypes());
  json::object category_types;
  for (pb::Category c : kCategories) {
    category_types[sysevent::GetDefinition(c).Name] = CategoryTypeKeys(c, [](const std::string&) { return true; });
  }
  answer["categoryTypes"] = std::move(category_types);
  json::object events;
  for (const auto& def : sysevent::GetAllEventDefinitions()) events[def.EventName()] = EventJson(def);
  answer["events"] = std::move(events);
  json::array general;
  for (const auto& g : sysevent::GetAllGeneralEventNames()) {
    general.push_back(json::object{{"name", g.Name}, {"title", g.Title}});
  }
  answer["generalEventNames"] = std::move(general);
}

// Narrows from names to events to categories: the scope's general names select message names,
// those select events, and the events' categories are the ones listed. Types come separately, from
// ScopeTypes.
void ScopedDefinitions(json::object& answer, LogScope scope) {
  const auto names = ScopeGeneralEventNames(scope);
  // Holds views, so names stays in a local variable for as long as the set is used.
  const std::set<std::string_view> wanted(names.begin(), names.end());
  json::array general;
  std::set<std::string> messages;
  for (const auto& g : sysevent::GetAllGeneralEventNames()) {
    if (!wanted.contains(g.Name)) continue;
    general.push_back(json::object{{"name", g.Name}, {"title", g.Title}});
    // Several general names may share a message; the set merges them.
    messages.insert(g.MessageNames.begin(), g.MessageNames.end());
  }
  json::object events;
  // Ordered by enum value and free of duplicates, which gives add_category below a stable order.
  std::set<int> categories;
  for (const auto& def : sysevent::GetAllEventDefinitions()) {
    if (!messages.contains(def.EventName())) continue;
    events[def.EventName()] = EventJson(def);
    categories.insert(def.GetCategory());
  }
  const auto types = ScopeTypes(scope);
  json::object cats;
  json::object category_types;
  // The categories in their fixed order; one outside the three reads "unknown".
  auto add_category = [&](pb::Category c) {
    const auto d = sysevent::GetDefinition(c);
    cats[d.Name] = d.Description;
    // A category may own types outside the scope; only those that the scope lists are kept.
    category_types[d.Name] = CategoryTypeKeys(c, [&](const std::string& key) {
      return std::any_of(types.begin(), types.end(), [&](pb::Type t) { return sysevent::GetDefinition(t).Name == key; });
    });
  };
  for (int c : categories) add_category(static_cast<pb::Category>(c));
  answer["categories"] = std::move(cats);
  answer["types"] = TypeKeys(types);
  answer["categoryTypes"] = std::move(category_types);
  answer["events"] = std::move(events);
  answer["generalEventNames"] = std::move(general);
}

}  // namespace

// The result depends only on the two arguments and the definition tables; an empty unsupported
// list leaves everything in.
json::object LogDefinitions(LogScope scope, std::span<const features::HardwareFeature> unsupported) {
  json::object answer;
  json::object categories;
  for (pb::Category c : kCategories) {
    const auto d = sysevent::GetDefinition(c);
    categories[d.Name] = d.Description;
  }
  // Stands for the full scope; ScopedDefinitions replaces it with the narrower set.
  answer["categories"] = std::move(categories);
  json::object labels;
  for (const auto& [n, label] : sysevent::GetAllLabelDefinition()) labels[label.name()] = label.description();
  answer["panelLabels"] = std::move(labels);
  if (scope == LogScope::kAll) {
    AllScope(answer);
  } else {
    ScopedDefinitions(answer, scope);
  }

  // Hardware the console lacks: its types leave the category lists and its general
  // names the name list; the types and the events themselves stay.
  const auto& hardware = features::HardwareFeatureSystemLogDefinitions();
  // These references point into answer, so no key may be added to it while the loop below runs: an
  // insertion could move the values.
  auto& category_types = answer["categoryTypes"].as_object();
  auto& general = answer["generalEventNames"].as_array();
  for (features::HardwareFeature f : unsupported) {
    auto it = hardware.find(f);
    if (it == hardware.end()) continue;
    const auto& def = it->second;
    if (!def.type.empty()) {
      // A narrowed scope may not contain this category, in which case there is nothing to remove.
      if (auto* list = category_types.if_contains(def.category)) {
        auto& keys = list->as_array();
        keys.erase(std::remove(keys.begin(), keys.end(), json::value(def.type)), keys.end());
      }
    }
    // Runs even when the definition names no type, since a hardware feature can have general names
    // alone.
    general.erase(std::remove_if(general.begin(), general.end(),
                                 [&](const json::value& g) {
                                   const auto& name = g.as_object().at("name").as_string();
                                   return std::find(def.general_event_names.begin(), def.general_event_names.end(),
                                                    std::string_view(name)) != def.general_event_names.end();
                                 }),
                  general.end());
  }
  return answer;
}

}  // namespace tavix::api::systemapi

// What the catalogue file tests share: the events of one schema file, the placeholders
// of a template, descriptions rendered, and the trigger ids of the shipped alarm manifest.
#pragma once

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent::testing {

// The events defined in the schema file (its registered name, "storage_drive.proto").
inline std::vector<const EventDefinitionWithName*> EventsOfFile(const std::string& file) {
  return GetEventDefinitionsOfFile(file);
}

// The names in braces of a title, description or panel template.
inline std::set<std::string> Placeholders(const std::string& text) { return TemplateFields(text); }

// One description rendered from an event's Data as the console shows it.
struct RenderCase {
  std::string event;
  boost::json::object data;
  std::string want;
};
inline void ExpectDescriptionsRender(const std::vector<RenderCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto* e = GetEventDefinition(c.event);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(RenderDescription(e->GetDescription(), c.data), c.want);
  }
}

// The severity and title of one event.
struct TitleCase {
  std::string event;
  ::tavix::drive::sysevent::Severity severity;
  std::string title;
};
inline void ExpectSeveritiesAndTitles(const std::vector<TitleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto* e = GetEventDefinition(c.event);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetSeverity(), c.severity);
    EXPECT_EQ(e->GetTitle(), c.title);
  }
}

#ifdef TAVIX_SOURCE_DIR
// Every trigger id of configs/alarm-manifest.json, whatever its category (for test
// programs that know the source folder).
inline std::set<std::string> ManifestTriggers() {
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/configs/alarm-manifest.json");
  std::stringstream text;
  text << in.rdbuf();
  std::set<std::string> out;
  const auto doc = boost::json::parse(text.str());
  for (const auto& cat : doc.at("trigger_categories").as_array()) {
    for (const auto& t : cat.at("triggers").as_array()) out.insert(std::string(t.at("id").as_string()));
  }
  return out;
}
#endif

}  // namespace tavix::sysevent::testing

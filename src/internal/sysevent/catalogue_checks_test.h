// What the catalogue file tests share: the events of one schema file and the placeholders
// of a template.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent::testing {

// The events defined in the schema file (its registered name, "storage_drive.proto").
inline std::vector<const EventDefinitionWithName*> EventsOfFile(const std::string& file) {
  return GetEventDefinitionsOfFile(file);
}

// The names in braces of a title, description or panel template.
inline std::set<std::string> Placeholders(const std::string& text) { return TemplateFields(text); }

}  // namespace tavix::sysevent::testing

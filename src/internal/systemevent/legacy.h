// The legacy event vocabulary: the fixed table from each legacy event type name
// ("webAccessSucceeded") to a catalogue-style definition (general name, category, type,
// severity, title), the filters the system API uses to list legacy log rows beside
// catalogue events, and the small text functions producers write event texts with.
// The table is built once and only read afterwards, so every function here is safe to
// call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/logger/logger.h"
#include "sysevent.pb.h"

namespace tavix::systemevent {

namespace pb = ::tavix::drive::sysevent;

// The definition of a legacy type name. A name the table does not know is logged
// ("No mapping found for legacy event name: <name>", a warning on `log`) and answered
// with a fresh definition of severity low titled from the name by SplitCamelCase.
[[nodiscard]] pb::EventDefinition GetEventDefinitionForLegacyEvent(std::string_view name,
                                                                   const pellix::logger::Logger& log);

// The legacy type names whose entry has one of the given types (type keys such as
// "sharedLinks"; unknown keys mean the unspecified type), severities ("low", "medium",
// "high", "very_high"; other texts mean unspecified) or general names (exact; entries
// without a general name never match). No fixed order, each name at most once.
[[nodiscard]] std::vector<std::string> GetLegacyEventNameFromTypes(std::span<const std::string> types);
[[nodiscard]] std::vector<std::string> GetLegacyEventNameFromSeverities(std::span<const std::string> severities);
[[nodiscard]] std::vector<std::string> GetLegacyEventNameFromGeneralEventNames(std::span<const std::string> names);

// Every legacy type name of the table (no fixed order).
[[nodiscard]] std::vector<std::string> LegacyEventNames();

// A title from a lower camel case name: first letter upper-cased and a blank before
// every upper-case letter ("storagePoolRAIDTypeUpdated" → "Storage Pool R A I D Type
// Updated"); digits stay attached.
[[nodiscard]] std::string SplitCamelCase(std::string_view name);

// "red", "red and blue", "red, green and blue".
[[nodiscard]] std::string FormatStringList(std::span<const std::string> texts);

// "Alice's Drive"; "Personal Drive" for an empty name.
[[nodiscard]] std::string FormatPersonalDriveName(std::string_view owner);

// A time in the process's local zone: "2024-05-01 13:45:07 +0200 CEST", with a fraction
// of a second (no trailing zeros) only when there is one.
[[nodiscard]] std::string FormatSnapshotTime(model::Time t);
// The same time as ZFS snapshot names write it: "2024-05-01_13-45".
[[nodiscard]] std::string FormatSnapshotTimeZFS(model::Time t);

}  // namespace tavix::systemevent

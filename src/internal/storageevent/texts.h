// The texts only storage events write: RAID levels, self-test types and enclosures.
// Disks, pools, sizes and cache modes are named by the event log's own texts
// (internal/systemevent/texts.h). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::storageevent {

// "RAID 0" ... "RAID 10" for "raid0" ... "raid10"; "" for any other level.
[[nodiscard]] std::string RaidText(std::string_view level);
// "Quick" / "Extended" for "quick" / "extended"; "" for any other type.
[[nodiscard]] std::string SmartTestTypeText(std::string_view type);
// "Enclosure <index>".
[[nodiscard]] std::string EnclosureText(std::uint32_t index);

}  // namespace tavix::storageevent

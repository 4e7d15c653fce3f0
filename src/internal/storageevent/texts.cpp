#include "internal/storageevent/texts.h"

#include <fmt/format.h>

namespace tavix::storageevent {

std::string RaidText(std::string_view level) {
  for (std::string_view n : {"0", "1", "4", "5", "6", "10"}) {
    if (level.size() == 4 + n.size() && level.starts_with("raid") && level.substr(4) == n) return fmt::format("RAID {}", n);
  }
  return "";
}

std::string SmartTestTypeText(std::string_view type) {
  if (type == "quick") return "Quick";
  if (type == "extended") return "Extended";
  return "";
}

std::string EnclosureText(std::uint32_t index) { return fmt::format("Enclosure {}", index); }

}  // namespace tavix::storageevent

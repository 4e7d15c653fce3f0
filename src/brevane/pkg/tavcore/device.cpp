#include "brevane/pkg/tavcore/device.h"

#include <fmt/format.h>

namespace brevane::tavcore {

boost::json::object Device::ToJSON() const {
  boost::json::object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto number = [&](std::string_view key, std::int64_t v) {
    if (v != 0) o[key] = v;
  };
  text("uniqueId", UniqueID);
  text("mac", Mac);
  text("ip", IP);
  text("name", Name);
  text("status", Status);
  text("firmwareStatus", FirmwareStatus);
  if (UpdateAvailable) {
    o["updateAvailable"] = {{"version", UpdateAvailable->Version}, {"releaseNotesURL", UpdateAvailable->ReleaseNotesURL}};
  }
  text("firmware", Firmware);
  number("startupTime", StartupTime);
  number("adoptionTime", AdoptionTime);
  text("guid", GUID);
  text("shortname", Shortname);
  if (Metadata) {
    o["metadata"] = {{"wifiExperience", Metadata->WifiExperience}, {"has2_4GHz", Metadata->Has24GHz}, {"has5GHz", Metadata->Has5GHz}};
  }
  if (Features) o["features"] = {{"homeKit", Features->HomeKit}};
  return o;
}

std::string Device::String() const {
  std::string out;
  auto text = [&](std::string_view label, const std::string& v) {
    if (!v.empty()) out += fmt::format("{}[{}] ", label, v);
  };
  auto number = [&](std::string_view label, std::int64_t v) {
    if (v != 0) out += fmt::format("{}[{}] ", label, v);
  };
  text("uniqueId", UniqueID);
  text("mac", Mac);
  text("ip", IP);
  text("name", Name);
  text("status", Status);
  text("firmwareStatus", FirmwareStatus);
  if (UpdateAvailable) {
    out += fmt::format("updateAvailable &{{Version:{} ReleaseNotesURL:{}}} ", UpdateAvailable->Version,
                       UpdateAvailable->ReleaseNotesURL);
  }
  text("firmware", Firmware);
  number("startUptime", StartupTime);
  number("adoptionTime", AdoptionTime);
  text("guid", GUID);
  text("shortname", Shortname);
  if (Metadata) {
    out += fmt::format("metadata &{{WifiExperience:{} Has24GHz:{} Has5GHz:{}}} ", Metadata->WifiExperience,
                       Metadata->Has24GHz, Metadata->Has5GHz);
  }
  if (Features) out += fmt::format("features &{{HomeKit:{}}} ", Features->HomeKit);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace brevane::tavcore

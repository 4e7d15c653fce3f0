#include "brevane/pkg/tavcore/device.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace brevane::tavcore {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Updates& u) {
  jsonwire::Writer(v).Always("version", u.Version).Always("releaseNotesURL", u.ReleaseNotesURL);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Metadata& m) {
  jsonwire::Writer(v).Always("wifiExperience", m.WifiExperience).Always("has2_4GHz", m.Has24GHz).Always("has5GHz", m.Has5GHz);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Features& f) {
  jsonwire::Writer(v).Always("homeKit", f.HomeKit);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Device& d) {
  jsonwire::Writer(v)
      .OmitEmpty("uniqueId", d.UniqueID)
      .OmitEmpty("mac", d.Mac)
      .OmitEmpty("ip", d.IP)
      .OmitEmpty("name", d.Name)
      .OmitEmpty("status", d.Status)
      .OmitEmpty("firmwareStatus", d.FirmwareStatus)
      .OmitEmpty("updateAvailable", d.UpdateAvailable)
      .OmitEmpty("firmware", d.Firmware)
      .OmitEmpty("startupTime", d.StartupTime)
      .OmitEmpty("adoptionTime", d.AdoptionTime)
      .OmitEmpty("guid", d.GUID)
      .OmitEmpty("shortname", d.Shortname)
      .OmitEmpty("metadata", d.Metadata)
      .OmitEmpty("features", d.Features);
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

#include "brevane/pkg/hardware/hardware.h"

#include <boost/json/object.hpp>

#include "brevane/pkg/jsonread/jsonread.h"

namespace brevane::hardware {

std::optional<Hardware> Decode(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  jsonread::Fields f(v.as_object());
  Hardware h;
  if (!f.Int("sysid", h.SysID) || !f.Text("uuid", h.UUID) || !f.Text("name", h.Name) || !f.Text("shortname", h.ShortName) ||
      !f.Text("firmwareVersion", h.FWVersion) || !f.Bool("isTavsys", h.IsTavsys) ||
      !f.Text("debianCodename", h.DebianCodename)) {
    return std::nullopt;
  }
  return h;
}

}  // namespace brevane::hardware

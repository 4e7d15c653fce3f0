#include "brevane/pkg/hardware/hardware.h"

#include <boost/json/object.hpp>

namespace brevane::hardware {

std::optional<Hardware> Decode(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  Hardware h;
  auto text = [&](std::string_view key, std::string& out) {
    const auto* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get_string();
    return true;
  };
  const auto* sysid = o.if_contains("sysid");
  if (sysid != nullptr && !sysid->is_null()) {
    if (!sysid->is_int64()) return std::nullopt;
    h.SysID = sysid->get_int64();
  }
  const auto* tavsys = o.if_contains("isTavsys");
  if (tavsys != nullptr && !tavsys->is_null()) {
    if (!tavsys->is_bool()) return std::nullopt;
    h.IsTavsys = tavsys->get_bool();
  }
  if (!text("uuid", h.UUID) || !text("name", h.Name) || !text("shortname", h.ShortName) ||
      !text("firmwareVersion", h.FWVersion) || !text("debianCodename", h.DebianCodename)) {
    return std::nullopt;
  }
  return h;
}

}  // namespace brevane::hardware

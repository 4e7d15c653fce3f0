#include "brevane/pkg/storage/storage.h"

#include <boost/json/object.hpp>

#include "brevane/pkg/jsonread/jsonread.h"

namespace brevane::storage {
namespace {

namespace json = boost::json;
using jsonread::Fields;

bool ReadDisk(const json::value& v, Disk& d) {
  if (!v.is_object()) return false;
  Fields f(v.as_object());
  return f.Text("healthy", d.Healthy) && f.Text("model", d.Model) && f.Int("poweronhrs", d.PowerOnHours) &&
         f.Int("rpm", d.RPM) && f.Text("sata", d.SATA) && f.Text("serial", d.Serial) && f.Int("size", d.Size) &&
         f.Int("slot", d.Slot) && f.Text("state", d.State) && f.Int("temperature", d.Temperature) &&
         f.Text("type", d.Type) && f.Text("node", d.Node) && f.Texts("reason", d.Reason);
}

bool ReadReason(const json::value& v, SpaceFailedReason& r) {
  if (!v.is_object()) return false;
  Fields f(v.as_object());
  return f.Text("type", r.Type) && f.Text("level", r.Level) && f.Int("slot", r.Slot);
}

bool ReadSpace(const json::value& v, Space& s) {
  if (!v.is_object()) return false;
  const auto& o = v.as_object();
  Fields f(o);
  if (!f.Text("device", s.Device) || !f.Text("health", s.Health) || !f.Text("action", s.Action) ||
      !f.Text("space_type", s.SpaceType) || !f.Int("total_bytes", s.TotalBytes) || !f.Int("used_bytes", s.UsedBytes) ||
      !f.Int("estimate", s.Estimate) || !f.Int("progress", s.Progress) || !f.List("reasons", s.Reasons, ReadReason)) {
    return false;
  }
  if (const auto* raid = o.if_contains("raid"); raid != nullptr && !raid->is_null()) {
    if (!raid->is_object()) return false;
    Fields r(raid->as_object());
    Raid out;
    if (!r.Int("expected", out.Expected) || !r.Int("had_most", out.HadMost) || !r.Texts("members", out.Members)) return false;
    s.Raid = std::move(out);
  }
  return true;
}

}  // namespace

json::object Render(const Storage& s) {
  auto texts = [](const std::vector<std::string>& list) { return json::array(list.begin(), list.end()); };
  json::array disks;
  for (const auto& d : s.Disks) {
    disks.push_back(json::object{{"healthy", d.Healthy},       {"model", d.Model},   {"poweronhrs", d.PowerOnHours},
                                 {"rpm", d.RPM},               {"sata", d.SATA},     {"serial", d.Serial},
                                 {"size", d.Size},             {"slot", d.Slot},     {"state", d.State},
                                 {"temperature", d.Temperature}, {"type", d.Type}, {"node", d.Node},
                                 {"reason", texts(d.Reason)}});
  }
  json::array spaces;
  for (const auto& sp : s.Spaces) {
    json::array reasons;
    for (const auto& r : sp.Reasons) reasons.push_back(json::object{{"type", r.Type}, {"level", r.Level}, {"slot", r.Slot}});
    json::value raid;
    if (sp.Raid) {
      raid = json::object{{"expected", sp.Raid->Expected}, {"had_most", sp.Raid->HadMost}, {"members", texts(sp.Raid->Members)}};
    }
    spaces.push_back(json::object{{"device", sp.Device},         {"health", sp.Health},         {"action", sp.Action},
                                  {"space_type", sp.SpaceType},  {"total_bytes", sp.TotalBytes}, {"used_bytes", sp.UsedBytes},
                                  {"estimate", sp.Estimate},     {"progress", sp.Progress},     {"raid", std::move(raid)},
                                  {"reasons", std::move(reasons)}});
  }
  return json::object{{"disks", std::move(disks)}, {"spaces", std::move(spaces)}};
}

std::optional<Storage> Decode(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Fields f(v.as_object());
  Storage out;
  if (!f.List("disks", out.Disks, ReadDisk) || !f.List("space", out.Spaces, ReadSpace)) return std::nullopt;
  return out;
}

}  // namespace brevane::storage

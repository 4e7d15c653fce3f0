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

std::optional<Storage> Decode(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  Fields f(v.as_object());
  Storage out;
  if (!f.List("disks", out.Disks, ReadDisk) || !f.List("space", out.Spaces, ReadSpace)) return std::nullopt;
  return out;
}

}  // namespace brevane::storage

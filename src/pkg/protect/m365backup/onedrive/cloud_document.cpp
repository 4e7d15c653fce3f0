#include "pkg/protect/m365backup/onedrive/cloud_document.h"

#include <cmath>

#include <boost/json.hpp>

namespace tavix::protect::m365backup::onedrive {

namespace json = boost::json;

namespace {

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// A number beyond the range of a double parses as an infinity, which the JSON writer
// prints as "Infinity": text that no reader takes back.
bool HasNonFiniteNumber(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HasNonFiniteNumber(e)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& e : v.get_object()) {
        if (HasNonFiniteNumber(e.value())) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

pellix::Result<CloudItemDocument> ParseCloudItemDocument(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("not a JSON object");
  const json::object& doc = v.as_object();
  CloudItemDocument out;
  out.item_type = Str(doc, "item_type");
  if (auto d = doc.find("deleted"); d != doc.end() && d->value().is_bool()) out.deleted = d->value().as_bool();
  if (auto n = doc.find("version"); n != doc.end()) {
    if (n->value().is_uint64()) out.version = n->value().as_uint64();
    if (n->value().is_int64() && n->value().as_int64() >= 0) out.version = static_cast<std::uint64_t>(n->value().as_int64());
  }
  auto d = doc.find("drive_item");
  if (d == doc.end() || d->value().is_null()) return out;
  if (!d->value().is_object()) return pellix::Failf("parse drive item: not a JSON object");
  if (HasNonFiniteNumber(d->value())) return pellix::Failf("parse drive item: number out of range");
  const json::object& drive = d->value().as_object();
  out.drive_item = json::serialize(drive);
  out.name = Str(drive, "name");
  out.modify_time = Str(drive, "lastModifiedDateTime");
  out.birth_time = Str(drive, "createdDateTime");
  if (auto s = drive.find("size"); s != drive.end() && s->value().is_int64()) out.size = s->value().as_int64();
  if (auto pr = drive.find("parentReference"); pr != drive.end() && pr->value().is_object()) {
    out.parent_id = Str(pr->value().as_object(), "id");
  }
  return out;
}

}  // namespace tavix::protect::m365backup::onedrive

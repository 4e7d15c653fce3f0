#include "pkg/protect/m365backup/onedrive/stored_item.h"

#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/utils/file_type.h"

namespace tavix::protect::m365backup::onedrive {

namespace json = boost::json;
using pellix::Fail;
using pellix::Wrap;

namespace {

const json::object* Obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().as_object();
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

TimePoint Time(const json::object& o, std::string_view key) {
  auto t = brevane::util::ParseRFC3339(Str(o, key));
  return t ? *t : TimePoint{};
}

// Direct user and group grants; inherited ones and sharing links are left out.
std::vector<Permission> DirectGrants(const json::object& item) {
  std::vector<Permission> out;
  auto it = item.find("permissions");
  if (it == item.end() || !it->value().is_array()) return out;
  for (const auto& pv : it->value().as_array()) {
    if (!pv.is_object()) continue;
    const auto& p = pv.as_object();
    if (p.contains("inheritedFrom") && !p.at("inheritedFrom").is_null()) continue;
    if (p.contains("link") && !p.at("link").is_null()) continue;
    const json::object* granted = Obj(p, "grantedTo");
    if (granted == nullptr) continue;
    std::vector<std::string> roles;
    if (auto r = p.find("roles"); r != p.end() && r->value().is_array()) {
      for (const auto& role : r->value().as_array()) {
        if (role.is_string()) roles.emplace_back(role.as_string());
      }
    }
    Permission g;
    if (const json::object* u = Obj(*granted, "user")) {
      g.type = "user";
      g.user_id = Str(*u, "id");
      g.user_email = Str(*u, "email");
      g.user_display_name = Str(*u, "displayName");
    } else if (const json::object* gr = Obj(*granted, "group")) {
      g.type = "group";
      g.group_id = Str(*gr, "id");
      g.group_email = Str(*gr, "email");
      g.group_display_name = Str(*gr, "displayName");
    } else {
      continue;
    }
    g.roles = std::move(roles);
    out.push_back(std::move(g));
  }
  return out;
}

bool Streams(std::string_view ext) {
  for (std::string_view e : {".mp4", ".aac", ".mov", ".m4a", ".m4v"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

std::string NameExtension(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      std::string ext(name.substr(i));
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return ext;
    }
  }
  return {};
}

pellix::Status DecodeStoredItem(std::string_view metadata, ItemDetail& d) {
  boost::system::error_code ec;
  json::value v = json::parse(metadata, ec);
  if (ec || !v.is_object()) {
    return Fail(Wrap(pellix::Errorf("{}", ec ? ec.message() : "not a JSON object"), "unmarshal metadata"));
  }
  const auto& o = v.as_object();
  d.name = Str(o, "name");
  d.etag = Str(o, "eTag");
  d.ctag = Str(o, "cTag");
  if (const json::object* parent = Obj(o, "parentReference")) d.parent_path = Str(*parent, "path");
  d.is_file = o.contains("file") && !o.at("file").is_null();
  d.is_folder = o.contains("folder") && !o.at("folder").is_null();
  d.created_date_time = Time(o, "createdDateTime");
  d.last_modified_date_time = Time(o, "lastModifiedDateTime");
  d.permissions = DirectGrants(o);
  d.has_thumbnail = d.has_preview = d.has_streaming = false;
  if (d.is_file) {
    const std::string ext = NameExtension(d.name);
    if (utils::SupportsThumbnailPreview(ext)) d.has_thumbnail = d.has_preview = true;
    d.has_streaming = Streams(ext);
  }
  return pellix::Ok();
}

std::string SafeEntrySegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  return out;
}

}  // namespace tavix::protect::m365backup::onedrive

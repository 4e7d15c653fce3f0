/*
 * Encodes the share settings of a drive as indented JSON and places them in a temporary folder of
 * their own. CreateSharedDriveSambaConfigFile makes the folder, writes the encoded record and
 * returns a handle holding only the two name parts. The handle has no destructor that cleans up,
 * so whoever receives it must call Delete.
 */
#include "internal/tvdc/helper/share_config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"

namespace tavix::tvdc::helper {

namespace json = boost::json;

namespace {

// Writes a value whose own indentation the caller has already written; depth is the level of its
// closing bracket. At depth 0 members get 4 spaces and the brace none, at depth 1 they get 8 and
// 4. Empty objects and arrays fall through to the serializer and stay on one line.
void Indented(const json::value& v, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 4, ' ');
  const std::string close(static_cast<std::size_t>(depth) * 4, ' ');
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ",\n";
      first = false;
      // The key passes through the serializer as a string so that quotes and control characters in
      // it are escaped.
      out += pad + json::serialize(json::string(kv.key())) + ": ";
      Indented(kv.value(), depth + 1, out);
    }
    out += "\n" + close + "}";
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : v.get_array()) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      Indented(item, depth + 1, out);
    }
    out += "\n" + close + "]";
  } else {
    out += json::serialize(v);
  }
}

// Keeps absent and empty apart: no list gives null, a list without entries gives [].
json::value List(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::array a;
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

}  // namespace

std::string EncodeSharedDriveSambaConfig(const SharedDriveSambaConfig& config) {
  const auto& d = config.share_drive;
  json::object drive;
  // The object keeps insertion order, so the order of these assignments is the key order in the
  // file.
  drive["write_list"] = List(d.write_list);
  drive["read_list"] = List(d.read_list);
  drive["comment"] = d.comment;
  drive["quota"] = d.quota;
  drive["name"] = d.name;
  if (!d.on_disk_name.empty()) drive["on_disk_name"] = d.on_disk_name;
  drive["root_path"] = d.root_path;
  drive["uuid"] = d.uuid;
  if (d.samba_recycle_enabled) drive["samba_recycle_enabled"] = true;
  if (d.encrypted) drive["encrypted"] = true;
  if (!d.filesystem.empty()) drive["filesystem"] = d.filesystem;
  if (d.acl_enabled) drive["acl_enabled"] = true;
  if (d.trash_share) drive["trash_share"] = json::object{{"name", d.trash_share->name}};
  if (d.worm) drive["worm"] = true;
  json::object root;
  root["share_drive"] = std::move(drive);
  root["timestamp"] = config.timestamp;
  std::string out;
  Indented(root, 0, out);
  return out;
}

std::string SharedDriveSambaConfigFile::Path() const { return pellix::path::Join({dir_, filename_}); }

// A folder that is already gone is no error for remove_all, so a second call succeeds too.
pellix::Status SharedDriveSambaConfigFile::Delete() const {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) return pellix::Failf("remove {}: {}", dir_, ec.message());
  return pellix::Ok();
}

pellix::Result<SharedDriveSambaConfigFile> CreateSharedDriveSambaConfigFile(const SharedDriveSambaConfig& config) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return pellix::Failf("temporary folder: {}", ec.message());
  std::string templ = pellix::path::Join({tmp.string(), "shared-drive-samba-config_XXXXXX"});
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; from here on
  // templ holds the real name.
  if (::mkdtemp(templ.data()) == nullptr) return pellix::Failf("mkdtemp {}: {}", templ, std::strerror(errno));
  SharedDriveSambaConfigFile file(templ, pellix::path::SafeSegment(config.share_drive.uuid) + ".json");
  // A failed write takes the new folder with it, and the caller gets the write error whatever the
  // removal returns.
  if (auto st = pellix::fileio::WriteFileAtomic(file.Path(), EncodeSharedDriveSambaConfig(config), 0640); !st) {
    (void)file.Delete();
    return pellix::Fail(std::move(st).error());
  }
  return file;
}

}  // namespace tavix::tvdc::helper

#include "internal/model/file_item.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/osext/owner.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

boost::json::object FullNameObject(const UserFullName& n) {
  return {{"id", n.id == tvorm::kNilUuid ? boost::json::value("") : IdValue(n.id)},
          {"firstName", n.first_name},
          {"lastName", n.last_name},
          {"fullName", n.full_name}};
}

namespace {

// The keys an item and a trash entry share.
boost::json::object CommonObject(const Item& i) {
  return {{"extension", i.extension},
          {"isDir", i.is_dir},
          {"isSymlink", i.is_symlink},
          {"mode", i.mode},
          {"birthTime", FormatRFC3339(i.birth_time)},
          {"modifyTime", FormatRFC3339(i.modify_time)},
          {"name", i.name},
          {"path", i.path},
          {"size", i.size},
          {"type", i.type},
          {"owner", FullNameObject(i.owner)}};
}

UserFullName Lookup(const NameMap& names, const std::string& account) {
  auto it = names.find(account);
  return it == names.end() ? UserFullName{} : it->second;
}

pellix::Error SysError(std::string_view what, int err) { return pellix::Errorf("{}: {}", what, std::strerror(err)); }

pellix::Result<std::string> AccountOf(std::uint32_t uid) {
  auto name = osext::UserNameOfUID(static_cast<uid_t>(uid));
  if (!name && pellix::KindOf(name.error()) == pellix::Kind::kNotFound) return pellix::Failf("user: unknown userid {}", uid);
  return name;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Item& x) {
  boost::json::object& o = v.emplace_object() = CommonObject(x);
  if (x.acl) {
    boost::json::value a;
    Writer(a).OmitEmpty("effectivePermissions", x.acl->effective_permissions);
    o["acl"] = std::move(a);
  }
  Writer(o).OmitEmpty("worm", x.worm);
}

pellix::Result<boost::json::value> Item::ToBrief() const { return boost::json::value_from(*this); }

void Item::SetItemNameExtByPath() {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  name = (last.empty() || last == "." || p == "/") ? std::string() : std::string(last);
  extension.clear();
}

void FillOwnerInfo(Items& items, const NameMap& names) {
  for (auto& i : items) i.owner = Lookup(names, i.owner_username);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TrashItem& x) {
  boost::json::object& o = v.emplace_object() = CommonObject(x.item);
  Writer(o)
      .Always("deletedAt", FormatRFC3339(x.deleted_at))
      .Always("deletedFrom", x.deleted_from)
      .Always("deletedBy", FullNameObject(x.deleted_by));
}

pellix::Result<boost::json::value> TrashItem::ToBrief() const { return boost::json::value_from(*this); }

TrashItem ToTrashItem(const Item& item) { return TrashItem{.item = item}; }

FileLookup SystemFileLookup() {
  FileLookup fs;
  fs.owner = [](const std::string& path) -> pellix::Result<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pellix::Fail(pellix::Wrap(SysError("stat " + path, errno), "get owner, stat"));
    auto name = AccountOf(st.st_uid);
    if (!name) return pellix::Fail(pellix::Wrap(name.error(), "get owner, lookup"));
    return name;
  };
  fs.change_time = [](const std::string& path) -> pellix::Result<Time> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return pellix::Fail(SysError("stat " + path, errno));
    return Time{std::chrono::seconds{st.st_ctim.tv_sec}} +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds{st.st_ctim.tv_nsec});
  };
  fs.xattr = [](const std::string& path, std::string_view name) -> pellix::Result<std::string> {
    std::string key(name);
    ssize_t size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) return pellix::Fail(pellix::Wrap(SysError(key, errno), "get xattr size err"));
    std::string value(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (got < 0) return pellix::Fail(pellix::Wrap(SysError(key, errno), "get xattr err"));
    value.resize(static_cast<std::size_t>(got));
    return value;
  };
  fs.user_name = [](std::uint32_t uid) { return AccountOf(uid); };
  return fs;
}

boost::json::object Resource::BriefObject() const {
  boost::json::object o = boost::json::value_from(item).as_object();
  o["numDirs"] = num_dirs;
  o["numFiles"] = num_files;
  o["quota"] = quota;
  o["usage"] = usage;
  Writer(o).NullIfAbsent("items", items);
  return o;
}

pellix::Status Resource::FillOwnerInfoV2(const NameMap& names, const FileLookup& fs) {
  std::vector<pellix::Error> errors;
  auto fill = [&](Item& i) {
    auto owner = fs.owner(i.path);
    if (!owner) {
      errors.push_back(owner.error());
      i.owner = {};
      return;
    }
    i.owner = Lookup(names, *owner);
  };
  fill(item);
  if (items) {
    for (auto& i : *items) fill(i);
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

void Resource::MapPath(const std::function<std::string(const std::string&)>& map) {
  item.path = map(item.path);
  if (items) {
    for (auto& i : *items) i.path = map(i.path);
  }
}

pellix::Result<boost::json::value> Trash::ToBrief() const {
  boost::json::object o = boost::json::value_from(self).as_object();
  Writer(o).Always("numDirs", num_dirs).Always("numFiles", num_files).Always("items", items);
  return o;
}

void Trash::MapPath(const std::function<std::string(const std::string&)>& map) {
  self.item.path = map(self.item.path);
  for (auto& i : items) i.item.path = map(i.item.path);
}

namespace {

// The account that deleted an entry, from its attribute.
pellix::Result<std::string> DeletedBy(const FileLookup& fs, const std::string& path) {
  auto attr = fs.xattr(path, kDeletedByXattr);
  if (!attr) return pellix::Fail(pellix::Wrap(attr.error(), "get deleted by err"));
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(attr->data(), attr->data() + attr->size(), uid);
  if (ec != std::errc() || end != attr->data() + attr->size()) {
    return pellix::Failf("get deleted by err: bad user id {}", Quote(*attr));
  }
  auto name = fs.user_name(uid);
  if (!name) return pellix::Fail(pellix::Wrap(name.error(), "get deleted by err: lookup user"));
  return name;
}

// Fills owner and deletion details of one entry; owner and change-time failures are returned.
std::vector<pellix::Error> FillEntry(TrashItem& e, const UserFullName& fallback, const NameMap& names, const FileLookup& fs) {
  std::vector<pellix::Error> errors;
  const std::string& path = e.item.path;
  auto owner = fs.owner(path);
  e.item.owner = owner ? Lookup(names, *owner) : UserFullName{};
  if (!owner) errors.push_back(owner.error());
  auto changed = fs.change_time(path);
  e.deleted_at = changed ? *changed : kZeroTime;
  if (!changed) errors.push_back(changed.error());
  auto from = fs.xattr(path, kDeletedFromXattr);
  e.deleted_from = from ? *from : std::string();
  e.deleted_by = fallback;
  if (fallback == UserFullName{}) {
    if (auto by = DeletedBy(fs, path)) e.deleted_by = Lookup(names, *by);
  }
  return errors;
}

}  // namespace

pellix::Status Trash::FillInfo(const DriveFileParser& parse, const NameMap& names, const FileLookup& fs) {
  // The deleter of the folder being listed (or of a folder above it) holds for every entry.
  std::string deleter;
  if (auto parsed = parse(self.item.path)) {
    auto [root, in_drive] = *parsed;
    while (!in_drive.empty() && in_drive != "/") {
      if (auto by = DeletedBy(fs, root + in_drive)) {
        deleter = *by;
        break;
      }
      auto slash = in_drive.rfind('/');
      in_drive = slash == 0 || slash == std::string::npos ? std::string("/") : in_drive.substr(0, slash);
    }
  }
  const UserFullName fallback = Lookup(names, deleter);
  std::vector<pellix::Error> errors;
  auto fill = [&](TrashItem& e) {
    auto failed = FillEntry(e, fallback, names, fs);
    if (!failed.empty()) errors.push_back(pellix::Wrapf(pellix::Join(std::move(failed)), "file path {}", e.item.path));
  };
  fill(self);
  for (auto& e : items) fill(e);
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

Trash ToTrash(const Resource& r) {
  Trash t;
  t.self = ToTrashItem(r.item);
  if (r.items) {
    for (const auto& i : *r.items) t.items.push_back(ToTrashItem(i));
  }
  t.num_dirs = r.num_dirs;
  t.num_files = r.num_files;
  return t;
}

pellix::Result<boost::json::value> ResourceBatchOperationError::ToBrief() const {
  return boost::json::object{{"path", url_path}, {"errorCode", error_code}};
}

pellix::Result<boost::json::value> ResourceBatchOperationError::ToDetail() const {
  // An error shows no fields of its own: an empty object, or null without an error.
  return boost::json::object{{"path", url_path},
                             {"err", err ? boost::json::value(boost::json::object()) : boost::json::value(nullptr)},
                             {"errorCode", error_code}};
}

pellix::Result<boost::json::value> ResourceBatchOperationSuccess::ToBrief() const {
  boost::json::object o{{"path", url_path}};
  if (!dst_url_path.empty()) o["dstPath"] = dst_url_path;
  return o;
}

}  // namespace tavix::model

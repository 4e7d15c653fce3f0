// Files and folders of a drive as the file routes describe them: items, resources with
// their contents, trash entries with deletion details, and batch-operation results.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/tavos_user.h"
#include "internal/model/worm.h"

namespace tavix::model {

// Extended attributes written when an entry is moved into the trash.
inline constexpr std::string_view kDeletedByXattr = "user.tavix-drive.delete.by";
inline constexpr std::string_view kDeletedFromXattr = "user.tavix-drive.delete.from";

// A user beside a file: always four keys, "id" "" for the nil id.
[[nodiscard]] boost::json::object FullNameObject(const UserFullName& n);
// System account name to the user shown beside a file.
using NameMap = std::map<std::string, UserFullName>;

struct ItemACL {
  std::optional<boost::json::value> effective_permissions;
  bool operator==(const ItemACL&) const = default;
};

struct Item {
  std::string extension;
  bool is_dir = false;
  bool is_symlink = false;
  std::uint32_t mode = 0;
  Time access_time = kZeroTime;
  Time birth_time = kZeroTime;
  Time change_time = kZeroTime;
  Time modify_time = kZeroTime;
  std::string name;
  std::string path;  // on-disk while being filled, web path once mapped
  std::int64_t size = 0;
  std::string type;
  std::string owner_username;
  UserFullName owner;
  std::optional<ItemACL> acl;
  std::optional<WormFileEmbed> worm;

  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  // Name from the last element of the path ("" for "/" or an empty path); the extension is cleared.
  void SetItemNameExtByPath();
  bool operator==(const Item&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Item& x);
using Items = std::vector<Item>;
// Each item's owner from the name map (the zero record when absent).
void FillOwnerInfo(Items& items, const NameMap& names);

struct TrashItem {
  Item item;
  Time deleted_at = kZeroTime;
  std::string deleted_from;
  UserFullName deleted_by;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const TrashItem& x);
[[nodiscard]] TrashItem ToTrashItem(const Item& item);

// What filling owners and deletion details reads of the file system.
struct FileLookup {
  // The account name of the owner of the file (symbolic links followed).
  std::function<pellix::Result<std::string>(const std::string& path)> owner;
  // The status-change time of the file.
  std::function<pellix::Result<Time>(const std::string& path)> change_time;
  // The text of an extended attribute.
  std::function<pellix::Result<std::string>(const std::string& path, std::string_view name)> xattr;
  // The account name of a numeric user id.
  std::function<pellix::Result<std::string>(std::uint32_t uid)> user_name;
};
// The lookups of this machine (stat, the user database, getxattr).
[[nodiscard]] FileLookup SystemFileLookup();

// Splits an on-disk path of a drive into the root folder's on-disk path (".data" or
// ".trashcan" of the drive) and the in-drive path ("" or starting with "/").
using DriveFileParser = std::function<pellix::Result<std::pair<std::string, std::string>>(const std::string& on_disk_path)>;

struct Resource {
  Item item;
  std::optional<Items> items;  // absent for a file
  std::int64_t num_dirs = 0;
  std::int64_t num_files = 0;
  std::int64_t quota = 0;
  std::int64_t usage = 0;
  bool need_fetch_items = false;  // not written

  [[nodiscard]] boost::json::object BriefObject() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return BriefObject(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return BriefObject(); }
  // Owners of the resource and of every item from the files' owners; failures combined.
  [[nodiscard]] pellix::Status FillOwnerInfoV2(const NameMap& names, const FileLookup& fs);
  void MapPath(const std::function<std::string(const std::string&)>& map);
};

struct Trash {
  TrashItem self;
  std::vector<TrashItem> items;
  std::int64_t num_dirs = 0;
  std::int64_t num_files = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  void MapPath(const std::function<std::string(const std::string&)>& map);
  // Owners and deletion details of the listing and its entries; failures combined.
  [[nodiscard]] pellix::Status FillInfo(const DriveFileParser& parse, const NameMap& names, const FileLookup& fs);
};
[[nodiscard]] Trash ToTrash(const Resource& r);

struct TransferPath {
  std::string path;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return boost::json::object{{"path", path}}; }
};

struct ResourceBatchOperation {
  std::int64_t total_cnt = 0;
  std::int64_t failed_cnt = 0;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"totalCnt", total_cnt}, {"failedCnt", failed_cnt}};
  }
};

struct ResourceBatchOperationError {
  std::string url_path;
  std::optional<pellix::Error> err;
  std::string error_code;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};

struct ResourceBatchOperationSuccess {
  std::string url_path;
  std::string dst_url_path;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
};

}  // namespace tavix::model

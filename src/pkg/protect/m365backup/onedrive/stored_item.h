// What a backed-up drive item's stored Graph JSON says to readers: the item detail that
// browsing, downloads, archives and restores work with, its decoding from the JSON the
// backup stored, and the reduction of an item name (untrusted: it comes from Graph) to
// one safe path segment for archive entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pkg/protect/m365backup/onedrive/db.h"

namespace tavix::protect::m365backup::onedrive {

// One direct grant of access on an item.
struct Permission {
  std::string type;  // "user" or "group"
  std::vector<std::string> roles;
  std::string user_id;
  std::string user_email;
  std::string user_display_name;
  std::string group_id;
  std::string group_email;
  std::string group_display_name;
};

struct ItemDetail {
  std::string item_id;
  std::uint64_t version = 0;  // the stored row's version, which names the object
  ChangeType change_type = ChangeType::kUnknown;
  std::string parent_id;
  std::string name;
  std::int64_t size = 0;  // of the stored content
  bool is_file = false;
  bool is_folder = false;
  TimePoint created_date_time{};        // zero when absent or not a valid time
  TimePoint last_modified_date_time{};  // likewise
  std::string etag;
  std::string ctag;
  std::string parent_path;
  std::vector<Permission> permissions;
  bool has_thumbnail = false;
  bool has_preview = false;
  bool has_streaming = false;
};

// Fills the fields of a detail that come from an item's stored Graph JSON (name, tags,
// times, parent path, kind, direct grants, preview and streaming flags); "unmarshal
// metadata: %w" when it is no JSON object.
[[nodiscard]] pellix::Status DecodeStoredItem(std::string_view metadata, ItemDetail& detail);

// The lower-cased extension of a name: from its last "." (not before a "/"), or "".
[[nodiscard]] std::string NameExtension(std::string_view name);

// One item name as a single entry-name segment: "/", "\", NUL and control characters
// become "_", and "", "." and ".." become "_".
[[nodiscard]] std::string SafeEntrySegment(std::string_view name);

}  // namespace tavix::protect::m365backup::onedrive

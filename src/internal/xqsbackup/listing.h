// What users see while browsing a cloud snapshot like a drive: one row per folder, file
// or link of a listing, the details of one item, a page of a folder listing and the
// query that asks for it. A listing is sorted in one of a few fixed orders and cut into
// pages; the next-page token carries the last row of a page, so no listing state is kept
// between requests. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/model/basic.h"
#include "internal/xqsbackup/ids.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

// One listing row.
struct FileEntry {
  ItemID item_id;
  std::string name;
  std::string extension;  // the last dot-suffix with its dot; empty for folders
  bool is_file = false;
  bool is_dir = false;
  bool is_symlink = false;
  std::int64_t size = 0;
  std::optional<std::int64_t> file_count;  // folders only
  model::Time birth_time = model::kZeroTime;
  model::Time modify_time = model::kZeroTime;
  std::string type;  // "folder", a file type category, "others", or empty
  std::string version;
  bool operator==(const FileEntry&) const = default;
};

// The details of one item.
struct FileInfo : FileEntry {
  std::string fullpath;
  std::optional<std::vector<ItemID>> parent_ids;  // null for the root and its children
  std::optional<std::map<std::string, std::int64_t>> num_types;  // folders only
  bool operator==(const FileInfo&) const = default;
};

struct FolderPage {
  std::vector<FileEntry> files;
  std::string next_token;  // empty on the last page
};

struct FolderQuery {
  std::string search;     // case-insensitive substring of the name
  std::string file_type;  // the row's "type", exactly
  std::string order_by;   // name|size|modifyTime|createdTime|isDir; empty: isDir
  std::string next_token;
  int limit = 0;  // 0 or less: 1000; at most 5000
};

inline constexpr int kDefaultFolderPage = 1000;
inline constexpr int kMaxFolderPage = 5000;
inline constexpr std::size_t kMaxFolderCursor = 4096;

// A next-page token: the order a page was made with and its last row (name, "isDir",
// size, both times to the microsecond, type), as JSON in unpadded URL-safe base64.
struct FolderCursor {
  std::string order;
  FileEntry pivot;
};
[[nodiscard]] std::string EncodeFolderCursor(const FileEntry& last, std::string_view order);
// An empty token is an empty cursor; longer than kMaxFolderCursor, not base64 or not a
// JSON object fails with the reason. Missing keys read as empty or zero.
[[nodiscard]] pellix::Result<FolderCursor> DecodeFolderCursor(std::string_view token);

// "itemId", "name", "extension", "isFile", "isDir", "isSymlink", "size", "fileCount"
// (folders), "birthTime", "modifyTime", "type", "version", "hasThumbnail", "hasPreview",
// "hasStreaming"; the details add "fullpath", "parentIds" and "numTypes" (folders).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileEntry& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileInfo& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FolderPage& x);

}  // namespace tavix::xqsbackup

// The daemon's part of a console configuration backup: one JSON document, "config.json"
// in the backup folder, with a format version, the schema version of the daemon that
// wrote it and one section per record service, kept as raw JSON.
//
//   Backup doc{.version = 1, .migration_version = 52};
//   doc.records["users"] = R"([{"id":"…"}])";
//   PX_TRY(WriteDocument(doc, dir_fd));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::backup {

inline constexpr std::string_view kConfigFile = "config.json";
// A document past this size is refused before it is parsed.
inline constexpr std::size_t kMaxDocument = 256u << 20;

struct Backup {
  std::int64_t version = 0;
  std::uint64_t migration_version = 0;
  std::map<std::string, std::string> records;  // section key → raw JSON
  [[nodiscard]] const std::string* Section(std::string_view name) const {
    auto it = records.find(std::string(name));
    return it == records.end() ? nullptr : &it->second;
  }
};

// Compact JSON followed by a line feed; sections in ascending key order, with
// insignificant white space removed and "<", ">", "&" written as \u escapes. A section
// that is not JSON fails with "encode: …".
[[nodiscard]] pellix::Result<std::string> EncodeDocument(const Backup& doc);
// The first JSON value of `text` as a document; what follows it is ignored. null is the
// empty document (version 0). A value that is not an object, or members of the wrong
// type, fail with "decode: …".
[[nodiscard]] pellix::Result<Backup> DecodeDocument(std::string_view text);

// Writes "config.json" in the folder `dir_fd` (or `dir` when dir_fd < 0), replacing an
// existing file and never through a link: "create: …", "encode: …", "close: …".
[[nodiscard]] pellix::Status WriteDocument(const Backup& doc, int dir_fd, const std::string& dir);
// Reads "config.json" from that folder: "open: …", "decode: …".
[[nodiscard]] pellix::Result<Backup> ReadDocument(int dir_fd, const std::string& dir);

}  // namespace tavix::backup

// The records the rclone daemon answers with, and how they are read from its JSON:
// members match field names regardless of case ("isDir" fills is_dir), times are
// RFC 3339 text, members without a field are ignored, a field without a member (or with
// null) keeps its zero value. A member of the wrong kind is a decode error naming it.
// The daemon's own zero time (year 1) reads as Time{}.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pkg/rclone/config.h"

namespace tavix::pkg::rclone {

using Time = std::chrono::system_clock::time_point;

// The body of every failed call. Its text is "rclone <status>: <error>".
struct RcloneError {
  std::string err_msg;  // member "error"
  std::int64_t status = 0;
  std::string path;

  [[nodiscard]] std::string Text() const;
};

struct JobStatus {
  std::int64_t id = 0;
  std::string group;
  Time start_time{};
  Time end_time{};
  std::string error;
  bool finished = false;
  bool success = false;
  double duration = 0;
  std::string progress;
};

struct GroupStats {
  std::int64_t bytes = 0;
  std::int64_t checks = 0;
  std::int64_t deletes = 0;
  std::int64_t renames = 0;
  double elapsed_time = 0;
  std::optional<double> eta;  // none when the daemon gives none
  std::int64_t errors = 0;
  bool fatal_error = false;
  bool retry_error = false;
  std::optional<std::string> last_error;
  std::int64_t server_side_copies = 0;
  std::int64_t server_side_copy_bytes = 0;
  std::int64_t server_side_moves = 0;
  std::int64_t server_side_move_bytes = 0;
  double speed = 0;
  std::int64_t total_bytes = 0;
  std::int64_t total_checks = 0;
  std::int64_t total_transfers = 0;
  double transfer_time = 0;
  std::int64_t transfers = 0;
  std::string transferring;  // the member's JSON text, left undecoded; empty when absent
};

struct About {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  std::int64_t trashed = 0;
  std::int64_t other = 0;
};

struct DirEntry {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::string mime_type;
  Time mod_time{};
  bool is_dir = false;
  // Filled only from a member named "remain"; left out of JSON output when empty.
  boost::json::object remain;
};

// The JSON form of an entry (members as the daemon names them).
[[nodiscard]] boost::json::value ToJson(const DirEntry& entry);

// Decoders of one answer value each. The top level must be an object (null gives the
// zero record); the errors are decode errors ("json: ...").
[[nodiscard]] pellix::Result<RcloneError> DecodeRcloneError(const boost::json::value& v);
[[nodiscard]] pellix::Result<JobStatus> DecodeJobStatus(const boost::json::value& v);
[[nodiscard]] pellix::Result<GroupStats> DecodeGroupStats(const boost::json::value& v);
[[nodiscard]] pellix::Result<About> DecodeAbout(const boost::json::value& v);
[[nodiscard]] pellix::Result<DirEntry> DecodeDirEntry(const boost::json::value& v);
// {"list": [...]}
[[nodiscard]] pellix::Result<std::vector<DirEntry>> DecodeList(const boost::json::value& v);
// {"item": {...}}: none when the item is missing or null.
[[nodiscard]] pellix::Result<std::optional<DirEntry>> DecodeItem(const boost::json::value& v);
// {"obscured": "..."}, {"jobids": [...]}, {"groups": [...]}
[[nodiscard]] pellix::Result<std::string> DecodeObscured(const boost::json::value& v);
[[nodiscard]] pellix::Result<std::vector<std::int64_t>> DecodeJobIDs(const boost::json::value& v);
[[nodiscard]] pellix::Result<std::vector<std::string>> DecodeGroups(const boost::json::value& v);
// An object of parameters; nullopt for an empty object or null.
[[nodiscard]] pellix::Result<std::optional<RawConfig>> DecodeRawConfig(const boost::json::value& v);
// An object of remote name to parameter object.
[[nodiscard]] pellix::Result<std::map<std::string, RawConfig>> DecodeAllConfigs(const boost::json::value& v);

// Parses an answer body as JSON (the toolkit's depth limit); a decode error otherwise.
[[nodiscard]] pellix::Result<boost::json::value> ParseAnswer(std::string_view body);

}  // namespace tavix::pkg::rclone

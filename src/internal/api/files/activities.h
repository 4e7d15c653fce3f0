// The history of one drive item as the activity route answers it: the file-activity
// records of the item (newest first) turned into API activities, with runs of similar
// records merged into one activity (a folder uploaded at once lists once, with the
// paths of all its files and a time range). The continuation token of the route is the
// whole query, bound to the item it was made for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "internal/fileactivity/record.h"
#include "pellix/error.h"

namespace tavix::api::files {

// A user as an activity shows it; all empty for one that could not be found.
struct ActivityUser {
  std::string id;
  std::string avatar;
  std::string full_name;
};

// A drive as an activity shows it; an unknown drive has its id alone.
struct ActivityDrive {
  std::string id;
  std::string name;
  bool is_shared = false;
};

// The lookups of one encoding. The user lookup never fails (an unknown user is empty);
// the drive lookup fails only when drives could not be read at all.
using ActivityUserLookup = std::function<ActivityUser(const std::string& user_id)>;
using ActivityDriveLookup = std::function<pellix::Result<ActivityDrive>(const std::string& drive_id)>;

// The API activities of `records` (newest first) of the listed drive `drive_id`.
[[nodiscard]] pellix::Result<boost::json::array> EncodeFileActivities(
    const std::string& drive_id, const std::vector<fileactivity::FileActivity>& records,
    const ActivityUserLookup& users, const ActivityDriveLookup& drives);

// The guest named by a create (without sub-action) or upload record; empty otherwise.
[[nodiscard]] std::string GuestActorName(const fileactivity::FileActivity& r);
// Whether two in-drive paths lie in the same folder.
[[nodiscard]] bool SameDir(std::string_view a, std::string_view b);

// The query of one page of an item's history.
struct ActivityQuery {
  std::uint64_t ino = 0;
  bool is_dir = false;  // include the folder's direct children
  std::int32_t limit = 0;
  std::int64_t start_id = 0;         // 0 on the first page
  std::int64_t after_timestamp = 0;  // the item's birth time, Unix seconds
  bool is_root = false;
};

// The largest page the route gives.
inline constexpr std::int32_t kMaxActivityPage = 1000;

[[nodiscard]] pellix::Result<std::string> EncodeActivityToken(const ActivityQuery& q);
// kInvalidTokenEncoding of the listing package when the text is not padded URL-safe
// Base64, kInvalidToken when the bytes are not a query.
[[nodiscard]] pellix::Result<ActivityQuery> DecodeActivityToken(std::string_view text);

}  // namespace tavix::api::files

// What users did with files in shared drives, as entries of the system log: each
// file activity becomes a sentence template ("{user} uploaded an item: {drive}{path}.")
// with the values of its placeholders (users and drives with their ids, so the console
// can link them). Pages are read newest first from the file-activity log, filtered by
// keywords over the rendered sentence, and continued by a cursor that carries the whole
// query (URL-safe Base64 of its binary form).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/fileactivity/record.h"
#include "internal/fileactivity/service.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::systemapi {

struct ActivityLogUser {
  std::string full_name;
  bool manages_drives = false;  // holds the drive-management scope
};
struct ActivityLogDrive {
  std::string name;
  std::string type;  // "shared" or "personal"
};

// Required: log, list, user, drive, shared_drive_id (Check, when the legacy system routes
// are built).
struct ActivityLogDeps {
  pellix::logger::LoggerPtr log;
  // The shared-drive activities of the log, newest first.
  std::function<pellix::Result<std::vector<fileactivity::FileActivity>>(const pellix::Context&,
                                                                       const fileactivity::SysLogQueryOptions&)>
      list;
  // A console user of the identity service.
  std::function<pellix::Result<ActivityLogUser>(const std::string& user_id)> user;
  // A drive by id; nothing when there is none.
  std::function<pellix::Result<std::optional<ActivityLogDrive>>(const std::string& drive_id)> drive;
  // The id of the shared drive of that name; nothing when there is none.
  std::function<pellix::Result<std::optional<std::string>>(const pellix::Context&, const std::string& name)>
      shared_drive_id;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::systemapi::ActivityLogDeps", {PX_MEMBER(log), PX_MEMBER(list), PX_MEMBER(user),
                                                                      PX_MEMBER(drive), PX_MEMBER(shared_drive_id)});
  }
};

// The largest page (and the largest page a cursor may carry).
inline constexpr int kMaxActivityLogPage = 1000;

// A placeholder's value: a user's or drive's id, the text shown, and whether the user or
// drive is gone and is not to be linked.
struct PlaceholderValue {
  std::string id;
  std::string text;
  bool no_link = false;
};

// The entry of one activity: the row's key and title (kept here, not sent), its template
// and the placeholders' values.
struct ActivityLogEvent {
  std::string_view key;
  std::string_view title;
  std::string_view text;
  std::vector<std::pair<std::string, PlaceholderValue>> data;
};

// The lookups of one request, each answered once per id.
class ActivityQuerier {
 public:
  explicit ActivityQuerier(const ActivityLogDeps& d);
  [[nodiscard]] PlaceholderValue UserText(const std::string& user_id) const;
  // The drive's value and its type.
  [[nodiscard]] std::pair<PlaceholderValue, std::string> DriveText(const std::string& drive_id) const;

 private:
  std::function<pellix::Result<PlaceholderValue>(const std::string&)> users_;
  std::function<pellix::Result<std::pair<PlaceholderValue, std::string>>(const std::string&)> drives_;
};

// The row of the template table for the activity; nothing for an activity the log does
// not show.
[[nodiscard]] std::optional<ActivityLogEvent> FileActivityLogEvent(const ActivityQuerier& q,
                                                                   const fileactivity::FileActivity& a);
// The template with each placeholder replaced by its value's text.
[[nodiscard]] std::string RenderTemplate(const ActivityLogEvent& e);

// The request's parameters as the route reads them.
struct ActivityLogRequest {
  std::string caller;
  std::optional<std::string> keywords;  // the comma list; absent: one empty keyword
  std::int64_t before = 0;              // Unix seconds; 0: none
  std::int64_t after = 0;
  std::optional<std::int64_t> limit;  // absent or unreadable: nullopt
  std::string next_token;
};

// The answer: its status and body ({"type": "collection", "data", "nextToken"} on 200,
// the error message otherwise).
struct ActivityLogAnswer {
  int status = 200;
  boost::json::object body;
  std::string message;  // of a refusal
};

[[nodiscard]] ActivityLogAnswer QueryFileActivityLogs(const pellix::Context& ctx, const ActivityLogDeps& d,
                                                      const ActivityLogRequest& r);

}  // namespace tavix::api::systemapi

// What the creator of a link hears of its guests' uploads: a closed batch becomes one
// event of the system log (uploaded, partly uploaded or failed), the folders it made
// become file activities, and a creator who is not an administrator is also mailed about
// failures; a guest's upload volume past a tenth of the drive's quota raises one alert.
//
//   GuestReporter r({.log = log, .events = center, .creator = lookup, .is_admin = admins});
//   BatchTracker t(std::chrono::seconds(60), [&r](BatchOutcome o) { r.Report(o); }, timers);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/filesharing/batch.h"
#include "internal/filesharing/volume.h"
#include "internal/model/tavos_user.h"
#include "internal/userservice/events.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::api::filesharing {

// The creator of a link by the link's id: the user id (text) and the single-sign-on id.
struct LinkCreator {
  std::string id;
  std::string sso_id;
};

inline constexpr std::string_view kGuestUploadFailedMail = "drive-app-guest-upload-failed";
inline constexpr std::string_view kGuestUploadPartlyMail = "drive-app-guest-upload-partially-successful";
// The names an event lists at most; the rest are counted in one last entry.
inline constexpr std::size_t kMaxEventFileNames = 50;

// Required: log, events, creator, is_admin, send_email, folder_created (Check, when the routes are
// built).
struct GuestReporterDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<userservice::EventCenter> events;
  std::function<pellix::Result<LinkCreator>(const std::string& link_id)> creator;
  // Whether the user (id text) administers the console.
  std::function<pellix::Result<bool>(const std::string& user_id)> is_admin;
  // Mails the recipients (single-sign-on ids) with the template.
  std::function<pellix::Status(const std::vector<std::string>& recipients, std::string_view mail_template,
                               const boost::json::object& data)>
      send_email;
  // The file activity of a folder a guest's upload made (creator id, guest, folder).
  std::function<void(const std::string& creator, const std::string& guest, const std::string& folder)> folder_created;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::filesharing::GuestReporterDeps",
                                  {PX_MEMBER(log), PX_MEMBER(events), PX_MEMBER(creator), PX_MEMBER(is_admin),
                                   PX_MEMBER(send_email), PX_MEMBER(folder_created)});
  }
};

class GuestReporter {
 public:
  explicit GuestReporter(GuestReporterDeps d) : d_((pellix::MustHave(d.Check()), std::move(d))) {}
  // The tracker's `on_close`.
  void Report(const tavix::filesharing::BatchOutcome& o) const;
  // The detector's `fire`.
  void Alert(const tavix::filesharing::VolumeAlert& a) const;

 private:
  void MailNonAdmin(const LinkCreator& creator, std::string_view mail_template, const boost::json::object& data) const;
  void Event(std::string message, boost::json::object data, boost::json::object panel,
             boost::json::object mail = {}) const;
  GuestReporterDeps d_;
};

// The names as an event lists them: the first kMaxEventFileNames, then "...and N more files".
[[nodiscard]] std::vector<std::string> TruncateFileNames(const std::vector<std::string>& names);

// Whether a user administers the console, over the identity service's (cached) user list.
[[nodiscard]] std::function<pellix::Result<bool>(const std::string& user_id)> NewCreatorIsAdmin(
    std::function<pellix::Result<std::shared_ptr<const std::vector<model::TavosUser>>>()> list_users);

}  // namespace tavix::api::filesharing

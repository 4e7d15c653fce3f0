/*
 * Turns a closed guest upload batch, or a volume alert, into system log events, folder activities
 * and direct mails. Report resolves the link's creator first, since both the folder activities and
 * the mail need its id, then picks at most one event from the mix of landed and failed files and
 * the failure reason. All events pass through Event, which logs them before it hands them to the
 * event center; the two branches for lack of room go on to MailNonAdmin. The methods keep no state
 * between calls and work only from their argument and the injected dependencies.
 */
#include "internal/api/filesharing/guest_reports.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/systemevent/texts.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {

namespace {

namespace json = boost::json;
namespace fs = tavix::filesharing;

json::array Strings(const std::vector<std::string>& v) {
  json::array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// Drops one slash at most: "/in" becomes "in" and "/" becomes empty. Only the mails use this form;
// the events keep the path as it came.
std::string WithoutLeadingSlash(const std::string& path) { return path.starts_with('/') ? path.substr(1) : path; }

}  // namespace

std::vector<std::string> TruncateFileNames(const std::vector<std::string>& names) {
  // Exactly 50 names come back unchanged, while 53 give 51 entries, the last being "...and 3 more
  // files". The early return also keeps the iterator arithmetic below inside the vector.
  if (names.size() <= kMaxEventFileNames) return names;
  std::vector<std::string> out(names.begin(), names.begin() + kMaxEventFileNames);
  out.push_back(fmt::format("...and {} more files", names.size() - kMaxEventFileNames));
  return out;
}

void GuestReporter::Event(std::string message, json::object data, json::object panel, json::object mail) const {
  // Has to come before the moves below, which leave message and data without their contents.
  d_.log->Info("guest upload event {}: {}", message, json::serialize(data));
  if (d_.events) {
    d_.events->ReportNewEventOnly(
        {.message = std::move(message), .data = std::move(data), .panel_data = std::move(panel), .mail_data = std::move(mail)});
  }
}

void GuestReporter::Report(const fs::BatchOutcome& o) const {
  if (!d_.creator) return;
  auto creator = d_.creator(o.key.share_link_id);
  // An unresolved creator ends the whole report: no folder activity, no event and no mail, only
  // this log line.
  if (!creator) {
    d_.log->Error("guest upload report: resolve creator for link {} failed: {}", o.key.share_link_id, creator.error());
    return;
  }
  for (const auto& folder : o.new_folders) {
    if (d_.folder_created) {
      d_.folder_created(creator->id, o.key.guest_name, folder);
    } else {
      d_.log->Info("file activity: guest {} created folder {} for user {}", o.key.guest_name, folder, creator->id);
    }
  }
  const json::object panel{{"path", json::object{{"driveId", o.drive_id}, {"path", o.rel_path}}}};
  const std::string succeeded = std::to_string(o.succeeded.size());
  // Reasons other than lack of room are sorted out first, so the two branches after this one can
  // take that reason for granted. One file landed and one lost to a checksum mismatch falls out of
  // the chain and is reported as a plain upload of one file.
  if (o.failed_count >= 1 && o.failure_reason != fs::kInsufficientStorage) {
    d_.log->Warn(
        "guest upload report: batch for link {} had {} non-storage failure(s) (reason={}); no System Log event "
        "defined for this reason, skipping",
        o.key.share_link_id, o.failed_count, json::serialize(json::value(o.failure_reason)));
    if (o.succeeded.empty()) return;
  } else if (o.failed_count >= 1 && !o.succeeded.empty()) {
    const json::object mail{{"guest_name", o.key.guest_name},
                            {"file_count", succeeded},
                            {"total_file_count", std::to_string(o.total_count)},
                            {"drive_name", o.drive_name},
                            {"path", WithoutLeadingSlash(o.rel_path)}};
    Event("GuestUploadPartiallySuccessfulV1",
          {{"guestName", o.key.guest_name},
           {"ipAddress", o.key.guest_ip},
           {"filesUploaded", succeeded},
           {"filesFailed", std::to_string(o.failed_count)},
           {"totalFiles", std::to_string(o.total_count)},
           {"driveName", o.drive_name},
           {"path", o.rel_path},
           {"reason", o.failure_reason}},
          panel, mail);
    MailNonAdmin(*creator, kGuestUploadPartlyMail, mail);
    return;
  } else if (o.failed_count >= 1) {
    // Here file_count is the number of files attempted; in the partly uploaded mail the same key
    // holds the number that landed.
    const json::object mail{{"guest_name", o.key.guest_name},
                            {"file_count", std::to_string(o.total_count)},
                            {"drive_name", o.drive_name},
                            {"path", WithoutLeadingSlash(o.rel_path)}};
    Event("GuestUploadFailedV1",
          {{"guestName", o.key.guest_name},
           {"ipAddress", o.key.guest_ip},
           {"filesAttempted", std::to_string(o.total_count)},
           {"driveName", o.drive_name},
           {"path", o.rel_path},
           {"fileNames", Strings(TruncateFileNames(o.failed))},
           {"reason", o.failure_reason}},
          panel, mail);
    MailNonAdmin(*creator, kGuestUploadFailedMail, mail);
    return;
  }
  // Without a mail argument the event carries an empty mail object, and no direct mail follows.
  Event("GuestFilesUploadedV1",
        {{"guestName", o.key.guest_name},
         {"ipAddress", o.key.guest_ip},
         {"filesUploaded", succeeded},
         {"driveName", o.drive_name},
         {"path", o.rel_path},
         {"fileNames", Strings(TruncateFileNames(o.succeeded))}},
        panel);
}

void GuestReporter::MailNonAdmin(const LinkCreator& creator, std::string_view mail_template,
                                 const json::object& data) const {
  if (d_.is_admin) {
    auto admin = d_.is_admin(creator.id);
    // A failed role lookup counts as "not an administrator": it is logged and the mail still goes
    // out.
    if (!admin) {
      d_.log->Warn("guest upload report: check admin role for creator {} failed, sending direct email: {}", creator.id,
                   admin.error());
    } else if (*admin) {
      return;
    }
  }
  if (creator.sso_id.empty()) {
    d_.log->Warn("guest upload report: creator {} has no SSO ID, skipping {} email", creator.id, mail_template);
    return;
  }
  if (!d_.send_email) {
    d_.log->Info("guest upload report: {} email to creator {} waits for the alarm manager", mail_template, creator.id);
    return;
  }
  // A failed send is only logged; the event was reported before this call and stands.
  if (auto st = d_.send_email({creator.sso_id}, mail_template, data); !st) {
    d_.log->Error("guest upload report: send email {} failed: {}", mail_template, st.error());
  }
}

void GuestReporter::Alert(const fs::VolumeAlert& a) const {
  // No creator is looked up, so nobody is mailed directly; the last object only travels with the
  // event.
  Event("AbnormalGuestUploadDetectedV1",
        {{"guestName", a.guest_name},
         {"ipAddress", a.guest_ip},
         {"driveName", a.drive_name},
         {"path", a.folder},
         {"filesUploaded", std::to_string(a.files)},
         {"totalUploadSize", systemevent::GetHumanReadableSizeForLimit(a.bytes)}},
        {{"drive", json::object{{"id", a.drive_id}}}, {"path", json::object{{"driveId", a.drive_id}, {"path", a.folder}}}},
        {{"guest_name", a.guest_name}, {"drive_name", a.drive_name}});
}

std::function<pellix::Result<bool>(const std::string& user_id)> NewCreatorIsAdmin(
    std::function<pellix::Result<std::shared_ptr<const std::vector<model::TavosUser>>>()> list_users) {
  return [list_users = std::move(list_users)](const std::string& user_id) -> pellix::Result<bool> {
    auto users = list_users();
    if (!users) return pellix::Fail(pellix::Wrap(users.error(), "list users"));
    // A null list is treated like one without the user. Both end in the error below rather than in
    // false, which lets the caller tell an unknown role from a plain member.
    if (*users) {
      for (const auto& u : **users) {
        if (tvorm::ToString(u.id) == user_id) return u.IsAdmin();
      }
    }
    return pellix::Failf("user {} not found", user_id);
  };
}

}  // namespace tavix::api::filesharing

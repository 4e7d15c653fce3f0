/*
 * Turns share links into the JSON that their owner and their visitors see, and maps the share-link
 * structs to database columns. A link holds ids, while its creator, drive and recipients are
 * separate relations that the caller loads first; the path and the views read those relations and
 * run no query. OwnerView is the common base for ToBrief and for the view with a resource.
 * PublicView is built apart from it and carries no path, drive id or recipients.
 */
#include "internal/model/file_sharing.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include "pkg/tvorm/orm.h"

#include "pellix/path/path.h"

namespace tavix::model {

using tvorm::Col;
using tvorm::kDbDefault;
using tvorm::kNoUpdate;
using tvorm::kPrimaryKey;

// A creation time set by the caller is kept; only the zero time is replaced. BeforeSave, in
// contrast, overwrites updated_at on every call.
pellix::Status FileSharing::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

void FileSharing::BeforeSave() { updated_at = tvorm::Now(); }

std::string FileSharing::DriveID() const {
  if (shared_drive_id) return tvorm::ToString(*shared_drive_id);
  if (storage_profile_id) return tvorm::ToString(*storage_profile_id);
  return {};
}

std::string CleanPath(std::string_view path) { return pellix::path::Clean(path); }

namespace {

// A link without expiry shows "" here, not the year-one text that the zero time would format to.
std::string ExpiresText(Time t) { return tvorm::IsZero(t) ? std::string() : FormatRFC3339(t); }

}  // namespace

// Example for a personal link: "docs/../a" is cleaned to "a", rooted to "/a" and returned as
// "/mydrive/a". An empty resource path returns before the relations are looked at, so it needs
// none of them.
pellix::Result<std::string> FileSharing::GetPath() const {
  if (resource_path.empty()) return std::string();
  std::string cleaned = CleanPath(resource_path);
  // This must test the path before "/" is put in front, because a rooted path no longer begins
  // with "..". Comparing with ".." and "../" separately lets a file name such as "..a" through.
  if (cleaned == ".." || cleaned.starts_with("../")) return pellix::Failf("invalid path");
  std::string base;
  // The loaded relation decides, not shared_drive_id: with only the id set, the link would be
  // taken for a personal one or fail below. A loaded drive wins over a loaded creator.
  if (shared_drive) {
    base = "/shared/" + shared_drive->DirName();
  } else if (created_by_user) {
    base = "/mydrive";
  } else {
    return pellix::Failf("share link {}: neither its drive nor its creator is loaded", tvorm::ToString(id));
  }
  std::string rest = CleanPath("/" + cleaned);
  // A share of the whole drive cleans to "/", and returning the base alone avoids a trailing
  // slash.
  return rest == "/" ? base : base + rest;
}

// Fails as a whole when GetPath fails, so a link whose relations are not loaded has no owner view
// unless its resource path is empty. A missing creator by itself is written as null. The password
// hash is reduced to the "hasPassword" flag.
pellix::Result<boost::json::object> FileSharing::OwnerView() const {
  boost::json::value creator = created_by_user ? boost::json::value(created_by_user->BriefObject()) : nullptr;
  boost::json::array with;
  for (const auto& u : shared_with_users) with.push_back(u.BriefObject());
  PX_ASSIGN_OR_RETURN(auto path, GetPath());
  return boost::json::object{{"id", IdValue(id)},
                             {"token", token},
                             {"type", type},
                             {"expiresAt", ExpiresText(expires_at)},
                             {"accessLimit", access_limit},
                             {"createdBy", std::move(creator)},
                             {"driveId", DriveID()},
                             {"path", path},
                             {"accessedTimes", accessed_times},
                             {"sharedWith", std::move(with)},
                             {"hasPassword", HasPassword()},
                             {"driveLocked", drive_locked},
                             {"uploadEnabled", upload_enabled},
                             {"maxUploadFileSize", max_upload_file_size},
                             {"sizeLimitMode", size_limit_mode}};
}

pellix::Result<boost::json::value> FileSharing::ToBrief() const {
  PX_ASSIGN_OR_RETURN(auto o, OwnerView());
  return o;
}

// A "users-only" link asks for a login even if it has a password; the password only splits
// "public" links into "password" and "public".
pellix::Result<boost::json::value> FileSharing::PublicView() const {
  std::string auth;
  if (type == kFileSharingUsersOnly) {
    auth = "user-login";
  } else if (type == kFileSharingPublic) {
    auth = HasPassword() ? "password" : "public";
  } else {
    return pellix::Failf("unknown auth type");
  }
  // Stands in for a creator that is not loaded, so the three name keys are still written. It must
  // live as long as the reference below.
  const User none;
  const User& u = created_by_user ? *created_by_user : none;
  return boost::json::object{
      {"token", token},
      {"authType", auth},
      {"expiresAt", ExpiresText(expires_at)},
      {"accessLimit", access_limit},
      {"createdBy", boost::json::object{{"firstName", u.first_name}, {"lastName", u.last_name}, {"fullName", u.full_name}}},
      {"accessedTimes", accessed_times}};
}

pellix::Result<boost::json::value> FileSharingWithResource::ToBrief() const {
  PX_ASSIGN_OR_RETURN(auto o, link.OwnerView());
  // The "resource" key is written in either case. A locked drive hides the listing even if the
  // caller has loaded it.
  o["resource"] = resource && !link.drive_locked ? boost::json::value(resource->BriefObject()) : nullptr;
  return o;
}

// Both levels can be null: "progress" when no progress is known, and "eta" inside it when there is
// no estimate yet.
pellix::Result<boost::json::value> FileSharingArchiveStatus::ToBrief() const {
  boost::json::value p = nullptr;
  if (progress) {
    p = boost::json::object{{"eta", progress->eta ? boost::json::value_from(*progress->eta) : boost::json::value(nullptr)},
                            {"speed", progress->speed},
                            {"progress", progress->progress}};
  }
  return boost::json::object{{"ready", ready}, {"progress", std::move(p)}};
}

const tvorm::Table<FileSharing>& FileSharingTable() {
  using R = FileSharing;
  // Built once, on the first call. The field storage_profile_id is stored as policy_id. Fields not
  // listed, namely drive_locked and the three relations, do not come from the row and have to be
  // set separately.
  static const tvorm::Table<R> t(
      "file_sharings",
      {Col<R>("id", kPrimaryKey | kDbDefault, &R::id), Col<R>("token", &R::token), Col<R>("type", &R::type),
       Col<R>("expires_at", &R::expires_at), Col<R>("access_limit", &R::access_limit), Col<R>("password", &R::password),
       Col<R>("created_by", &R::created_by), Col<R>("shared_drive_id", &R::shared_drive_id),
       Col<R>("policy_id", &R::storage_profile_id), Col<R>("resource_path", &R::resource_path),
       Col<R>("accessed_times", &R::accessed_times), Col<R>("created_at", kNoUpdate, &R::created_at),
       Col<R>("updated_at", &R::updated_at), Col<R>("revoked_at", &R::revoked_at), Col<R>("upload_enabled", &R::upload_enabled),
       Col<R>("max_upload_file_size", &R::max_upload_file_size), Col<R>("size_limit_mode", &R::size_limit_mode)});
  return t;
}

const tvorm::Table<FileSharingUser>& FileSharingUserTable() {
  using R = FileSharingUser;
  static const tvorm::Table<R> t("file_sharings_users", {Col<R>("file_sharing_id", kPrimaryKey, &R::file_sharing_id),
                                                         Col<R>("user_id", kPrimaryKey, &R::user_id)});
  return t;
}

const tvorm::Table<FileSharingSettings>& FileSharingSettingsTable() {
  using R = FileSharingSettings;
  // The key is a bool that defaults to true in the struct, so default-built settings address the
  // same single row.
  static const tvorm::Table<R> t("file_sharing_settings",
                                 {Col<R>("singleton", kPrimaryKey, &R::singleton),
                                  Col<R>("non_admin_personal_drive_guest_uploads", &R::non_admin_personal_drive_guest_uploads)});
  return t;
}

}  // namespace tavix::model

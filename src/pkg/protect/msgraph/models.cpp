#include "pkg/protect/msgraph/models.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/json_read.h"

namespace tavix::msgraph {

using jsonread::Object;

static pellix::Status FromJSON(const boost::json::value& v, ItemReference& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  return o.Str("path", out.path);
}

static pellix::Status FromJSON(const boost::json::value& v, DriveQuota& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Int("total", out.total));
  PX_TRY(o.Int("used", out.used));
  PX_TRY(o.Int("remaining", out.remaining));
  PX_TRY(o.Int("deleted", out.deleted));
  return o.Str("state", out.state);
}

static pellix::Status FromJSON(const boost::json::value& v, FileSystemInfo& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.TimeOf("createdDateTime", out.created_date_time));
  return o.TimeOf("lastModifiedDateTime", out.last_modified_date_time);
}

static pellix::Status FromJSON(const boost::json::value& v, IdentityUser& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("displayName", out.display_name));
  return o.Str("email", out.email);
}

static pellix::Status FromJSON(const boost::json::value& v, IdentitySet& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.Rec("user", out.user);
}

static pellix::Status FromJSON(const boost::json::value& v, PackageFacet& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.Str("type", out.type);
}

static pellix::Status FromJSON(const boost::json::value& v, SharedOwnerUser& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  return o.Str("displayName", out.display_name);
}

namespace {
struct SharedOwner {
  std::optional<SharedOwnerUser> user;
};
pellix::Status FromJSON(const boost::json::value& v, SharedOwner& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.OptRec("user", out.user);
}
}  // namespace

static pellix::Status FromJSON(const boost::json::value& v, SharedFacet& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("scope", out.scope));
  std::optional<SharedOwner> owner;
  PX_TRY(o.OptRec("owner", owner));
  if (owner) out.owner_user = owner->user;
  return o.Str("sharedDateTime", out.shared_date_time);
}

static pellix::Status FromJSON(const boost::json::value& v, Identity& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("displayName", out.display_name));
  return o.Str("email", out.email);
}

static pellix::Status FromJSON(const boost::json::value& v, GrantedTo& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.OptRec("user", out.user));
  return o.OptRec("group", out.group);
}

static pellix::Status FromJSON(const boost::json::value& v, GrantedToIdentityV2& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.OptRec("user", out.user));
  return o.OptRec("siteUser", out.site_user);
}

static pellix::Status FromJSON(const boost::json::value& v, SharingLink& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("type", out.type));
  PX_TRY(o.Str("scope", out.scope));
  return o.Str("webUrl", out.web_url);
}

static pellix::Status FromJSON(const boost::json::value& v, EmailAddress& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("name", out.name));
  return o.Str("address", out.address);
}

static pellix::Status FromJSON(const boost::json::value& v, MailRecipient& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.Rec("emailAddress", out.email_address);
}

static pellix::Status FromJSON(const boost::json::value& v, FollowupFlag& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.Str("flagStatus", out.flag_status);
}

static pellix::Status FromJSON(const boost::json::value& v, ExportedItem& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("itemId", out.item_id));
  PX_TRY(o.Str("changeKey", out.change_key));
  return o.Str("data", out.data);
}

static pellix::Status FromJSON(const boost::json::value& v, ResourceAccess& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  return o.Str("type", out.type);
}

static pellix::Status FromJSON(const boost::json::value& v, RequiredResourceAccess& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("resourceAppId", out.resource_app_id));
  return o.List("resourceAccess", out.resource_access);
}

static pellix::Status FromJSON(const boost::json::value& v, KeyCredential& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Bytes("customKeyIdentifier", out.custom_key_identifier));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.OptTime("endDateTime", out.end_date_time));
  PX_TRY(o.Bytes("key", out.key));
  PX_TRY(o.Str("keyId", out.key_id));
  PX_TRY(o.OptTime("startDateTime", out.start_date_time));
  PX_TRY(o.Str("type", out.type));
  return o.Str("usage", out.usage);
}

static pellix::Status FromJSON(const boost::json::value& v, AppRole& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.Str("value", out.value));
  PX_TRY(o.Str("description", out.description));
  PX_TRY(o.StrList("allowedMemberTypes", out.allowed_member_types));
  return o.Bool("isEnabled", out.is_enabled);
}

namespace {

// "@removed" kept as it came (its contents are not read).
pellix::Status Removed(const Object& o, std::optional<boost::json::value>& out) {
  if (const auto* v = o.Find("@removed")) out = *v;
  return pellix::Ok();
}

void PutIf(boost::json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}
void PutTimeIf(boost::json::object& o, std::string_view key, const std::optional<Time>& t) {
  if (t) o[key] = FormatTime(*t);
}

}  // namespace

pellix::Status FromJSON(const boost::json::value& v, Organization& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  return o.Str("displayName", out.display_name);
}

pellix::Status FromJSON(const boost::json::value& v, User& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("mail", out.mail));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.Str("userPrincipalName", out.user_principal_name));
  PX_TRY(o.Str("userType", out.user_type));
  PX_TRY(o.Str("givenName", out.given_name));
  PX_TRY(o.Str("surname", out.surname));
  PX_TRY(o.Str("jobTitle", out.job_title));
  PX_TRY(o.Str("mobilePhone", out.mobile_phone));
  PX_TRY(o.Str("officeLocation", out.office_location));
  return Removed(o, out.removed);
}

pellix::Status FromJSON(const boost::json::value& v, Drive& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("driveType", out.drive_type));
  PX_TRY(o.Str("name", out.name));
  return o.Rec("quota", out.quota);
}

pellix::Status FromJSON(const boost::json::value& v, Permission& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.StrList("roles", out.roles));
  PX_TRY(o.OptRec("grantedTo", out.granted_to));
  PX_TRY(o.List("grantedToIdentitiesV2", out.granted_to_identities_v2));
  PX_TRY(o.OptRec("link", out.link));
  PX_TRY(o.OptRec("inheritedFrom", out.inherited_from));
  PX_TRY(o.Bool("hasPassword", out.has_password));
  return o.Str("shareId", out.share_id);
}

pellix::Status FromJSON(const boost::json::value& v, DriveItem& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("name", out.name));
  PX_TRY(o.Str("eTag", out.e_tag));
  PX_TRY(o.Str("cTag", out.c_tag));
  PX_TRY(o.Int("size", out.size));
  PX_TRY(o.TimeOf("createdDateTime", out.created_date_time));
  PX_TRY(o.TimeOf("lastModifiedDateTime", out.last_modified_date_time));
  PX_TRY(o.Rec("parentReference", out.parent_reference));
  PX_TRY(o.Str("@microsoft.graph.downloadUrl", out.download_url));
  PX_TRY(o.OptRec("fileSystemInfo", out.file_system_info));
  PX_TRY(o.OptRec("createdBy", out.created_by));
  PX_TRY(o.OptRec("lastModifiedBy", out.last_modified_by));
  PX_ASSIGN_OR_RETURN(out.file, jsonread::Facet(o, "file"));
  PX_ASSIGN_OR_RETURN(out.folder, jsonread::Facet(o, "folder"));
  PX_TRY(o.OptRec("package", out.package));
  PX_ASSIGN_OR_RETURN(out.deleted, jsonread::Facet(o, "deleted"));
  PX_TRY(o.OptRec("shared", out.shared));
  return o.List("permissions", out.permissions);
}

pellix::Status FromJSON(const boost::json::value& v, InviteResponse& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.List("value", out.value);
}

pellix::Status FromJSON(const boost::json::value& v, UploadSession& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("uploadUrl", out.upload_url));
  PX_TRY(o.Str("expirationDateTime", out.expiration_date_time));
  return o.StrList("nextExpectedRanges", out.next_expected_ranges);
}

pellix::Status FromJSON(const boost::json::value& v, MailFolder& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.Str("parentFolderId", out.parent_folder_id));
  PX_TRY(o.Int32("childFolderCount", out.child_folder_count));
  PX_TRY(o.Int32("unreadItemCount", out.unread_item_count));
  PX_TRY(o.Int32("totalItemCount", out.total_item_count));
  PX_TRY(o.Int("sizeInBytes", out.size_in_bytes));
  PX_TRY(o.Bool("isHidden", out.is_hidden));
  PX_TRY(o.Str("wellKnownName", out.well_known_name));
  return Removed(o, out.removed);
}

pellix::Status FromJSON(const boost::json::value& v, Message& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("subject", out.subject));
  PX_TRY(o.Str("bodyPreview", out.body_preview));
  PX_TRY(o.Str("importance", out.importance));
  PX_TRY(o.Str("parentFolderId", out.parent_folder_id));
  PX_TRY(o.Str("conversationId", out.conversation_id));
  PX_TRY(o.Str("conversationIndex", out.conversation_index));
  PX_TRY(o.Str("changeKey", out.change_key));
  PX_TRY(o.Bool("isRead", out.is_read));
  PX_TRY(o.Bool("isDraft", out.is_draft));
  PX_TRY(o.Bool("hasAttachments", out.has_attachments));
  PX_TRY(o.Str("internetMessageId", out.internet_message_id));
  PX_TRY(o.TimeOf("createdDateTime", out.created_date_time));
  PX_TRY(o.TimeOf("lastModifiedDateTime", out.last_modified_date_time));
  PX_TRY(o.TimeOf("receivedDateTime", out.received_date_time));
  PX_TRY(o.TimeOf("sentDateTime", out.sent_date_time));
  PX_TRY(o.Str("@odata.etag", out.odata_etag));
  PX_TRY(o.OptRec("from", out.from));
  PX_TRY(o.OptRec("sender", out.sender));
  PX_TRY(o.List("toRecipients", out.to_recipients));
  PX_TRY(o.List("ccRecipients", out.cc_recipients));
  PX_TRY(o.List("bccRecipients", out.bcc_recipients));
  PX_TRY(o.List("replyTo", out.reply_to));
  PX_TRY(o.StrList("categories", out.categories));
  PX_TRY(o.OptRec("flag", out.flag));
  return Removed(o, out.removed);
}

pellix::Status FromJSON(const boost::json::value& v, ExportItemsResponse& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  return o.List("value", out.value);
}

pellix::Status FromJSON(const boost::json::value& v, ImportSession& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("importUrl", out.import_url));
  return o.Str("expirationDateTime", out.expiration_date_time);
}

pellix::Status FromJSON(const boost::json::value& v, ImportItemResponse& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("itemId", out.item_id));
  return o.Str("changeKey", out.change_key);
}

pellix::Status FromJSON(const boost::json::value& v, Application& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("appId", out.app_id));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.Str("signInAudience", out.sign_in_audience));
  PX_TRY(o.List("requiredResourceAccess", out.required_resource_access));
  PX_TRY(o.OptTime("createdDateTime", out.created_date_time));
  return o.List("keyCredentials", out.key_credentials);
}

pellix::Status FromJSON(const boost::json::value& v, PasswordCredential& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Bytes("customKeyIdentifier", out.custom_key_identifier));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.OptTime("endDateTime", out.end_date_time));
  PX_TRY(o.Str("hint", out.hint));
  PX_TRY(o.Str("keyId", out.key_id));
  PX_TRY(o.Str("secretText", out.secret_text));
  return o.OptTime("startDateTime", out.start_date_time);
}

pellix::Status FromJSON(const boost::json::value& v, ServicePrincipal& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("appId", out.app_id));
  PX_TRY(o.Str("displayName", out.display_name));
  PX_TRY(o.Str("servicePrincipalType", out.service_principal_type));
  return o.List("appRoles", out.app_roles);
}

pellix::Status FromJSON(const boost::json::value& v, AppRoleAssignment& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("id", out.id));
  PX_TRY(o.Str("principalId", out.principal_id));
  PX_TRY(o.Str("resourceId", out.resource_id));
  PX_TRY(o.Str("appRoleId", out.app_role_id));
  return o.Str("principalType", out.principal_type);
}

pellix::Status FromJSON(const boost::json::value& v, DeviceCodeResponse& out) {
  PX_ASSIGN_OR_RETURN(auto o, Object::Of(v));
  PX_TRY(o.Str("device_code", out.device_code));
  PX_TRY(o.Str("user_code", out.user_code));
  PX_TRY(o.Str("verification_uri", out.verification_uri));
  PX_TRY(o.Int("expires_in", out.expires_in));
  PX_TRY(o.Int("interval", out.interval));
  return o.Str("message", out.message);
}

boost::json::value ToJSON(const Application& app) {
  boost::json::object o;
  PutIf(o, "id", app.id);
  PutIf(o, "appId", app.app_id);
  o["displayName"] = app.display_name;
  PutIf(o, "signInAudience", app.sign_in_audience);
  if (!app.required_resource_access.empty()) {
    boost::json::array list;
    for (const auto& r : app.required_resource_access) {
      boost::json::array access;
      for (const auto& a : r.resource_access) access.push_back(boost::json::object{{"id", a.id}, {"type", a.type}});
      list.push_back(boost::json::object{{"resourceAppId", r.resource_app_id}, {"resourceAccess", std::move(access)}});
    }
    o["requiredResourceAccess"] = std::move(list);
  }
  PutTimeIf(o, "createdDateTime", app.created_date_time);
  if (!app.key_credentials.empty()) {
    boost::json::array list;
    for (const auto& k : app.key_credentials) {
      boost::json::object c;
      if (!k.custom_key_identifier.empty()) c["customKeyIdentifier"] = codec::Base64Std(k.custom_key_identifier);
      PutIf(c, "displayName", k.display_name);
      PutTimeIf(c, "endDateTime", k.end_date_time);
      if (!k.key.empty()) c["key"] = codec::Base64Std(k.key);
      PutIf(c, "keyId", k.key_id);
      PutTimeIf(c, "startDateTime", k.start_date_time);
      PutIf(c, "type", k.type);
      PutIf(c, "usage", k.usage);
      list.push_back(std::move(c));
    }
    o["keyCredentials"] = std::move(list);
  }
  return o;
}

boost::json::value ToJSON(const PasswordCredential& cred) {
  boost::json::object o;
  if (!cred.custom_key_identifier.empty()) o["customKeyIdentifier"] = codec::Base64Std(cred.custom_key_identifier);
  PutIf(o, "displayName", cred.display_name);
  PutTimeIf(o, "endDateTime", cred.end_date_time);
  PutIf(o, "hint", cred.hint);
  PutIf(o, "keyId", cred.key_id);
  PutIf(o, "secretText", cred.secret_text);
  PutTimeIf(o, "startDateTime", cred.start_date_time);
  return o;
}

boost::json::value ToJSON(const InviteUserRequest& req) {
  boost::json::object o;
  o["requireSignIn"] = req.require_sign_in;
  o["sendInvitation"] = req.send_invitation;
  boost::json::array roles;
  for (const auto& r : req.roles) roles.push_back(boost::json::string(r));
  o["roles"] = std::move(roles);
  boost::json::array recipients;
  for (const auto& r : req.recipients) {
    boost::json::object e;
    PutIf(e, "objectId", r.object_id);
    PutIf(e, "email", r.email);
    PutIf(e, "alias", r.alias);
    recipients.push_back(std::move(e));
  }
  o["recipients"] = std::move(recipients);
  return o;
}

std::string FormatTime(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace tavix::msgraph

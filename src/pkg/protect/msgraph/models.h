// The records exchanged with Graph: directory (organization, users), drives and drive
// items, permissions and uploads, mail folders and messages, application registrations
// and their grants, and the Exchange export and import records.
//
// Each record reads from Graph's JSON with FromJSON (members it does not name are
// ignored; a member of the wrong kind fails the read, naming the key); records sent to
// Graph write with ToJSON, leaving out the members marked optional when empty.
// Absent times stay at the zero Time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace tavix::msgraph {

using Time = std::chrono::system_clock::time_point;

// ---- Directory ----

struct Organization {
  std::string id;
  std::string display_name;
};

struct User {
  std::string id;
  std::string mail;
  std::string display_name;
  std::string user_principal_name;
  std::string user_type;
  std::string given_name;
  std::string surname;
  std::string job_title;
  std::string mobile_phone;
  std::string office_location;
  std::optional<boost::json::value> removed;  // "@removed"

  bool IsRemoved() const { return removed.has_value(); }
};

// ---- Drives ----

struct DriveQuota {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t remaining = 0;
  std::int64_t deleted = 0;
  std::string state;
};

struct Drive {
  std::string id;
  std::string drive_type;
  std::string name;
  DriveQuota quota;
};

struct ItemReference {
  std::string id;
  std::string path;
};

struct FileSystemInfo {
  Time created_date_time{};
  Time last_modified_date_time{};
};

struct IdentityUser {
  std::string display_name;
  std::string email;
};

struct IdentitySet {
  IdentityUser user;
};

struct PackageFacet {
  std::string type;
};

struct SharedOwnerUser {
  std::string id;
  std::string display_name;
};

struct SharedFacet {
  std::string scope;
  std::optional<SharedOwnerUser> owner_user;  // "owner": {"user": ...}
  std::string shared_date_time;
};

struct Identity {
  std::string id;
  std::string display_name;
  std::string email;
};

struct GrantedTo {
  std::optional<Identity> user;
  std::optional<Identity> group;
};

struct GrantedToIdentityV2 {
  std::optional<Identity> user;
  std::optional<Identity> site_user;
};

struct SharingLink {
  std::string type;
  std::string scope;
  std::string web_url;
};

struct Permission {
  std::string id;
  std::vector<std::string> roles;
  std::optional<GrantedTo> granted_to;
  std::vector<GrantedToIdentityV2> granted_to_identities_v2;
  std::optional<SharingLink> link;
  std::optional<ItemReference> inherited_from;
  bool has_password = false;
  std::string share_id;
};

struct DriveItem {
  std::string id;
  std::string name;
  std::string e_tag;
  std::string c_tag;
  std::int64_t size = 0;
  Time created_date_time{};
  Time last_modified_date_time{};
  ItemReference parent_reference;
  std::string download_url;  // "@microsoft.graph.downloadUrl"
  std::optional<FileSystemInfo> file_system_info;
  std::optional<IdentitySet> created_by;
  std::optional<IdentitySet> last_modified_by;
  bool file = false;     // "file" present
  bool folder = false;   // "folder" present
  std::optional<PackageFacet> package;
  bool deleted = false;  // "deleted" present
  std::optional<SharedFacet> shared;
  std::vector<Permission> permissions;

  bool IsFile() const { return file; }
  bool IsFolder() const { return folder; }
  bool IsOneNote() const { return package && package->type == "oneNote"; }
  bool IsDeleted() const { return deleted; }
  bool IsShared() const { return shared.has_value(); }
  bool IsNeverShared() const { return !shared.has_value(); }
  const std::string& GetParentID() const { return parent_reference.id; }
};

struct UploadSession {
  std::string upload_url;
  std::string expiration_date_time;
  std::vector<std::string> next_expected_ranges;
};

struct InviteRecipient {
  std::string object_id;
  std::string email;
  std::string alias;
};

struct InviteUserRequest {
  bool require_sign_in = false;
  bool send_invitation = false;
  std::vector<std::string> roles;
  std::vector<InviteRecipient> recipients;
};

struct InviteResponse {
  std::vector<Permission> value;
};

// ---- Mail ----

struct EmailAddress {
  std::string name;
  std::string address;
};

struct MailRecipient {
  EmailAddress email_address;
};

struct FollowupFlag {
  std::string flag_status;
};

struct MailFolder {
  std::string id;
  std::string display_name;
  std::string parent_folder_id;
  std::int32_t child_folder_count = 0;
  std::int32_t unread_item_count = 0;
  std::int32_t total_item_count = 0;
  std::int64_t size_in_bytes = 0;
  bool is_hidden = false;
  std::string well_known_name;
  std::optional<boost::json::value> removed;  // "@removed"

  bool IsDeleted() const { return removed.has_value(); }
};

struct Message {
  std::string id;
  std::string subject;
  std::string body_preview;
  std::string importance;
  std::string parent_folder_id;
  std::string conversation_id;
  std::string conversation_index;
  std::string change_key;
  bool is_read = false;
  bool is_draft = false;
  bool has_attachments = false;
  std::string internet_message_id;
  Time created_date_time{};
  Time last_modified_date_time{};
  Time received_date_time{};
  Time sent_date_time{};
  std::string odata_etag;  // "@odata.etag"
  std::optional<MailRecipient> from;
  std::optional<MailRecipient> sender;
  std::vector<MailRecipient> to_recipients;
  std::vector<MailRecipient> cc_recipients;
  std::vector<MailRecipient> bcc_recipients;
  std::vector<MailRecipient> reply_to;
  std::vector<std::string> categories;
  std::optional<FollowupFlag> flag;
  std::optional<boost::json::value> removed;  // "@removed"

  bool IsDeleted() const { return removed.has_value(); }
};

struct ExportedItem {
  std::string item_id;
  std::string change_key;
  std::string data;
};

struct ExportItemsResponse {
  std::vector<ExportedItem> value;
};

struct ImportSession {
  std::string import_url;
  std::string expiration_date_time;
};

struct ImportItemResponse {
  std::string item_id;
  std::string change_key;
};

// ---- Applications ----

struct ResourceAccess {
  std::string id;
  std::string type;
};

struct RequiredResourceAccess {
  std::string resource_app_id;
  std::vector<ResourceAccess> resource_access;
};

struct KeyCredential {
  std::string custom_key_identifier;  // raw bytes; standard Base64 on the wire
  std::string display_name;
  std::optional<Time> end_date_time;
  std::string key;  // raw bytes; standard Base64 on the wire
  std::string key_id;
  std::optional<Time> start_date_time;
  std::string type;
  std::string usage;
};

struct Application {
  std::string id;
  std::string app_id;
  std::string display_name;
  std::string sign_in_audience;
  std::vector<RequiredResourceAccess> required_resource_access;
  std::optional<Time> created_date_time;
  std::vector<KeyCredential> key_credentials;
};

struct PasswordCredential {
  std::string custom_key_identifier;  // raw bytes; standard Base64 on the wire
  std::string display_name;
  std::optional<Time> end_date_time;
  std::string hint;
  std::string key_id;
  std::string secret_text;
  std::optional<Time> start_date_time;
};

struct AppRole {
  std::string id;
  std::string display_name;
  std::string value;
  std::string description;
  std::vector<std::string> allowed_member_types;
  bool is_enabled = false;
};

struct ServicePrincipal {
  std::string id;
  std::string app_id;
  std::string display_name;
  std::string service_principal_type;
  std::vector<AppRole> app_roles;
};

struct AppRoleAssignment {
  std::string id;
  std::string principal_id;
  std::string resource_id;
  std::string app_role_id;
  std::string principal_type;
};

// ---- Token answers ----

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
  std::string message;
};

struct TokenClaims {
  std::string tid;
  std::string name;
};

// ---- Reading and writing ----

[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, Organization& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, User& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, Drive& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, DriveItem& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, Permission& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, InviteResponse& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, UploadSession& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, MailFolder& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, Message& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, ExportItemsResponse& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, ImportSession& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, ImportItemResponse& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, Application& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, PasswordCredential& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, ServicePrincipal& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, AppRoleAssignment& out);
[[nodiscard]] pellix::Status FromJSON(const boost::json::value& v, DeviceCodeResponse& out);

boost::json::value ToJSON(const Application& app);
boost::json::value ToJSON(const PasswordCredential& cred);
boost::json::value ToJSON(const InviteUserRequest& req);

// A time as Graph writes it: "2026-03-01T07:15:30Z" (UTC, fraction when not zero).
std::string FormatTime(Time t);

}  // namespace tavix::msgraph

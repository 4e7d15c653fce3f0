// The answers of the identity service's rows, as the handlers write them (the API
// document's schemas are made from these records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/qvid/drivelist/drivelist.h"
#include "internal/qvid/knav.h"
#include "pellix/http/router/answer.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::qvid {

namespace router = pellix::http::router;

// ---- a user's credentials ----

struct PersonalShareAnswer {
  // The two flags stand side by side and ShareListOf fills this record by position, so swapping
  // them would still compile and tell clients the wrong state.
  bool enabled = false;
  bool locked = false;
  std::string share_name;
  static router::BodyRules Rules() {
    return {.about = {{"locked", "the drive is encrypted and its key is not loaded"},
                      {"share_name", "the SMB share of the personal drive (\"Personal-Drive\" while it is enabled)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalShareAnswer, (), (enabled, locked, share_name))

struct SharedShareAnswer {
  // The drive's id as tvorm::ToString writes it, since ShareListOf turns the Uuid into text.
  std::string id;
  std::string share_name;
  std::string role;
  bool locked = false;
  std::int64_t updated_at = 0;
  static router::BodyRules Rules() {
    return {.about = {{"role", "the user's role on the drive"}, {"updated_at", "when the role last changed, Unix seconds"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharedShareAnswer, (), (id, share_name, role, locked, updated_at))

// The SMB shares a user reaches.
struct ShareListAnswer {
  PersonalShareAnswer personal;
  // Copied whole from the drive list, not derived from shared_drive_detail. A locked drive shows
  // only in the detail: with "Team" open and "Vault" locked this holds just "Team", while the
  // detail holds both.
  std::vector<std::string> shared;
  std::vector<SharedShareAnswer> shared_drive_detail;
  static router::BodyRules Rules() {
    return {.about = {{"shared", "the shares of the shared drives that are not locked, by name"},
                      {"shared_drive_detail", "every shared drive the user holds a role on, by share name"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ShareListAnswer, (), (personal, shared, shared_drive_detail))

// The shares of a drive list as the credential answer writes them (drivelist::ToJSON's form).
inline ShareListAnswer ShareListOf(const drivelist::DriveList& list) {
  // The personal share is filled by position: enabled, locked, share_name. A new member in
  // PersonalShareAnswer belongs at the end, or this line has to change with it.
  ShareListAnswer out{.personal = {list.personal.enabled, list.personal.locked, list.personal.share_name}, .shared = list.shared};
  for (const auto& d : list.shared_drive_detail) {
    // Also by position. The drives keep the order the list gives them, and a list without shared
    // drives leaves an empty array, not null.
    out.shared_drive_detail.push_back({tvorm::ToString(d.id), d.share_name, d.role, d.locked, d.updated_at});
  }
  return out;
}

struct SMBCredentialAnswer {
  bool enabled = false;
  // GetUserCredentials sets user, password and drives together with enabled. While they are unset
  // their keys are missing from the answer, so a client never sees a null password.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<ShareListAnswer> drives;
  static router::BodyRules Rules() {
    return {.about = {{"user", "the SMB account, \"DOMAIN\\\\name\"; with \"password\" and \"drives\" only while enabled"},
                      {"password", "the SMB account's password"},
                      {"drives", "the shares the account reaches"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SMBCredentialAnswer, (), (enabled, user, password, drives))

struct PersonalDriveStateAnswer {
  bool enabled = false;
  bool locked = false;
};
BOOST_DESCRIBE_STRUCT(PersonalDriveStateAnswer, (), (enabled, locked))

struct PhotoBackupCredentialAnswer {
  // Turned on in the same step as smb.enabled, whatever the state of the personal drive; that
  // state is passed on in personal_drive.
  bool enabled = false;
  PersonalDriveStateAnswer personal_drive;
};
BOOST_DESCRIBE_STRUCT(PhotoBackupCredentialAnswer, (), (enabled, personal_drive))

struct CredentialAnswer {
  // Can be true while smb.enabled is false: the user qualifies, but the drive list or the shadow
  // account's credential could not be read.
  bool enabled = false;
  SMBCredentialAnswer smb;
  PhotoBackupCredentialAnswer photo_backup;
  static router::BodyRules Rules() {
    return {.about = {{"enabled", "the user is active or pending and holds the drive's scope; otherwise everything is off"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CredentialAnswer, (), (enabled, smb, photo_backup))

struct UserCredentialAnswer {
  std::string user_id;
  CredentialAnswer credential;
};
BOOST_DESCRIBE_STRUCT(UserCredentialAnswer, (), (user_id, credential))

struct UserCredentialsAnswer {
  // Nullable writes null where std::optional would drop the key. A default record therefore reads
  // {"credentials":null}, while ids that match no user give an empty list.
  router::Nullable<std::vector<UserCredentialAnswer>> credentials;
  static router::BodyRules Rules() {
    return {.about = {{"credentials", "one a console user among the ids asked for, by id; null when no id was asked for"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UserCredentialsAnswer, (), (credentials))

// ---- the console's credential ----

struct NetworkPortAnswer {
  std::string max_speed;
  std::string address;
};
BOOST_DESCRIBE_STRUCT(NetworkPortAnswer, (), (max_speed, address))

struct GlobalSMBAnswer {
  bool enable = false;
  bool time_machine = false;
  // Stays unset both while SMB is off and while it is on with every port unplugged; enable tells
  // the two apart.
  std::optional<std::vector<NetworkPortAnswer>> network_interfaces;
  std::optional<std::int64_t> port;
  static router::BodyRules Rules() {
    return {.about = {{"enable", "the SMB service is on (and a pool is provisioned)"},
                      {"network_interfaces", "while SMB is on: the connected ports, left out when none is"},
                      {"port", "while SMB is on: 445"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GlobalSMBAnswer, (), (enable, time_machine, network_interfaces, port))

struct PhotoBackupServiceAnswer {
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(PhotoBackupServiceAnswer, (), (enable))

struct HealthAnswer {
  // True only when running and configured both are; an application that runs but is not configured
  // gives false, true, false. FillHealth writes the three by position.
  bool available = false;
  bool running = false;
  bool configured = false;
};
BOOST_DESCRIBE_STRUCT(HealthAnswer, (), (available, running, configured))

struct GlobalCredentialAnswer {
  GlobalSMBAnswer smb;
  PhotoBackupServiceAnswer photo_backup;
  HealthAnswer health;
  // Covers the health, the cloud environment and the SMB facts together, without telling which of
  // them failed. The parts that could be read are still filled in.
  bool has_error = false;
  bool enable = false;
  std::string url_for_remote_access;
  static router::BodyRules Rules() {
    return {.about = {{"health", "the drive application's state on the console"},
                      {"has_error", "a part could not be read: what it tells is its default"},
                      {"enable", "a pool is provisioned"},
                      {"url_for_remote_access", "the address for remote access of the console's cloud environment; empty without one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GlobalCredentialAnswer, (), (smb, photo_backup, health, has_error, enable, url_for_remote_access))

struct GlobalCredentialsAnswer {
  GlobalCredentialAnswer credential;
};
BOOST_DESCRIBE_STRUCT(GlobalCredentialsAnswer, (), (credential))

// ---- the console's identity ----

struct CriticalEventAnswer {
  std::int64_t timestamp = 0;
  std::string event_type;
  std::string event_copy;
  static router::BodyRules Rules() { return {.about = {{"timestamp", "Unix seconds"}}}; }
};
BOOST_DESCRIBE_STRUCT(CriticalEventAnswer, (), (timestamp, event_type, event_copy))

struct KnavMetadataAnswer {
  // Null without an address, whereas critical_events loses its key when there is none. The two
  // kinds of empty follow KnavInfo's own JSON form, so one must not be changed into the other.
  router::Nullable<std::vector<std::string>> drive_login_url;
  std::int64_t used_capacity = 0;
  std::int64_t total_capacity = 0;
  std::optional<std::vector<CriticalEventAnswer>> critical_events;
  static router::BodyRules Rules() {
    return {.about = {{"drive_login_url", "the addresses of the drive's sign-in page; null when there is none"},
                      {"used_capacity", "bytes"},
                      {"total_capacity", "bytes"},
                      {"critical_events", "left out when there is none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(KnavMetadataAnswer, (), (drive_login_url, used_capacity, total_capacity, critical_events))

struct KnavInfoAnswer {
  std::string mac;
  // A plain vector: a console without an address gives an empty list here, not null.
  std::vector<std::string> ip;
  std::string name;
  std::string model;
  KnavMetadataAnswer metadata;
};
BOOST_DESCRIBE_STRUCT(KnavInfoAnswer, (), (mac, ip, name, model, metadata))

// The console's identity as its answer writes it (KnavInfo's own JSON form).
inline KnavInfoAnswer KnavInfoOf(const ::tavix::qvid::KnavInfo& info) {
  // metadata is left at its defaults here and filled below, where the empty lists need a choice of
  // their own.
  KnavInfoAnswer out{.mac = info.mac, .ip = info.ip, .name = info.name, .model = info.model};
  // Assigned only when there is something to assign: an empty vector stored here would be written
  // as an empty list instead of null.
  if (!info.metadata.drive_login_url.empty()) out.metadata.drive_login_url.value = info.metadata.drive_login_url;
  out.metadata.used_capacity = info.metadata.used_capacity;
  out.metadata.total_capacity = info.metadata.total_capacity;
  if (!info.metadata.critical_events.empty()) {
    // emplace() makes the list present before the events go in, which is why it sits behind the
    // test for empty: called without events it would write an empty list where the key has to be
    // missing.
    auto& events = out.metadata.critical_events.emplace();
    for (const auto& e : info.metadata.critical_events) events.push_back({e.timestamp, e.event_type, e.event_copy});
  }
  return out;
}

}  // namespace tavix::api::qvid

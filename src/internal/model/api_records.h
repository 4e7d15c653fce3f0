// Small records that exist to be rendered by one API answer: sign-in counts, online
// users, blocked names, users pending on the identity portal, device and code sign-in
// answers, and the NAS facts published to the identity product.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/basic.h"

namespace tavix::model {

struct PlatformSignInStats {
  std::string type;
  std::int64_t total = 0, remote = 0, local = 0;
};

struct SignInStats {
  std::int64_t count = 0;
  std::optional<std::vector<PlatformSignInStats>> statistics;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct OnlineUsers {
  std::optional<std::vector<Uuid>> users;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"users", IdsOrNull(users)}};
  }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// A list of texts rendered as itself (null when empty): blocked names, pending users.
struct TextList {
  std::vector<std::string> items;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};
using Blacklist = TextList;
using PendingUserList = TextList;

struct DeviceVerificationInfo {
  Uuid device_auth_id{};
  std::string verification_uri, user_code;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{
        {"deviceAuthId", IdValue(device_auth_id)}, {"verificationURI", verification_uri}, {"userCode", user_code}};
  }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct CodeInfo {
  std::string auth_url;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return boost::json::object{{"authURL", auth_url}}; }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct KnavMetadataEvent {
  std::int64_t timestamp = 0;
  std::string event_type, event_copy;
};
struct KnavMetadata {
  std::vector<std::string> drive_login_url;
  std::int64_t used_capacity = 0, total_capacity = 0;
  std::vector<KnavMetadataEvent> critical_events;
};
struct KnavInfo {
  std::string mac;
  std::vector<std::string> ip;
  std::string name, model;
  KnavMetadata metadata;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

}  // namespace tavix::model

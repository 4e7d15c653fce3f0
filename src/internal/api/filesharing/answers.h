// Answers of the file-sharing rows, as the handlers write them.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::filesharing {

struct SharingInfoAnswer {
  bool enabled = false;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"enabled", "whether file sharing is on"}}}; }
};
BOOST_DESCRIBE_STRUCT(SharingInfoAnswer, (), (enabled))

struct SharingSettingsAnswer {
  bool enabled = false;
  bool nonAdminPersonalDriveGuestUploads = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enabled", "whether file sharing is on"},
                      {"nonAdminPersonalDriveGuestUploads", "whether guests may upload into links of users' personal drives"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharingSettingsAnswer, (), (enabled, nonAdminPersonalDriveGuestUploads))

// The "data" of a guest's sign-in, in the legacy envelope.
struct GuestTokenAnswer {
  std::string accessToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"accessToken", "the guest's access token: the JWT header of the link's other guest rows"}}};
  }
};
BOOST_DESCRIBE_STRUCT(GuestTokenAnswer, (), (accessToken))

}  // namespace tavix::api::filesharing

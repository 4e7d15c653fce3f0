// The bodies of the sign-in report rows (keys matched without regard to case; a key given
// twice keeps its last value).
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::access {

// A signed-in user's report of a sign-in.
struct AccessReq {
  std::string LoginType;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"loginType"},
            .allowed = {{"loginType", {"tavix", "cloud_drive_portal", "qvid", "local_drive_portal"}}},
            .about = {{"loginType", "where the user signed in; at most 256 characters, no control characters"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AccessReq, (), (LoginType))

// A report of a failed sign-in, from anyone (limited per address).
struct UnauthenticatedAccessReq {
  std::string LoginType;
  std::string Username;
  std::string ErrorCode;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"loginType"},
            .allowed = {{"loginType", {"tavix", "cloud_drive_portal", "qvid", "local_drive_portal"}}},
            .about = {{"loginType", "where the sign-in failed; at most 256 characters, no control characters"},
                      {"username", "the name that was tried; required for local_drive_portal; at most 256 characters"},
                      {"errorCode", "the client's code for the failure; at most 256 characters"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UnauthenticatedAccessReq, (), (LoginType, Username, ErrorCode))

}  // namespace tavix::api::access

// The bodies the system rows bind (internal/api/bodies.h).
#pragma once

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::systemapi {

struct FanProfileReq {
  std::string profile;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"profile"},
            .about = {{"profile", "the fan profile, one the console offers (such as \"quiet\", \"default\" or \"cooling\"); "
                                  "missing or empty: 400 \"invalid request body\", not offered: 400 \"invalid profile\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(FanProfileReq, (), (profile))

struct PreferenceReq {
  std::optional<bool> showHiddenFiles;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"showHiddenFiles", "whether file listings show hidden files; absent: false"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PreferenceReq, (), (showHiddenFiles))

}  // namespace tavix::api::systemapi

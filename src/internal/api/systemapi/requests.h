// The bodies the system rows bind (internal/api/bodies.h).
#pragma once

#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::systemapi {

// This body says only that a name must be present. Whether the name is one the console offers is
// left to the code that handles the request.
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
  // Optional, so that an absent setting stays distinct from one sent as false, although the rule
  // text gives both the same meaning.
  std::optional<bool> showHiddenFiles;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"showHiddenFiles", "whether file listings show hidden files; absent: false"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PreferenceReq, (), (showHiddenFiles))

// The first-run steps a console has been through: a step sent as true is recorded, never
// taken back.
struct SettingSummaryReq {
  // Each step starts as false, so a step missing from the body reads like one sent as false, and
  // neither undoes a step recorded earlier.
  bool invoked = false;
  bool createdUsers = false;
  bool createdStorageProfiles = false;
  bool createdSharedDrives = false;
  bool alarmManagerInitialized = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"invoked", "true: the first-run wizard was opened"},
                      {"createdUsers", "true: users were made"},
                      {"createdStorageProfiles", "true: storage profiles were made"},
                      {"createdSharedDrives", "true: shared drives were made"},
                      {"alarmManagerInitialized", "true: the alarm settings were made"}}};
  }
};
// Reflection sees the members listed here and no others, so a step added to the struct has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(SettingSummaryReq, (), (invoked, createdUsers, createdStorageProfiles, createdSharedDrives,
                                              alarmManagerInitialized))

}  // namespace tavix::api::systemapi

// The answer of an item's history (GET …/activities), as EncodeFileActivities and the
// route write it: the API document's schema is made from these records, and the
// activity tests hold the encoded activities to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::files {

// The member names are the JSON keys as written, hence fullName here against full_name in
// ActivityUser. None is optional: a guest still has the keys "id" and "avatar", with empty values.
struct ActivityUserAnswer {
  std::string id;
  std::string avatar;
  std::string fullName;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the user's id; empty for a guest of a share link (named by \"fullName\")"}}};
  }
};
// Reflection sees just the members listed here, so a new field has to be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(ActivityUserAnswer, (), (id, avatar, fullName))

// Who did it: a user (or a guest), or the system.
struct ActivityActorAnswer {
  std::optional<ActivityUserAnswer> user;
  // Its presence is the whole message: the system is written as {"system":{}}, with nothing
  // inside.
  std::optional<boost::json::object> system;
};
BOOST_DESCRIBE_STRUCT(ActivityActorAnswer, (), (user, system))

struct ActivityTargetAnswer {
  // An absent list is not an empty one: a snapshot's target is {}, without the key.
  std::optional<std::vector<std::string>> files;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"files", "the items' paths in the drive (a folder's with a trailing \"/\"); left out for the "
                                "actions on the drive itself"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActivityTargetAnswer, (), (files))

struct ActivityTimeRangeAnswer {
  // The time of the oldest record in the run, while `end` is that of the newest; a run of 900 s
  // ending at 1700000000 starts at 1699999100.
  std::int64_t start = 0;
  std::int64_t end = 0;
};
BOOST_DESCRIBE_STRUCT(ActivityTimeRangeAnswer, (), (start, end))

struct FileActivityAnswer {
  std::optional<std::string> source;
  ActivityActorAnswer actor;
  // Left open because its inner shape differs with each action, for example
  // {"create":{"upload":{}}}; the activity tests compare it literally.
  boost::json::object action;
  ActivityTargetAnswer target;
  // Present for a merged run, while `timestamp` is present for a single record.
  std::optional<ActivityTimeRangeAnswer> timeRange;
  std::optional<std::int64_t> timestamp;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"source", {"web", "system", "smb"}}},
            .about = {{"source", "where it was done; left out where that is not known"},
                      {"action", "one key, the action (\"create\", \"upload\", \"rename\", \"trash\", \"copy\" …), and "
                                 "its details"},
                      {"timeRange", "a run of like records merged into one activity: its first and last time, seconds since 1970"},
                      {"timestamp", "a single record's time, seconds since 1970"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileActivityAnswer, (), (source, actor, action, target, timeRange, timestamp))

struct FileActivitiesAnswer {
  std::vector<FileActivityAnswer> activities;
  std::optional<std::string> nextToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"activities", "newest first"},
                      {"nextToken", "there when older activities follow: the next page's \"nextToken\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(FileActivitiesAnswer, (), (activities, nextToken))

}  // namespace tavix::api::files

// Answers of the snapshot deletion rows, as the model renders them
// (model::SnapshotDeletion::ToDetail): the API document's schemas are made from these
// records, and a test holds the rendered answers to them. A snapshot's items are the
// items every row shows (internal/api/item_answers.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::snapshots::resources {

struct DeletionUserAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
};
BOOST_DESCRIBE_STRUCT(DeletionUserAnswer, (), (id, firstName, lastName))

struct DeletionDriveAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(DeletionDriveAnswer, (), (id, name))

struct PersonalDeletionAnswer {
  std::int64_t count = 0;
  std::int64_t total = 0;
  DeletionUserAnswer user;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"count", "snapshots deleted so far"}, {"total", "snapshots the deletion removes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalDeletionAnswer, (), (count, total, user))

struct SharedDeletionAnswer {
  std::int64_t count = 0;
  std::int64_t total = 0;
  DeletionDriveAnswer sharedDrive;
  static pellix::http::router::BodyRules Rules() { return PersonalDeletionAnswer::Rules(); }
};
BOOST_DESCRIBE_STRUCT(SharedDeletionAnswer, (), (count, total, sharedDrive))

// The snapshot deletions under way.
struct SnapshotDeletionAnswer {
  std::int64_t system = 0;
  pellix::http::router::Nullable<std::vector<PersonalDeletionAnswer>> personalDrives;
  pellix::http::router::Nullable<std::vector<SharedDeletionAnswer>> sharedDrives;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"system", "snapshots the system is deleting on its own"},
                      {"personalDrives", "deletions of personal drives' snapshots; null where none was read"},
                      {"sharedDrives", "deletions of shared drives' snapshots; null where none was read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotDeletionAnswer, (), (system, personalDrives, sharedDrives))

}  // namespace tavix::api::snapshots::resources

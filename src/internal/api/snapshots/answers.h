// Answers of the snapshot rows of personal and shared drives, as the snapshot models render
// them (model::Snapshot::Object, model::SharedDriveSnapshot::ToBrief): the API document's
// schemas are made from these records, and a test holds the rendered answers to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::snapshots {

struct SnapshotDriveAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SnapshotDriveAnswer, (), (id, name))

// A shared-drive snapshot's WORM lock. "retention" is "forever", a duration
// ({"value", "unit"}) or null; the document gives its schema.
struct SnapshotWormAnswer {
  std::string lockKind;
  std::optional<boost::json::value> retention;
  std::optional<std::string> expiresAt;
  bool expired = false;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"lockKind", {"immutable", "standard", "none"}}},
            .about = {{"retention", "how long an immutable lock lasts: \"forever\" or a duration"},
                      {"expiresAt", "RFC 3339: when an immutable lock ends; absent for one without end"},
                      {"expired", "whether an immutable lock's end has passed (the snapshot then reads unlocked)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotWormAnswer, (), (lockKind, retention, expiresAt, expired))

// A snapshot of a drive.
struct SnapshotAnswer {
  std::string id;
  std::string name;
  std::string description;
  bool locked = false;
  std::string createdAt;
  std::optional<SnapshotDriveAnswer> sharedDrive;
  std::optional<SnapshotWormAnswer> worm;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"locked", "a locked snapshot is kept when the drive's oldest ones are rotated out"},
                      {"createdAt", "RFC 3339"},
                      {"sharedDrive", "a shared drive's snapshot: its drive"},
                      {"worm", "a WORM shared drive's snapshot with a lock: the lock"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotAnswer, (), (id, name, description, locked, createdAt, sharedDrive, worm))

}  // namespace tavix::api::snapshots

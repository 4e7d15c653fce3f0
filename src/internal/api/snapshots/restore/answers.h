// Answers of the restore mismatch rows, as the handlers write them (the API document's
// schemas are made from these records).
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::snapshots::restore {

struct MismatchSnapshotAnswer {
  std::string id;
  std::string createdAt;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"createdAt", "RFC 3339"}}}; }
};
BOOST_DESCRIBE_STRUCT(MismatchSnapshotAnswer, (), (id, createdAt))

struct MismatchDriveAnswer {
  std::string driveType;
  std::string driveId;
  std::string driveName;
  pellix::http::router::Nullable<std::vector<MismatchSnapshotAnswer>> snapshots;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"snapshots", "the drive's snapshots the restore found; null when there are none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MismatchDriveAnswer, (), (driveType, driveId, driveName, snapshots))

// A drive whose snapshots no longer fit its settings after a configuration restore.
struct MismatchAnswer {
  std::string id;
  std::string service;
  std::string reason;
  MismatchDriveAnswer snapshot;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"service", {"snapshot"}}},
            .about = {{"reason", "why the drive differs (\"retention_limit_exceeded\": it holds more snapshots than its setting keeps)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(MismatchAnswer, (), (id, service, reason, snapshot))

}  // namespace tavix::api::snapshots::restore

// The required collaborators of the snapshot routes that a test does not look at, each a
// stand-in that does nothing: no drive is locked or unlocked, nobody is told, no user has
// a name, no drive is on a found pool. Members the test set stay as they are.
#pragma once

#include <memory>
#include <string>

#include "internal/api/snapshots/drives.h"

namespace tavix::api::snapshots::snapshotstest {

class QuietReporter final : public Reporter {
 public:
  void NotifyPDTake(const model::Uuid&, const model::PersonalDriveSnapshot&, const std::string&) override {}
  void NotifySDTake(const model::Uuid&, const model::SharedDriveSnapshot&, const std::string&) override {}
  void NotifyPDRestore(const model::Uuid&, const model::Uuid&, const model::Snapshot&, const pellix::Status&) override {}
  void NotifySDRestore(const model::Uuid&, const model::Snapshot&, const pellix::Status&) override {}
  void Activity(const SnapshotActivity&) override {}
  void Event(const SnapshotEvent&) override {}
  void ResourceUpdated(const drivepath::PathHelper&) override {}
};

inline void QuietCollaborators(Deps& d) {
  if (!d.reporter) d.reporter = std::make_shared<QuietReporter>();
  auto ok = [](const pellix::Context&, const drivepath::PathHelper&) { return pellix::Status(pellix::Ok()); };
  if (!d.locker.lock_drive) d.locker.lock_drive = ok;
  if (!d.locker.check_and_unlock_drive) d.locker.check_and_unlock_drive = ok;
  if (!d.identity) {
    d.identity = [](const std::string&) -> pellix::Result<Deps::Names> { return Deps::Names{}; };
  }
  if (!d.on_found_pool) d.on_found_pool = [](const pellix::Context&, const std::string&) { return false; };
}

}  // namespace tavix::api::snapshots::snapshotstest

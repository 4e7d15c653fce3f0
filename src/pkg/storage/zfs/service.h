// The storage service for consoles whose pools are ZFS pools. It follows the pools through
// the storage-core tool's pool status (read every five seconds and whenever a caller wants
// it at once), the disks and SSD cache slots through the firmware's two slot streams, and
// publishes every change as a storage event. Once the console's storage import unit has
// been active, stored pools the status never names are "storageNotFound"; disks that fail
// or turn at risk are recorded for the analytics report.
//
//   auto svc = zfs::New({.log = log, .db = db, .settings = settings});  // loads stored pools
//   svc->Connect();     // task handler, firmware connection, poll, stream readers, import watch
//   svc->GetStorage();  // pools, disks and cache slots as last seen
//   svc->Disconnect();  // stops and joins every task of the backend
//
// Pools are created, given new groups, widened and deleted, members replaced, global hot
// spares added and taken away and scrubs driven through tasks of their own: the request is
// checked and its pool and disks marked under one mutex, the task runs on the multiple
// task handler, and the subtasks' events promote, store and clear what they marked. Taking
// a member offline or online, removing it for good and erasing a foreign disk run the tool
// on the caller's thread; SMART self-tests run on the shared test manager. A vdev is never
// removed from its pool nor changed to another level. The SSD-cache operations, and
// deleting a pool with an SSD cache, are refused with ErrNotAvailable until they are built
// on this backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/service.h"
#include "pkg/storage/settings.h"

namespace tavix::pkg::storage::zfs {

// The time limit of the short status commands of a refresh.
inline constexpr std::chrono::seconds kZfsCommandTimeout{3};
inline constexpr std::chrono::seconds kPollInterval{5};

// Required: log and db (Check, when the backend is made); the others say what their
// absence means.
struct Options {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;  // the stored pools, disks and SMART tests
  Settings settings;
  // Whether a device runs SMART self-tests; by default smartctl's capability query.
  std::function<bool(const std::string& device)> smart_support;
  // The poll's ticks, the removal grace and the debounce; the system clock by default.
  pellix::clock::Clock* clock = nullptr;
  // The pool status document; by default `tavstgcore pool status` from the tool folders.
  std::function<pellix::Result<std::string>(const pellix::Context&)> pool_status;
  // A system unit's state through the configuration service; without it the storage
  // import unit is never watched (and stored pools the status never names stay "mounting").
  std::function<pellix::Result<std::string>(const pellix::Context&, const std::string& unit)> service_state;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("zfs::Options", {PX_MEMBER(log), PX_MEMBER(db)});
  }
};

// The console's unit that imports the ZFS pools found on the disks at start.
inline constexpr std::string_view kStorageImportService = "tavstorage-import.service";

// Builds the backend and loads its stored pools; does not connect. Refuses options without
// a required member (pellix::MissingDependency).
[[nodiscard]] std::shared_ptr<Service> New(Options options);

// One status refresh now, as the poll makes every five seconds (for a service of New).
void RefreshPools(Service& service);

// The used bytes and capacity (used plus available) of a pool's root dataset, read now
// (for a service of New; any other service fails).
[[nodiscard]] pellix::Result<PoolSpace> ReadPoolRootSpace(Service& service, const pellix::Context& ctx,
                                                          const std::string& pool_id);

inline constexpr pellix::Sentinel ErrNotAvailable{"storage operation not available on this console yet"};

}  // namespace tavix::pkg::storage::zfs

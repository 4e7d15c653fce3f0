// The manager's system events, each as a legacy event with its catalogue message: a
// password change, the removal of a pool's encryption, the unlock of a pool's encrypted
// drives and their lock when the pool became ready, naming the acting user (not for the
// lock) and the pool ("Storage Pool <number>"); and the drives of a finished encryption or
// decryption batch: one event for those that succeeded, one per drive that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/encryption/storage/manager.h"
#include "pkg/storage/records.h"

namespace tavix::storageevent {
class Reporter;
}

namespace tavix::encryption::storage {

// The pool's record as the pool-readiness manager has it.
using PoolRecordFn = std::function<pellix::Result<pkg::storage::Pool>(const std::string& pool_id)>;

// A pool whose record cannot be read gets no event (logged at warning level).
[[nodiscard]] std::shared_ptr<Events> NewSystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record,
                                                      pellix::logger::LoggerPtr log);

// What the drive events look up. A lookup that is absent or fails keeps the name the task
// manager gave the drive, respectively skips the event that needed it (logged).
struct DriveEventSources {
  // The display name of the user the storage profile is applied to.
  std::function<pellix::Result<std::string>(const pellix::Context&, const std::string& profile_id)> owner_name;
  // The storage profile's own name (a removed user's drive in the system trash).
  std::function<pellix::Result<std::string>(const pellix::Context&, const std::string& profile_id)> profile_name;
  // The drive's usage in bytes with pending writes counted; nullopt when the configuration
  // service has no quota information for it.
  std::function<pellix::Result<std::optional<std::int64_t>>(const pellix::Context&, const std::string& drive_full_path)>
      drive_usage;
};

[[nodiscard]] std::shared_ptr<DriveEvents> NewDriveEvents(std::shared_ptr<storageevent::Reporter> reporter,
                                                          DriveEventSources sources, pellix::logger::LoggerPtr log);

// The space an encryption needs beyond a drive's usage, as the events show it: 1.5 times
// the usage in units of 1000 ("1.5 GB", "185 MB").
[[nodiscard]] std::string RequiredSpaceText(std::int64_t usage_bytes);

}  // namespace tavix::encryption::storage

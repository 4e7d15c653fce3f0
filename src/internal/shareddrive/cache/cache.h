// A read-through cache of shared drives by name and by id, with the users who should
// hear about each drive (the managers, then the drive's members), for the realtime
// notifications: within 30 seconds of a load a drive is served from memory, and
// concurrent misses for one key share one load. Items are replaced by newer loads and
// never removed; a failed load leaves the old item in place.
//
//   cache::SharedDriveCache c(db);
//   PX_ASSIGN_OR_RETURN(auto drive, c.GetSharedDrive(ctx, "Team"));
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/thread/singleflight.h"

namespace tavix::shareddrive::cache {

class SharedDriveCache {
 public:
  // Required: none (tuning values, each with its default).
  struct Options {
    std::chrono::steady_clock::duration ttl = std::chrono::seconds(30);
    std::chrono::steady_clock::duration query_timeout = std::chrono::seconds(2);
    pellix::clock::Clock* clock = nullptr;  // the real clock when null
  };
  explicit SharedDriveCache(std::shared_ptr<pellix::database::Service> db) : SharedDriveCache(std::move(db), Options{}) {}
  SharedDriveCache(std::shared_ptr<pellix::database::Service> db, Options options);

  // The drive record, shared by every reader; kResourceNotFound of the database layer for
  // an unknown drive.
  [[nodiscard]] pellix::Result<std::shared_ptr<const model::SharedDrive>> GetSharedDrive(const pellix::Context& ctx,
                                                                                        const std::string& name);
  [[nodiscard]] pellix::Result<std::shared_ptr<const model::SharedDrive>> GetSharedDriveByID(
      const pellix::Context& ctx, const std::string& id);
  // The managers' user ids followed by the members' (as text).
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetUserIDs(const pellix::Context& ctx, const std::string& name);

 private:
  struct Item {
    std::shared_ptr<const model::SharedDrive> drive;
    std::vector<std::string> managers, members;
    pellix::clock::TimePoint loaded;
  };
  using Loaded = pellix::Result<std::shared_ptr<const Item>>;
  struct Index {
    std::map<std::string, std::shared_ptr<const Item>> items;
    pellix::thread::SingleFlight<std::string, Loaded> loads;  // loads under way, by key
  };

  Loaded Get(const pellix::Context& ctx, Index& index, const std::string& key, bool by_id);
  Loaded Load(const pellix::Context& ctx, const std::string& key, bool by_id);

  std::shared_ptr<pellix::database::Service> db_;
  Options options_;
  pellix::clock::Clock& clock_;
  std::shared_mutex mu_;  // the items of both indexes
  Index by_name_, by_id_;
};

}  // namespace tavix::shareddrive::cache

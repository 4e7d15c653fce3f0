// Global hot spares serve every pool of their location: a spare that one pool of a location
// holds as available is added as a spare to each other pool there. The synchroniser keeps
// this true with one pass a minute and one pass on request (a pool was added), and refreshes
// the pools after each pass so the spares just added are seen.
//
//   HotSpareSynchroniser sync({.log = log, .spare_map = ..., .location = ..., .refresh = ...,
//                              .add_spare = ...});
//   group.Go([&](auto& ctx) { sync.Run(ctx); });            // the passes
//   group.Go([&](auto& ctx) { sync.Tick(ctx, clock); });     // the minute's signal
//   sync.Trigger();                                          // never waits
//
// Requests that arrive while a pass runs cause at most one further pass. The synchroniser
// holds no state between passes and no lock while a tool runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

class HotSpareSynchroniser {
 public:
  // Required: log, spare_map, location and add_spare (Check, when the synchroniser is
  // made).
  struct Deps {
    pellix::logger::LoggerPtr log;
    // Pool name → its usable spares by name.
    std::function<std::map<std::string, std::map<std::string, ZfsSpare>>()> spare_map;
    // The location (enclosure) of a pool's disks.
    std::function<pellix::Result<std::string>(const std::string& pool)> location;
    std::function<void()> refresh;  // empty: the pools are not read again after a pass
    // Adds the spare (its member name) to the pool.
    std::function<pellix::Status(const pellix::Context& ctx, const std::string& pool, const std::string& spare)>
        add_spare;
    std::chrono::nanoseconds interval = std::chrono::seconds(60);

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("zfs::HotSpareSynchroniser::Deps",
                                    {PX_MEMBER(log), PX_MEMBER(spare_map), PX_MEMBER(location), PX_MEMBER(add_spare)});
    }
  };
  explicit HotSpareSynchroniser(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))) {}

  // Asks for a pass; a request already pending absorbs this one.
  void Trigger();
  // Runs one pass per request until ctx ends.
  void Run(const pellix::Context& ctx);
  // Requests a pass every interval until ctx ends.
  void Tick(const pellix::Context& ctx, pellix::clock::Clock& clock);
  // One pass: the errors of every location joined, one per line.
  pellix::Status Pass(const pellix::Context& ctx);

 private:
  pellix::Status SyncLocation(const pellix::Context& ctx, const std::string& location,
                              const std::map<std::string, std::map<std::string, ZfsSpare>>& pools);

  Deps d_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tavix::pkg::storage::zfs

// The daemon's collaborators over the rest of the system: the sealer and roller over the
// configuration-service client, the list of WORM drives from the shared-drive table, and
// the file-activity reporter of the system source.
#pragma once

#include <memory>

#include "internal/fileactivity/client.h"
#include "internal/worm/daemon.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::worm {

// Expiry as the service takes it: Unix seconds, kForeverAtimeSec for none.
[[nodiscard]] std::int64_t ExpirySeconds(const std::optional<Time>& expiry);

// Seals through the configuration service. A refused seal of a file open for writing
// (status 423) is also kErrSealDeferred, a vanished file (404) also kErrSealFileGone.
class TvdcSealer final : public Sealer {
 public:
  explicit TvdcSealer(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status ConvertToImmutable(const pellix::Context& ctx, const std::string& path) override;
  pellix::Status Extend(const pellix::Context& ctx, const std::string& path, const std::optional<Time>& expiry) override;
  pellix::Status Seal(const pellix::Context& ctx, const std::string& path, bool append_only,
                      const std::optional<Time>& expiry) override;

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// Rolls and resets autolock snapshots; time-outs (504), over-cap lists (413) and
// cancellations by a reset (499) are also kErrRollTimedOut, kErrRollOverCap, kErrRollCanceled.
class TvdcRoller final : public Roller {
 public:
  explicit TvdcRoller(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status WormAutolockReset(const pellix::Context& ctx, const std::string& data_root) override;
  pellix::Result<RollResult> WormAutolockRollAndDiff(const pellix::Context& ctx, const std::string& data_root,
                                                     bool advance_previous) override;

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// The sentinel mappings of both adapters (visible for tests).
[[nodiscard]] pellix::Error MapSealError(pellix::Error err);
[[nodiscard]] pellix::Error MapRollError(pellix::Error err);

// Active and deactivated shared drives with retention settings, with their data roots.
class DBScanner final : public DriveScanner {
 public:
  explicit DBScanner(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}
  pellix::Result<std::vector<DriveTarget>> WormDrives(const pellix::Context& ctx) override;
  // The WORM drives of one pool (id text and data root).
  pellix::Result<std::vector<DriveTarget>> PoolDrives(const pellix::Context& ctx, const std::string& pool_id);

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

// Item-locked and item-expired activities through a file-activity client (the acting
// user is the nil UUID).
class ClientActivity final : public ActivityReporter {
 public:
  explicit ClientActivity(std::shared_ptr<fileactivity::Client> c) : c_(std::move(c)) {}
  void ItemLocked(const Uuid& drive, const std::string& path, const std::string& lock_status,
                  const std::optional<Time>& until, const model::WormLockAfter& delay) override;
  void ItemExpired(const Uuid& drive, const std::string& path) override;

 private:
  std::shared_ptr<fileactivity::Client> c_;
};

}  // namespace tavix::worm

// Removes everything that belongs to snapshots whose rows are gone: the snapshot folder
// (handed to the configuration service, normally as a deferred deletion) and the
// snapshot's thumbnail, streaming and metadata folders, which are removed here relative
// to the pool's service directory without following links. A durable removal list per
// drive keeps the ids whose resources must still go; the cores add to it in the
// transaction that deletes the rows, the cleaner adds the ids it failed on, and the
// periodic clean-up works it off (DeleteLegacy...), so a failure or a restart is finished
// later.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/model/snapshot.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot::cleaner {

// Called with a snapshot folder's path before the folder is deleted.
using SnapshotResourceDeleteFn = std::function<pellix::Status(const std::string& snapshot_dir)>;
// Told the drive (id text) and the number of snapshots about to go to deferred deletion.
using PreAnnounceFn = std::function<void(const std::string& drive_id, int count)>;

// The configuration service's snapshot deletion.
class SnapshotDeleter {
 public:
  virtual ~SnapshotDeleter() = default;
  // deferred: queue for deferred deletion under custom_name; otherwise delete at once.
  [[nodiscard]] virtual pellix::Status DeleteSnapshot(const std::string& snapshot_dir, bool deferred,
                                                      const std::string& custom_name) = 0;
};

// Removal lists, on any querier (a core's transaction or the cleaner's own handle).
// Adding an id already listed changes nothing.
[[nodiscard]] pellix::Status AddRemovals(pellix::database::Querier& q, bool personal, const model::Uuid& drive_id,
                                         const std::vector<model::Uuid>& ids);
[[nodiscard]] pellix::Result<std::vector<model::Uuid>> DriveRemovals(pellix::database::Querier& q, bool personal,
                                                                     const model::Uuid& drive_id);
[[nodiscard]] pellix::Status DropRemovals(pellix::database::Querier& q, bool personal, const model::Uuid& drive_id,
                                          const std::vector<model::Uuid>& ids);
[[nodiscard]] pellix::Result<std::set<model::Uuid>> AllRemovals(pellix::database::Querier& q, bool personal);

class ResourceCleaner {
 public:
  virtual ~ResourceCleaner() = default;
  [[nodiscard]] virtual pellix::Status AddPDSnapshotResourceTargets(pellix::database::Querier& q, const model::Uuid& user_id,
                                                                    const std::vector<model::Uuid>& ids) = 0;
  [[nodiscard]] virtual pellix::Status AddSDSnapshotResourceTargets(pellix::database::Querier& q,
                                                                    const model::Uuid& shared_drive_id,
                                                                    const std::vector<model::Uuid>& ids) = 0;
  virtual void AddSnapshotResourceDeleteHooks(std::vector<SnapshotResourceDeleteFn> hooks) = 0;
  [[nodiscard]] virtual pellix::Status DeleteLegacyPDSnapshotResources(const model::Uuid& user_id,
                                                                       const drivepath::PathHelper& ph) = 0;
  [[nodiscard]] virtual pellix::Status DeleteLegacySDSnapshotResources(const model::Uuid& shared_drive_id,
                                                                       const drivepath::PathHelper& ph) = 0;
  [[nodiscard]] virtual pellix::Status DeletePDSnapshotResources(const model::Uuid& user_id, const drivepath::PathHelper& ph,
                                                                 bool prioritized, bool deferred,
                                                                 const std::vector<model::Uuid>& ids) = 0;
  [[nodiscard]] virtual pellix::Status DeleteSDSnapshotResources(const model::Uuid& shared_drive_id,
                                                                 const drivepath::PathHelper& ph, bool prioritized,
                                                                 bool deferred, const std::vector<model::Uuid>& ids) = 0;
  [[nodiscard]] virtual pellix::Result<std::set<model::Uuid>> GetPDSnapshotResourceTargets(pellix::database::Querier& q) = 0;
  [[nodiscard]] virtual pellix::Result<std::set<model::Uuid>> GetSDSnapshotResourceTargets(pellix::database::Querier& q) = 0;
  virtual void SetPreAnnounceFn(PreAnnounceFn fn) = 0;
};

// The database handle is the cleaner's own (outside any transaction).
[[nodiscard]] std::shared_ptr<ResourceCleaner> NewResourceCleaner(std::shared_ptr<pellix::database::Service> db,
                                                                  std::shared_ptr<SnapshotDeleter> deleter,
                                                                  pellix::logger::LoggerPtr logger);

}  // namespace tavix::snapshot::cleaner

namespace tavix::drive_config::client {
class Client;
}
namespace tavix::snapshot::cleaner {
// The deleter over the configuration service's client.
[[nodiscard]] std::shared_ptr<SnapshotDeleter> NewClientDeleter(std::shared_ptr<drive_config::client::Client> client);
}  // namespace tavix::snapshot::cleaner

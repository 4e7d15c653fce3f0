// How much snapshot deletion work is pending, per drive. The deferred-deletion cleaner
// tells the tracker each time its queue changes; when an item has ended, the drive's
// web clients are told how many of its snapshot deletions are left and the running total
// (the most seen pending since its queue was last empty, raised ahead of time by the
// snapshot resource cleaner's pre-announcements). The snapshot API asks for the pending
// counts the calling user may see.
//
// Pending names are deferred-deletion names; a name that does not parse is "system"
// work. Totals live in memory only, under one short lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/model/snapshot_overview.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace pellix::database {
class Service;
}
namespace tavix::drives {
class Drives;
class GroupLookup;
}  // namespace tavix::drives
namespace tavix::zulmgo {
class Client;
}
namespace tavix::notification {
class Manager;
}

namespace tavix::snapshot::deletion {

// A drive the caller may see (NFS-isolated drives are never listed).
struct VisibleDrive {
  std::string id;
  std::string type;      // "shared", "usb" or "personal"
  std::string owner_id;  // personal drives
  std::string name;
};

// What the tracker reads of the database and the identity service.
class Source {
 public:
  virtual ~Source() = default;
  // The owner of a personal drive with the identity service's names merged in.
  [[nodiscard]] virtual pellix::Result<model::UserIDName> PersonalDriveOwner(const pellix::Context& ctx,
                                                                            const model::Uuid& user_id) = 0;
  [[nodiscard]] virtual pellix::Result<model::SharedDriveIDName> SharedDrive(const pellix::Context& ctx,
                                                                            const model::Uuid& drive_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsManager(const pellix::Context& ctx, const std::string& user_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<model::Uuid>> GroupIDs(const pellix::Context& ctx,
                                                                          const std::string& user_id) = 0;
  // Drives that are not NFS-isolated: all of them for a manager, otherwise those the user
  // reaches directly or through the groups.
  [[nodiscard]] virtual pellix::Result<std::vector<VisibleDrive>> Drives(const pellix::Context& ctx,
                                                                        const std::string& user_id, bool manager,
                                                                        const std::vector<model::Uuid>& groups) = 0;
  // The identity service's users by id (one request), and one user.
  [[nodiscard]] virtual pellix::Result<std::map<model::Uuid, model::UserIDName>> IdentityUsers(
      const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<model::UserIDName> IdentityUser(const pellix::Context& ctx,
                                                                      const model::Uuid& user_id) = 0;
};

// The source over the database, the drive facade, the group lookup and the identity
// service (any may be null: its lookups then fail as unavailable).
[[nodiscard]] std::shared_ptr<Source> NewDatabaseSource(std::shared_ptr<pellix::database::Service> db,
                                                        std::shared_ptr<const drives::Drives> drives,
                                                        std::shared_ptr<const drives::GroupLookup> groups,
                                                        std::shared_ptr<zulmgo::Client> identity);

// Where notices go: the realtime notification layer stamps and addresses them.
using Notify = std::function<void(const model::SnapshotDeletionNotif&)>;

class DeletionManager {
 public:
  DeletionManager(std::shared_ptr<Source> source, Notify notify, pellix::logger::LoggerPtr logger);

  // `count` snapshots of the drive (id text) are about to go to deferred deletion.
  void PreAnnounce(const std::string& drive_id, int count);
  // The cleaner's change hook: `name` changed, `pending` is what is still queued.
  void OnSnapshotDeletionChange(const std::string& name, const std::vector<std::string>& pending);
  // The pending counts the user may see.
  [[nodiscard]] pellix::Result<model::SnapshotDeletion> GetSnapshotDeletion(const pellix::Context& ctx,
                                                                           const std::vector<std::string>& pending,
                                                                           const std::string& user_id);
  // The drive's present total (0 when it has none).
  [[nodiscard]] int Total(const std::string& drive_id) const;

 private:
  [[nodiscard]] pellix::Result<model::SnapshotDeletionNotif> BuildNotice(const std::string& name,
                                                                         const std::vector<std::string>& pending,
                                                                         int total);

  std::shared_ptr<Source> source_;
  Notify notify_;
  pellix::logger::LoggerPtr log_;
  mutable std::mutex totals_mu_;
  std::map<std::string, int> totals_;
};

// A tracker whose notices go through the notification manager (null: none are sent).
[[nodiscard]] std::shared_ptr<DeletionManager> NewDeletionManager(std::shared_ptr<Source> source,
                                                                  std::shared_ptr<notification::Manager> notifications,
                                                                  pellix::logger::LoggerPtr logger);

}  // namespace tavix::snapshot::deletion

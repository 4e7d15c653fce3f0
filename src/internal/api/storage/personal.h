// The personal-drive storage routes: managers read all personal drives, give a user a
// personal drive (activation with a quota on a pool) and change its quota; a user reads
// the own drive. They are rows of the framework's legacy table under "/api", answered
// in its envelope. Every route needs a signed-in console user; the storage profile id in
// a path is a lower-case UUID (the table's pattern).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "brevane/pkg/restful/restful.h"
#include "internal/userservice/userservice.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::archive {
class Manager;
}

namespace tavix::api::storage {

// The download-archive store the archive routes build into, set once the store exists
// (it is made after these routes), and the notices of a build for the client that asked.
struct ArchiveStore {
  std::shared_ptr<std::shared_ptr<archive::Manager>> manager = std::make_shared<std::shared_ptr<archive::Manager>>();
  std::function<void(const std::string& event, const std::string& user_id, boost::json::object data)> notify;
};

// The personal drives being transferred now (storage profile id to the receiving user's
// id), in memory only: a drive is in it from the start of its transfer request until the
// request returns, so a second transfer of the same drive is refused meanwhile.
class TransferringDrives {
 public:
  // False when the drive is already being transferred.
  [[nodiscard]] bool Add(const std::string& id, const std::string& target);
  void Delete(const std::string& id);
  [[nodiscard]] bool Exist(const std::vector<std::string>& ids) const;
  [[nodiscard]] std::optional<std::string> GetTransferTo(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> drives_;
};

// Required: log, db, identity, users, events, console_owner_id, pools, drive_updated,
// drive_deleted (Check, when the routes are built); the others say what
// their absence means.
struct PersonalDriveDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::Client> identity;
  userservice::UserService* users = nullptr;
  std::shared_ptr<userservice::EventCenter> events;  // the system events of drive changes
  bool zfs = false;  // false: the pools are Btrfs
  // The console owner's id (nil while unknown).
  std::function<model::Uuid()> console_owner_id;
  // The drives being transferred; the default is a set of the routes' own.
  std::shared_ptr<TransferringDrives> transferring = std::make_shared<TransferringDrives>();
  // Which pools are read-only found pools.
  std::shared_ptr<const userservice::PoolReadiness> pools;
  // The archive store of unused drives; its manager slot empty: archive requests fail.
  ArchiveStore archives;
  // The owner's web clients told that a personal drive was made or changed (by the
  // owner's user name) and that one was deleted (owner id, drive id).
  std::function<void(const std::string& username)> drive_updated;
  std::function<void(const std::string& user_id, const std::string& drive_id)> drive_deleted;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::storage::PersonalDriveDeps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(identity), PX_MEMBER(users), PX_MEMBER(events),
                                   PX_MEMBER(console_owner_id), PX_MEMBER(pools),
                                   PX_MEMBER(drive_updated), PX_MEMBER(drive_deleted)});
  }
};

// GET and POST "/v1/systems/storage/personal", PATCH "/v1/systems/storage/personal",
// GET "/v1/systems/storage/personal/{storageProfileId}", POST
// "/v1/systems/storage/personal/transfer", POST
// "/v1/systems/storage/personal/batch-operation" (activate, deactivate or delete several
// drives of users who are gone or deactivated), the stream of an unused drive and its
// archives built in the background (create, download, delete), with the family's
// handler names.
struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
[[nodiscard]] std::vector<NamedRoute> PersonalDriveRoutes(std::shared_ptr<const PersonalDriveDeps> deps);

}  // namespace tavix::api::storage

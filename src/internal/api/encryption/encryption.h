// The pool and drive encryption routes of the framework's legacy table (family
// "encryption", under "/api"): the owner sets up, changes and removes a storage pool's
// encryption password and downloads its recovery key; drive managers see which pools have
// a password and obtain the short-lived token ("Authorization", with or without "Bearer ")
// that every change to a pool's encryption needs; the owner encrypts and decrypts drives,
// clears their encryption errors, asks how long that takes and downloads the list of items
// that stopped a drive's encryption; managers read and query the drives' encryption state
// and unlock a locked pool; anyone signed in reads lock states and the own drive's state.
//
// The handlers are thin: the pool encryption manager does the work, the checks of
// checks.h refuse NFS and WORM clashes before it is called, and every failure is logged
// once and answered through SendEncryptionError.
#pragma once

#include "pellix/required.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/encryption/storage/manager.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "internal/model/shared_drive.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::strchecker {
class CheckerFactory;
}

namespace tavix::api::encryption {

// Required: log, db, manager, m365_task_bytes (Check, when the routes are built).
struct Deps {
  pellix::logger::LoggerPtr log;                                  // required
  std::shared_ptr<pellix::database::Service> db;                  // required
  std::shared_ptr<tavix::encryption::storage::Manager> manager;  // required
  // The caller's drive-user record with the identity service's data merged in (the owner
  // flag among it); api::kAccessProhibited, wrapped, when the caller has no record.
  std::function<pellix::Result<model::User>(const pellix::Context&, const model::Uuid& user)> user_details;
  // One identity-service user by id, asked afresh.
  std::function<pellix::Result<model::TavosUser>(const std::string& id)> identity_user;
  // The provisioned pool of the smallest number that is not a found pool (legacy paths).
  std::function<pellix::Result<std::string>()> min_pool_id;
  // A pool's number.
  std::function<pellix::Result<int>(const std::string& pool_id)> pool_number;
  // The console's display name (empty until known).
  std::function<std::string()> console_name;
  // The checker of new pool passwords ("USER_PASSWORD").
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  // Personal drives by storage profile id (never called with an empty list).
  std::function<pellix::Result<std::vector<model::PersonalDrive>>(const std::vector<model::Uuid>& profiles)>
      personal_drives;
  // The bytes the backups of these Microsoft 365 tasks hold (failing on a console without
  // the Microsoft 365 backup); required.
  std::function<pellix::Result<std::int64_t>(const pellix::Context&, const std::vector<model::Uuid>& tasks)>
      m365_task_bytes;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::encryption::Deps",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(manager), PX_MEMBER(m365_task_bytes)});
  }
};

// The handlers by name, each at its rows of the route table (legacy and per pool).
struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
[[nodiscard]] std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps);

// The route table's family of these rows.
inline constexpr std::string_view kFamily = "encryption";

}  // namespace tavix::api::encryption

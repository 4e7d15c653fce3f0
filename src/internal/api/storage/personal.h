// The personal-drive storage routes: managers read all personal drives, give a user a
// personal drive (activation with a quota on a pool) and change its quota; a user reads
// the own drive. They are rows of the framework's legacy table under "/api", answered
// in its envelope. Every route needs a signed-in console user; the storage profile id in
// a path is a lower-case UUID (the table's pattern).
#pragma once

#include <memory>
#include <vector>

#include "brevane/pkg/restful/restful.h"
#include "internal/userservice/userservice.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::api::storage {

struct PersonalDriveDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::Client> identity;
  userservice::UserService* users = nullptr;
  std::shared_ptr<userservice::EventCenter> events;
  bool zfs = false;
};

// GET and POST "/v1/systems/storage/personal", PATCH "/v1/systems/storage/personal" and
// GET "/v1/systems/storage/personal/{storageProfileId}", with the family's handler names.
struct NamedRoute {
  std::string handler;
  brevane::restful::API api;
};
[[nodiscard]] std::vector<NamedRoute> PersonalDriveRoutes(std::shared_ptr<const PersonalDriveDeps> deps);

}  // namespace tavix::api::storage

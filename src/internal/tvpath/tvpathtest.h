// For tests that need the service-path lookups without a database: shared drives and
// users' pools kept in maps the test fills.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/tvpath/servicepath.h"
#include "pellix/error.h"

namespace tavix::tvpath::tvpathtest {

// Shared drives by name (pool, on-disk folder), users' pools ("" for a user whose pool
// is gone) and policies' pools. Unknown names fail with kNotFound, an unknown policy
// with kErrNoStoragePool; name_lookups counts reverse lookups by location.
class FakeLookups final : public ServicePathDB {
 public:
  std::map<std::string, SharedDriveLocation, std::less<>> shared;
  std::map<std::string, std::string, std::less<>> users;
  std::map<std::string, std::string, std::less<>> policies;
  int name_lookups = 0;

  pellix::Result<SharedDriveLocation> GetSharedDriveLocationByName(std::string_view name) override {
    auto it = shared.find(name);
    if (it == shared.end()) return pellix::Fail(pellix::kNotFound);
    return it->second;
  }
  pellix::Result<std::string> GetSharedDriveNameByLocation(std::string_view pool, std::string_view dir) override {
    ++name_lookups;
    for (const auto& [name, loc] : shared) {
      if (loc.pool_id == pool && loc.dir_name == dir) return name;
    }
    return pellix::Fail(pellix::kNotFound);
  }
  pellix::Result<std::string> GetStoragePoolIDByPersonalDriveUsername(std::string_view user) override {
    auto it = users.find(user);
    if (it == users.end()) return pellix::Fail(pellix::kNotFound);
    if (it->second.empty()) return pellix::Fail(kErrNoStoragePool);
    return it->second;
  }
  pellix::Result<std::string> GetStoragePoolIDByPolicyName(std::string_view name) override {
    auto it = policies.find(name);
    if (it == policies.end()) return pellix::Fail(kErrNoStoragePool);
    return it->second;
  }
  pellix::Result<std::string> GetStoragePoolIDBySharedDriveName(std::string_view name) override {
    PX_ASSIGN_OR_RETURN(auto loc, GetSharedDriveLocationByName(name));
    return loc.pool_id;
  }
};

}  // namespace tavix::tvpath::tvpathtest

// Rows the drive-files tests share: a storage pool and users with personal drives on it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/api/filebatch/filebatch.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch::testing {

class SeededTest : public model::modeltest::MigratedTest {
 protected:
  static std::shared_ptr<Filters> NewFilters(std::shared_ptr<const drives::Drives> drives) {
    return std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db(), .drives = std::move(drives)});
  }
  // The routes' collaborators over the test's database; the caller adds the rest.
  static Deps BaseDeps(std::shared_ptr<const Filters> filters, std::shared_ptr<const drives::Drives> drives) {
    return Deps{.log = pellix::logger::Discard(),
                .db = Db(),
                .filters = std::move(filters),
                .drives = std::move(drives),
                .identity_owner = [](std::string_view) { return pellix::Result<bool>(false); }};
  }
  // The pool, then for each (user, storage profile, user name) a personal profile on it
  // and the user with that profile applied.
  static void SeedPersonalDrives(const std::string& pool,
                                 const std::vector<std::tuple<model::Uuid, model::Uuid, std::string>>& users) {
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1') ON CONFLICT DO NOTHING", pool);
    for (const auto& [user, policy, name] : users) {
      Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1::uuid, $1, $2, true, 'personal')",
           tvorm::ToString(policy), pool);
      Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", tvorm::ToString(user),
           name, tvorm::ToString(policy));
    }
  }
};

}  // namespace tavix::api::filebatch::testing

// Rows the drive-files tests share: a storage pool and users with personal drives on it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch::testing {

class SeededTest : public model::modeltest::MigratedTest {
 protected:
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

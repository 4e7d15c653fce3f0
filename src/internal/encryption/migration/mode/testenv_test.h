// For the mode package's tests: a host root in a temporary folder with pools laid out as
// "<root>/volume/<pool>/.srv/.tavix-drive", and the path lookups pointed at it.
#pragma once

#include <memory>
#include <string>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode::testing {

class PoolRoot {
 public:
  explicit PoolRoot(std::shared_ptr<tvpath::ServicePathDB> lookups = nullptr)
      : lookups_(lookups ? std::move(lookups) : std::make_shared<tvpath::tvpathtest::FakeLookups>()) {
    tvpath::SetHostRoot(dir_.path().string());
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  ~PoolRoot() { tvpath::SetHostRoot("/"); }

  // The pool's service directory (not created).
  [[nodiscard]] std::string Srv(const std::string& pool) const {
    return tvpath::GetServicePathByStoragePoolID(pool).String();
  }
  [[nodiscard]] const pellix::testing::TempDir& dir() const { return dir_; }

 private:
  pellix::testing::TempDir dir_{"modecenter"};
  std::shared_ptr<tvpath::ServicePathDB> lookups_;
};

// A migrated database with pool "p1" holding alice's personal drive (storage profile
// pa_), bob's (pb_) and the shared drives "Team" (team_) and "Other" (other_), and pool
// "p2" holding carol's (pc_); the path lookups read that database. The rows are laid
// afresh for each test.
class SeededTest : public model::modeltest::MigratedTest {
 protected:
  static std::string S(const tvorm::Uuid& id) { return tvorm::ToString(id); }

  void SetUp() override {
    MigratedTest::SetUp();
    // Every test starts from these rows alone, whatever the tests before it added.
    ClearDrivesAndUsers();
    for (auto* id : {&alice_, &bob_, &carol_, &pa_, &pb_, &pc_, &team_, &other_}) *id = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'pa', 'personal', true, 1, 'p1'), ($2::uuid, 'pb', 'personal', true, 1, 'p1'), "
         "($3::uuid, 'pc', 'personal', true, 1, 'p2')",
         S(pa_), S(pb_), S(pc_));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $2::uuid), "
         "($3::uuid, 'bob', $4::uuid), ($5::uuid, 'carol', $6::uuid)",
         S(alice_), S(pa_), S(bob_), S(pb_), S(carol_), S(pc_));
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
         "($1::uuid, 1, 'shared', 'Team', 'Team', 'p1'), ($2::uuid, 1, 'shared', 'Other', 'Other', 'p1')",
         S(team_), S(other_));
    root_ = std::make_unique<PoolRoot>(tvpath::NewServicePathDB(Db()));
  }
  void TearDown() override { root_.reset(); }

  tvorm::Uuid alice_, bob_, carol_, pa_, pb_, pc_, team_, other_;
  std::unique_ptr<PoolRoot> root_;
};

}  // namespace tavix::encryption::migration::mode::testing

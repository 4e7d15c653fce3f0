// Rows the drive-files tests share: a storage pool and users with personal drives on it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/api/filebatch/filebatch.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch::testing {

class SeededTest : public model::modeltest::MigratedTest {
 protected:
  // The routes' collaborators over the test's database and the drive facade (filters_
  // made for it); the caller adds the rest.
  Deps BaseDeps(std::shared_ptr<const drives::Drives> drives) {
    filters_ = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db(), .drives = drives});
    return Deps{.log = pellix::logger::Discard(),
                .db = Db(),
                .filters = filters_,
                .drives = std::move(drives),
                .identity_owner = [](std::string_view) { return pellix::Result<bool>(false); }};
  }
  // Do-nothing stand-ins for the required hooks a test leaves unset: nobody is told of
  // anything, thumbnails stay where they are, retention rows are read from the test's
  // database. Hooks the test set stay as they are.
  void QuietHooks(Deps& d) {
    if (!d.notify) d.notify = [](const batchjobs::Notification&) {};
    if (!d.trash_removed) d.trash_removed = std::make_shared<observer::Stream<model::TrashRemovedEvent>>();
    if (!d.resource_created) d.resource_created = [](const std::string&) {};
    if (!d.resource_updated) d.resource_updated = [](const std::string&, const std::string&) {};
    if (!d.resource_deleted) d.resource_deleted = [](const drives::Drive&, const std::string&, const std::string&) {};
    if (!d.storage_changed) d.storage_changed = [](const std::string&) {};
    if (!d.content_copy_started) {
      d.content_copy_started = [](const pellix::Context&, const std::string&, const drives::Drive&, const drives::Drive&) {};
    }
    if (!d.trashed) {
      d.trashed = [](const pellix::Context&, const drives::Drive&, const std::string&, const std::string&) {};
    }
    if (!d.thumbnail_moved) d.thumbnail_moved = [](const tvpath::DriveFilePath&, const tvpath::DriveFilePath&) {};
    if (!d.thumbnail_removed) d.thumbnail_removed = [](const tvpath::DriveFilePath&, bool) {};
    if (!d.worm_store) d.worm_store = std::make_shared<worm::Store>(Db());
    if (!d.worm_changed) d.worm_changed = [](const std::string&) {};
  }
  // The routes over those collaborators, served by engine_.
  void Serve(Deps deps) {
    QuietHooks(deps);
    batch_ = std::make_shared<FileBatch>(std::move(deps));
    engine_ = NewTree(filters_, {}, batch_->Routes());
  }
  void TearDown() override {
    if (batch_) batch_->Stop();
    engine_.reset();
    batch_.reset();
    tvpath::SetHostRoot("/");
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

  std::shared_ptr<Filters> filters_;
  std::shared_ptr<FileBatch> batch_;  // stopped in TearDown, before what its tasks touch
  std::shared_ptr<tree::Engine> engine_;
};

}  // namespace tavix::api::filebatch::testing

// The record of shared-drive creations in progress (table shared_drive_creations): written
// before a creation makes anything, marked once the dataset exists, and removed when the
// creation is whole or undone. What is left at a start belongs to creations that a crash
// cut short; the manager undoes them (Manager::RollBackUnfinishedCreations).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/tvorm/codec.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::shareddrive {

struct UnfinishedCreation {
  tvorm::Uuid drive_id{};
  std::string storage_pool_id;
  std::string dir_name;
  bool created_dataset = false;
};

class CreationJournal {
 public:
  explicit CreationJournal(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  // Records a creation about to start. Another creation in progress with the same folder
  // name on the pool (letter case aside) fails with kErrDirectoryNameConflict.
  [[nodiscard]] pellix::Status Begin(const pellix::Context& ctx, const UnfinishedCreation& c) const;
  // The creation's dataset exists now.
  [[nodiscard]] pellix::Status DatasetMade(const pellix::Context& ctx, const tvorm::Uuid& id) const;
  // The creation is whole or undone.
  [[nodiscard]] pellix::Status End(const pellix::Context& ctx, const tvorm::Uuid& id) const;
  // The creations still recorded, oldest first; only those of the pool when one is named.
  [[nodiscard]] pellix::Result<std::vector<UnfinishedCreation>> List(const pellix::Context& ctx,
                                                                    const std::string& pool_id = "") const;

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace tavix::shareddrive

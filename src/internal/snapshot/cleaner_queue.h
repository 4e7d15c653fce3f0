// The deferred-deletion cleaner's queue as the snapshot throttle, the summaries and the
// deletion counts read it. The cleaner is looked up on every read, so the snapshot
// manager can be built before the cleaner exists: until then the queue reads empty.
//
//   deps.deletions = std::make_shared<CleanerQueue>([slot] { return *slot; });
#pragma once

#include <functional>
#include <memory>

#include "internal/snapshot/throttle.h"
#include "internal/subvol/cleaner.h"

namespace tavix::snapshot {

class CleanerQueue final : public DeletionQueue {
 public:
  using Source = std::function<std::shared_ptr<const subvol::Cleaner>()>;
  explicit CleanerQueue(Source source) : source_(std::move(source)) {}

  // Queued, running and parked entries of the cleaner.
  [[nodiscard]] pellix::Result<std::vector<std::string>> Items() const override;
  [[nodiscard]] pellix::Result<std::chrono::nanoseconds> OldestPendingDeletionAge() const override;

 private:
  Source source_;
};

}  // namespace tavix::snapshot

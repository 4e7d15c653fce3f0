/*
 * Both reads ask the source anew and hold the returned pointer during the call; an unset source or
 * a null cleaner gives no items and age zero, not an error.
 */
#include "internal/snapshot/cleaner_queue.h"

namespace tavix::snapshot {

pellix::Result<std::vector<std::string>> CleanerQueue::Items() const {
  auto cleaner = source_ ? source_() : nullptr;
  if (!cleaner) return std::vector<std::string>{};
  return cleaner->Items();
}

pellix::Result<std::chrono::nanoseconds> CleanerQueue::OldestPendingDeletionAge() const {
  auto cleaner = source_ ? source_() : nullptr;
  if (!cleaner) return std::chrono::nanoseconds{};
  return cleaner->OldestPendingDeletionAge();
}

}  // namespace tavix::snapshot

// The context of one user's backup run, handed by the Microsoft 365 backup core to the
// OneDrive and mailbox runs: the run's cancellable context and the counters of processed
// and failed items that the core saves into the user's backup state.
#pragma once

#include <cstdint>

#include "pellix/context.h"

namespace tavix::protect::m365backup::backup {

class BackupContext {
 public:
  virtual ~BackupContext() = default;
  // The run's own context: its deadline, cancellation and values.
  virtual const pellix::Context& Context() const = 0;
  // Add to the user's failed and processed item counts and mark the state changed.
  // Safe to call from several workers at once.
  virtual void IncrementErrors(std::int64_t n) = 0;
  virtual void IncrementItems(std::int64_t n) = 0;
};

}  // namespace tavix::protect::m365backup::backup

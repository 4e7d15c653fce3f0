// The console-owner watch: reads the console's owner at a fixed interval and, when the
// owner changes, pauses the cloud-storage backups the old owner set up (they would go on
// with the old owner's cloud account) and tells the clients.
//
//   ownerwatch::WatchConsoleOwner(ctx, [&] { return system.Owner().id; }, 3s, deps);  // until ctx ends
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::ownerwatch {

// Required: pause, notify_transfer_completed (Check, when the watch is made).
struct Deps {
  pellix::logger::LoggerPtr log;
  // Pauses the cloud-storage backups for an owner transfer; a failure is retried at the
  // next tick.
  std::function<pellix::Status(const pellix::Context& ctx)> pause;
  // Tells the connected clients that the transfer is complete.
  std::function<void()> notify_transfer_completed;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("ownerwatch::Deps", {PX_MEMBER(pause), PX_MEMBER(notify_transfer_completed)});
  }
};

using Pauser = std::function<pellix::Status(const pellix::Context& ctx)>;

// The owner-transfer pause over several backup services: asks every one of them, also
// after one has failed, and gives their failures joined (Ok when all succeeded). Empty
// pausers are skipped.
[[nodiscard]] pellix::Status PauseAll(const pellix::Context& ctx, const std::vector<Pauser>& pausers);

// One look at the owner per call, with the owner seen last kept between calls (a
// periodic timer calls it; WatchConsoleOwner loops over it). Not for concurrent calls.
class OwnerCheck {
 public:
  OwnerCheck(std::function<boost::uuids::uuid()> owner, Deps deps);
  void operator()(const pellix::Context& ctx);

 private:
  std::function<boost::uuids::uuid()> owner_;
  Deps deps_;
  boost::uuids::uuid last_{};
};

// Runs until ctx ends. The first owner seen is the baseline; the nil id (no owner known)
// is ignored. On a change: pause; on success log at info "paused XQS backups after console
// owner changed from <old> to <new>", remember the new owner and notify; on failure log at
// warning "failed to pause XQS backups after console owner changed from <old> to <new>:
// <error>, retrying" and keep the old owner, so the next tick tries again.
void WatchConsoleOwner(const pellix::Context& ctx, const std::function<boost::uuids::uuid()>& owner,
                       std::chrono::milliseconds interval, const Deps& deps);

}  // namespace tavix::ownerwatch

// The context of one call of a destination manager: with a deadline when the setting
// gives one (zero or negative: none), released when the call ends.
//
//   Limited l(ctx, settings.rclone_operation_timeout);
//   PX_TRY(rclone->DeleteConfig(l.ctx(), name));
#pragma once

#include <chrono>
#include <utility>

#include "pellix/context.h"

namespace tavix::remotebackup {

class Limited {
 public:
  Limited(const pellix::Context& ctx, std::chrono::nanoseconds timeout)
      : pair_(timeout > std::chrono::nanoseconds::zero()
                  ? pellix::WithTimeout(ctx, std::chrono::duration_cast<pellix::Context::Clock::duration>(timeout))
                  : pellix::WithCancel(ctx)) {}
  ~Limited() { pair_.second(); }
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;
  [[nodiscard]] const pellix::Context& ctx() const { return pair_.first; }

 private:
  std::pair<pellix::Context, pellix::CancelFunc> pair_;
};

}  // namespace tavix::remotebackup

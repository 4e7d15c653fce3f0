// The loop of the background workers that make passes over stored work (the deletion of
// cloud data, the report of every task): a pass at once, then one after each wake-up and
// one when the wait the last pass asked for is over.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "pellix/context.h"
#include "pkg/protect/m365backup/taskrun/signal.h"

namespace tavix::m365backup::cloudtasks {

// `pass` gives the wait before the next pass, none to wait for a wake-up only. Returns
// once `ctx` ends.
template <typename Pass>
void RunPasses(const pellix::Context& ctx, taskrun::WakeSignal& wake, Pass pass) {
  using Clock = std::chrono::steady_clock;
  // How long a wait without a due pass sleeps before it looks again.
  constexpr std::chrono::hours kIdle{1};
  std::optional<Clock::time_point> due = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const auto wait = due ? std::max<Clock::duration>(*due - now, Clock::duration::zero()) : Clock::duration(kIdle);
    const bool woken = wake.WaitFor(ctx, wait);
    if (ctx.Done()) return;
    if (!woken && (!due || Clock::now() < *due)) continue;
    const std::optional<std::chrono::nanoseconds> next = pass(ctx);
    due.reset();
    if (next) due = Clock::now() + std::chrono::duration_cast<Clock::duration>(*next);
  }
}

}  // namespace tavix::m365backup::cloudtasks

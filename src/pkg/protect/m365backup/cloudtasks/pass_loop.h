// The background workers that make passes over stored work (the deletion of cloud data,
// the report of every task): a pass at once, then one after each wake-up and one when the
// wait the last pass asked for is over. The passes run on the shared pool
// "m365-cloud-tasks" when due: no thread waits between them.
//
//   PassLoop passes;
//   passes.Start("xqs data deletion", ctx, log, [&](const pellix::Context& c) { return Pass(c); });
//   passes.Wake();  // new work: a pass now, or right after the one under way
//   passes.Stop();  // no pass is under way once it returns
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pellix/context.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"

namespace tavix::m365backup::cloudtasks {

class PassLoop {
 public:
  // The wait before the next pass, none to wait for a wake-up only.
  using Pass = std::function<std::optional<std::chrono::nanoseconds>(const pellix::Context&)>;

  // Starts the passes under `ctx`; its end, or Stop, ends them. Passes never overlap.
  void Start(std::string name, const pellix::Context& ctx, pellix::logger::LoggerPtr log, Pass pass) {
    ticker_.Start({.name = std::move(name),
                   .period = std::chrono::steady_clock::duration::zero(),  // again when woken or asked
                   .first = std::chrono::steady_clock::duration::zero(),
                   .pool = &pellix::executor::Shared("m365-cloud-tasks"),
                   .logger = std::move(log)},
                  [this, pass = std::move(pass)](const pellix::Context& c) {
                    if (auto next = pass(c)) ticker_.RunIn(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next));
                  },
                  ctx);
  }
  // A pass as soon as a worker is free; one under way is followed by another. Nothing
  // before Start or after Stop (Start makes a pass at once).
  void Wake() { ticker_.Poke(); }
  // Ends the passes and waits for one under way. Must not be called from a pass.
  void Stop() { ticker_.Stop(); }

 private:
  pellix::executor::Ticker ticker_;
};

}  // namespace tavix::m365backup::cloudtasks

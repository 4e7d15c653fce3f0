#include "internal/ownerwatch/ownerwatch.h"

#include <exception>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

namespace tavix::ownerwatch {

pellix::Status PauseAll(const pellix::Context& ctx, const std::vector<Pauser>& pausers) {
  std::vector<pellix::Error> errors;
  for (const auto& pause : pausers) {
    if (!pause) continue;
    if (auto st = pause(ctx); !st) errors.push_back(std::move(st).error());
  }
  if (errors.empty()) return pellix::Ok();
  if (errors.size() == 1) return pellix::Fail(std::move(errors.front()));
  return pellix::Fail(pellix::Join(std::move(errors)));
}

void WatchConsoleOwner(const pellix::Context& ctx, const std::function<boost::uuids::uuid()>& owner,
                       std::chrono::milliseconds interval, const Deps& deps) {
  auto log = deps.log ? deps.log : pellix::logger::Discard();
  boost::uuids::uuid last{};
  const auto check = [&] {
    const boost::uuids::uuid current = owner();
    if (current.is_nil() || current == last) return;
    if (last.is_nil()) {
      last = current;
      return;
    }
    pellix::Status st = pellix::Ok();
    try {
      st = deps.pause ? deps.pause(ctx) : pellix::Ok();
    } catch (const std::exception& e) {
      st = pellix::Failf("{}", e.what());
    }
    const auto from = boost::uuids::to_string(last);
    const auto to = boost::uuids::to_string(current);
    if (!st) {
      log->Warn("failed to pause XQS backups after console owner changed from {} to {}: {}, retrying", from, to, st.error());
      return;
    }
    log->Info("paused XQS backups after console owner changed from {} to {}", from, to);
    last = current;
    if (deps.notify_transfer_completed) deps.notify_transfer_completed();
  };
  do {
    check();
  } while (ctx.SleepFor(interval));
}

}  // namespace tavix::ownerwatch

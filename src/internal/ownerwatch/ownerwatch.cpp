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

OwnerCheck::OwnerCheck(std::function<boost::uuids::uuid()> owner, Deps deps)
    : owner_(std::move(owner)), deps_((pellix::MustHave(deps.Check()), std::move(deps))) {
  if (!deps_.log) deps_.log = pellix::logger::Discard();
}

void OwnerCheck::operator()(const pellix::Context& ctx) {
  const boost::uuids::uuid current = owner_();
  if (current.is_nil() || current == last_) return;
  if (last_.is_nil()) {
    last_ = current;
    return;
  }
  pellix::Status st = pellix::Ok();
  try {
    st = deps_.pause ? deps_.pause(ctx) : pellix::Ok();
  } catch (const std::exception& e) {
    st = pellix::Failf("{}", e.what());
  }
  const auto from = boost::uuids::to_string(last_);
  const auto to = boost::uuids::to_string(current);
  if (!st) {
    deps_.log->Warn("failed to pause XQS backups after console owner changed from {} to {}: {}, retrying", from, to,
                    st.error());
    return;
  }
  deps_.log->Info("paused XQS backups after console owner changed from {} to {}", from, to);
  last_ = current;
  if (deps_.notify_transfer_completed) deps_.notify_transfer_completed();
}

void WatchConsoleOwner(const pellix::Context& ctx, const std::function<boost::uuids::uuid()>& owner,
                       std::chrono::milliseconds interval, const Deps& deps) {
  OwnerCheck check(owner, deps);
  do {
    check(ctx);
  } while (ctx.SleepFor(interval));
}

}  // namespace tavix::ownerwatch

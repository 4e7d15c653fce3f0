#include "pkg/groupctx/groupctx.h"

#include <utility>

namespace tavix::groupctx {

struct GroupCtx::CauseCell {
  std::mutex mu;
  std::optional<pellix::Error> cause;
};

namespace {

using CausePtr = std::shared_ptr<GroupCtx::CauseCell>;
const pellix::Key<CausePtr> kCauseKey{"tavix.groupctx.cause"};

}  // namespace

std::optional<pellix::Error> Cause(const pellix::Context& ctx) {
  if (!ctx.Done()) return std::nullopt;
  if (const auto* cell = ctx.Value(kCauseKey)) {
    std::lock_guard lock((*cell)->mu);
    if ((*cell)->cause) return (*cell)->cause;
  }
  return ctx.Err();
}

GroupCtx::GroupCtx(std::string name, NowFunc now)
    : name_(std::move(name)), now_(std::move(now)), ctx_(pellix::Context::Background()) {
  Renew();
}

void GroupCtx::Renew() {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cause_ = std::make_shared<CauseCell>();
  ctx_ = pellix::WithValue(ctx, kCauseKey, cause_);
  cancel_ = cancel;
}

pellix::Context GroupCtx::Get() {
  std::lock_guard lock(mu_);
  if (!ctx_.Done()) return ctx_;
  if (lock_time_ && now_() - *lock_time_ < kLockExpiry) return ctx_;
  Renew();
  lock_time_.reset();
  return ctx_;
}

void GroupCtx::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

void GroupCtx::CancelAndLock(pellix::Error cause) {
  std::lock_guard lock(mu_);
  if (cancel_) {
    // The first cancellation of a context decides its cause.
    if (!ctx_.Done()) {
      std::lock_guard cell_lock(cause_->mu);
      cause_->cause = std::move(cause);
    }
    (*cancel_)();
    cancel_.reset();
  }
  lock_time_ = now_();
}

void GroupCtx::Unlock() {
  std::lock_guard lock(mu_);
  lock_time_.reset();
}

std::shared_ptr<GroupCtx> NewGroup(std::string name, NowFunc now) {
  return std::make_shared<GroupCtx>(std::move(name), std::move(now));
}

std::shared_ptr<GroupCtx> Map::GetOrCreateGroup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& group = groups_[key];
  if (!group) group = NewGroup(key, now_);
  return group;
}

std::map<std::string, std::shared_ptr<GroupCtx>> Map::GetByPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::shared_ptr<GroupCtx>> out;
  for (auto it = groups_.lower_bound(std::string(prefix)); it != groups_.end() && it->first.starts_with(prefix); ++it) {
    out.insert(*it);
  }
  return out;
}

std::shared_ptr<Map> NewMap(NowFunc now) { return std::make_shared<Map>(std::move(now)); }

}  // namespace tavix::groupctx

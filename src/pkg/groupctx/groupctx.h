// Per-key groups of background work that share one cancellable context, so that a
// system operation on a drive can cancel all of that drive's running work and keep
// new work from starting until it is done.
//
//   auto group = groups->GetOrCreateGroup(drive_path);
//   auto ctx = group->Get();            // every task of the drive runs with this
//   ...
//   group->CancelAndLock(cause);      // running work sees ctx cancelled, Cause(ctx) == cause;
//                                       // new work gets the cancelled context too
//   group->Unlock();                    // the next Get gives a live context
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::groupctx {

using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

// A lock that is never unlocked stops holding this long after the last CancelAndLock.
inline constexpr Clock::duration kLockExpiry = std::chrono::minutes(10);

// Why a context of a group (or one derived from it) is done: the cause given to
// CancelAndLock, otherwise the context's own error; nullopt while it is not done.
std::optional<pellix::Error> Cause(const pellix::Context& ctx);

class GroupCtx {
 public:
  struct CauseCell;

  GroupCtx(std::string name, NowFunc now);
  GroupCtx(const GroupCtx&) = delete;
  GroupCtx& operator=(const GroupCtx&) = delete;

  const std::string& name() const { return name_; }

  // The context that new work of the group must use: the current one while it is live;
  // the cancelled one while the group is locked; otherwise a fresh one.
  pellix::Context Get();

  // Cancels the current context without a cause, unless the group is locked; the next
  // Get gives a fresh context.
  void Cancel();

  // Cancels the current context with `cause` and locks the group. A second call while
  // the group is locked only starts the lock's expiry again.
  void CancelAndLock(pellix::Error cause);

  // Ends the lock; the next Get makes a fresh context.
  void Unlock();

 private:
  void Renew();

  std::mutex mu_;
  const std::string name_;
  const NowFunc now_;
  pellix::Context ctx_;
  std::optional<pellix::CancelFunc> cancel_;  // empty once used by CancelAndLock
  std::shared_ptr<CauseCell> cause_;
  std::optional<Clock::time_point> lock_time_;  // set while locked
};

// A group with a fresh context derived from the background context.
std::shared_ptr<GroupCtx> NewGroup(std::string name, NowFunc now = Clock::now);

// Groups by key; groups are never removed.
class Map {
 public:
  explicit Map(NowFunc now) : now_(std::move(now)) {}

  // The group of the key, created when missing.
  std::shared_ptr<GroupCtx> GetOrCreateGroup(const std::string& key);

  // A new map of every group whose key begins with `prefix` (byte-wise; "" matches all).
  std::map<std::string, std::shared_ptr<GroupCtx>> GetByPrefix(std::string_view prefix);

 private:
  std::mutex mu_;
  const NowFunc now_;
  std::map<std::string, std::shared_ptr<GroupCtx>> groups_;
};

std::shared_ptr<Map> NewMap(NowFunc now = Clock::now);

}  // namespace tavix::groupctx

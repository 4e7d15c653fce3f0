/*
 * Pairs a map of answers with a list in order of use, both under one mutex and valid for a single
 * database state. Find answers only for exactly that state, and Keep empties both when a newer one
 * arrives.
 */
#include "internal/drives/path_memo.h"

#include <utility>

#include "pellix/thread/brief_lock.h"

namespace tavix::drives {

std::optional<DriveOfPath> DriveOfPathMemo::Find(std::string_view key, const pellix::database::ChangeState& state) {
  if (!state.live || capacity_ == 0) return std::nullopt;
  pellix::thread::LockBriefly(mu_);  // every reported file activity passes here
  std::lock_guard lock(mu_, std::adopt_lock);
  if (state_ != state) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Splicing moves the node without invalidating the iterator held in the entry.
  order_.splice(order_.begin(), order_, it->second.order);
  return it->second.of;
}

void DriveOfPathMemo::Keep(std::string_view key, const pellix::database::ChangeState& state, DriveOfPath of) {
  if (!state.live || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  // The epoch decides before the change count: kept (2, 5) is newer than (1, 9).
  const bool older = state_.epoch > state.epoch || (state_.epoch == state.epoch && state_.changes > state.changes);
  if (older) return;
  if (state_ != state) {
    entries_.clear();
    order_.clear();
    state_ = state;
  }
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.of = std::move(of);
    order_.splice(order_.begin(), order_, it->second.order);
    return;
  }
  while (entries_.size() >= capacity_) {
    // The map entry goes first, while the list still holds its key.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.emplace_front(key);
  entries_.emplace(order_.front(), Entry{.of = std::move(of), .order = order_.begin()});
}

std::size_t DriveOfPathMemo::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavix::drives

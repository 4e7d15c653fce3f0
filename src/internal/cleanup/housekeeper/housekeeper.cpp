/*
 * Lists a service's items and deletes from that listing: Usage stores it, Clean walks its due
 * items, and Prune hands a copy of its optional items to a Pruner, which deletes one per call.
 */
#include "internal/cleanup/housekeeper/housekeeper.h"

namespace tavix::cleanup::housekeeper {

Result Pruner::Next() {
  if (next_ >= items_.size()) return Result{.done = true};
  // The position moves on before the deletion, so a failed item is not tried again.
  const Item& item = items_[next_++];
  Result r{.val = item.size};
  if (auto st = remove_(item); !st) r.err = st.error();
  return r;
}

pellix::Result<std::map<std::string, std::int64_t>> StaticHouseKeeper::Usage() {
  auto listed = collect_(pools_);
  if (!listed) {
    // Without this, Clean and Prune would act on the earlier listing.
    items_.clear();
    return pellix::Fail(listed.error());
  }
  items_ = std::move(*listed);
  std::map<std::string, std::int64_t> out;
  for (const auto& [pool, by_state] : items_) {
    std::int64_t sum = 0;
    for (const auto& [state, items] : by_state) {
      for (const auto& i : items) sum += i.size;
    }
    out[pool] = sum;
  }
  return out;
}

std::pair<std::map<std::string, std::int64_t>, pellix::Status> StaticHouseKeeper::Clean() {
  std::map<std::string, std::int64_t> freed;
  for (const auto& [pool, by_state] : items_) {
    freed[pool] = 0;
    auto it = by_state.find(State::kToRemove);
    if (it == by_state.end()) continue;
    for (const auto& item : it->second) {
      // Later items and pools are skipped, but the bytes freed so far are returned with the error.
      if (auto st = remove_(item); !st) return {freed, st};
      freed[pool] += item.size;
    }
  }
  return {freed, pellix::Ok()};
}

std::unique_ptr<Pruner> StaticHouseKeeper::Prune(const std::string& pool) {
  auto p = items_.find(pool);
  if (p == items_.end()) return nullptr;
  auto it = p->second.find(State::kOptional);
  if (it == p->second.end()) return nullptr;
  return std::make_unique<Pruner>(it->second, remove_);
}

}  // namespace tavix::cleanup::housekeeper

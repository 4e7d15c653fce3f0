// A set safe for use from several threads: any number of readers together, writers alone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavix::syncmap {

template <typename T>
class Set {
 public:
  // Adding a member again is no error.
  void Add(T v) {
    std::unique_lock lock(mu_);
    data_.insert(std::move(v));
  }
  // Removing a non-member is no error.
  void Remove(const T& v) {
    std::unique_lock lock(mu_);
    data_.erase(v);
  }
  bool Contains(const T& v) const {
    std::shared_lock lock(mu_);
    return data_.contains(v);
  }
  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return data_.size();
  }
  // A new list of the members, in no particular order.
  std::vector<T> Items() const {
    std::shared_lock lock(mu_);
    return {data_.begin(), data_.end()};
  }
  void Clear() {
    std::unique_lock lock(mu_);
    data_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<T> data_;
};

template <typename T>
std::shared_ptr<Set<T>> NewSet() {
  return std::make_shared<Set<T>>();
}

}  // namespace tavix::syncmap

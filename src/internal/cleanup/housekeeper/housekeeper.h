// What a service hands the data-retention clean-up: a housekeeper that lists the
// service's items per pool (each retained, due for removal, or optional) and deletes
// single items. Optional items are pruned in the order the owner lists them, so owners
// list first what should go first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/error.h"

namespace tavix::cleanup::housekeeper {

struct Item {
  std::string name;  // what the owner's delete function needs to find the item
  std::int64_t size = 0;
  bool operator==(const Item&) const = default;
};

enum class State { kRetained = 0, kToRemove = 1, kOptional = 2 };

using ItemMap = std::map<State, std::vector<Item>>;
// Pool id → the pool's items.
using ListFunc = std::function<pellix::Result<std::map<std::string, ItemMap>>(const std::vector<std::string>& pools)>;
using DeleteFunc = std::function<pellix::Status(const Item&)>;

// One deletion of a pruner: the item's size and the deletion's error, or done when no
// item was left.
struct Result {
  bool done = false;
  std::optional<pellix::Error> err;
  std::int64_t val = 0;
};

class Pruner {
 public:
  Pruner(std::vector<Item> items, DeleteFunc remove) : items_(std::move(items)), remove_(std::move(remove)) {}
  // Deletes the next item.
  [[nodiscard]] Result Next();

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
  DeleteFunc remove_;
};

// What the clean-up drives, one per service and run.
class HouseKeeper {
 public:
  virtual ~HouseKeeper() = default;
  [[nodiscard]] virtual const std::string& Name() const = 0;
  // Lists the items (kept for Clean and Prune) and sums their sizes per pool.
  [[nodiscard]] virtual pellix::Result<std::map<std::string, std::int64_t>> Usage() = 0;
  // Deletes every item due for removal; the bytes freed per pool, up to the first
  // failed deletion, also when it fails (then with the error).
  [[nodiscard]] virtual std::pair<std::map<std::string, std::int64_t>, pellix::Status> Clean() = 0;
  // The pool's optional items, or none when there is nothing to prune.
  [[nodiscard]] virtual std::unique_ptr<Pruner> Prune(const std::string& pool) = 0;
};

// The housekeeper of a service that can list its items and delete one: Clean and Prune
// act on what the last Usage listed.
class StaticHouseKeeper final : public HouseKeeper {
 public:
  StaticHouseKeeper(std::string name, std::vector<std::string> pools, ListFunc collect, DeleteFunc remove)
      : name_(std::move(name)), pools_(std::move(pools)), collect_(std::move(collect)), remove_(std::move(remove)) {}

  const std::string& Name() const override { return name_; }
  [[nodiscard]] pellix::Result<std::map<std::string, std::int64_t>> Usage() override;
  [[nodiscard]] std::pair<std::map<std::string, std::int64_t>, pellix::Status> Clean() override;
  // None when the listing had no optional entry for the pool.
  [[nodiscard]] std::unique_ptr<Pruner> Prune(const std::string& pool) override;

 private:
  std::string name_;
  std::vector<std::string> pools_;
  ListFunc collect_;
  DeleteFunc remove_;
  std::map<std::string, ItemMap> items_;
};

}  // namespace tavix::cleanup::housekeeper

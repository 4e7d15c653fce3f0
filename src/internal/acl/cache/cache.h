// Recently read security descriptors, keyed by the item's absolute file-system path, so
// that listing a folder or checking a caller's rights item by item does not cost an SMB
// read per item. Writers drop an entry or a whole subtree after they change ACLs.
// Keys are cleaned lexically first: "/a/b/", "/a//b" and "/a/c/../b" are one entry.
// Descriptors are held and handed out shared and immutable: a hit costs a reference, not
// a copy, and items whose descriptors are equal (the children of a folder that inherit
// alike) share one, so callers may remember a verdict per descriptor.
//
//   cache::Cache sds(cache::WithTTL(std::chrono::minutes(5)));
//   if (auto hit = sds.Get(path)) return *hit->sd;
//   sds.Put(path, sd);
//   sds.InvalidateSubtree(folder);   // folder and everything below it
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/cache/expiring_lru.h"
#include "internal/acl/ntacl/ntacl.h"
#include "pellix/clock/clock.h"

namespace tavix::acl::cache {

inline constexpr std::size_t kDefaultMaxEntries = 10000;
inline constexpr std::chrono::seconds kDefaultTTL{10};

struct Options {
  std::size_t max_entries = kDefaultMaxEntries;
  pellix::clock::Duration ttl = kDefaultTTL;
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
};

// Sets the time to live when it is greater than zero; otherwise the default stays.
Options WithTTL(pellix::clock::Duration ttl, Options o = {});

// What the ACL service requires of a descriptor cache.
class Invalidator {
 public:
  struct Entry {
    std::shared_ptr<const ntacl::SecurityDescriptor> sd;  // never null
    pellix::clock::TimePoint fetched_at;
  };
  virtual ~Invalidator() = default;
  virtual std::optional<Entry> Get(std::string_view path) = 0;
  virtual void Invalidate(std::string_view path) = 0;
  // The path and every path below it ("/a/b" drops "/a/b/c" but not "/a/bc").
  virtual void InvalidateSubtree(std::string_view path) = 0;
  virtual void Put(std::string_view path, const ntacl::SecurityDescriptor& sd) = 0;
};

class Cache final : public Invalidator {
 public:
  explicit Cache(Options opts = {});
  std::optional<Entry> Get(std::string_view path) override;
  void Invalidate(std::string_view path) override;
  void InvalidateSubtree(std::string_view path) override;
  void Put(std::string_view path, const ntacl::SecurityDescriptor& sd) override;
  // Put, giving the shared descriptor now stored.
  std::shared_ptr<const ntacl::SecurityDescriptor> Keep(std::string_view path, const ntacl::SecurityDescriptor& sd);
  std::size_t Len() const { return lru_.Len(); }

 private:
  using Shared = std::shared_ptr<const ntacl::SecurityDescriptor>;
  // The one shared copy of `sd` while any entry still holds an equal descriptor.
  Shared Intern(const ntacl::SecurityDescriptor& sd);

  const std::size_t max_entries_;
  pellix::cache::ExpiringLRU<Shared> lru_;
  std::mutex intern_mu_;  // guards interned_
  // By the descriptor's hash; a slot whose descriptor no entry holds any longer is reused
  // or swept, so the table stays within twice the entries.
  std::unordered_map<std::size_t, std::weak_ptr<const ntacl::SecurityDescriptor>> interned_;
};

// A hash of everything the descriptor's equality compares.
std::size_t HashOf(const ntacl::SecurityDescriptor& sd);

}  // namespace tavix::acl::cache

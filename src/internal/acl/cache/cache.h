// Recently read security descriptors, keyed by the item's absolute file-system path, so
// that listing a folder or checking a caller's rights item by item does not cost an SMB
// read per item. Writers drop an entry or a whole subtree after they change ACLs.
// Keys are cleaned lexically first: "/a/b/", "/a//b" and "/a/c/../b" are one entry.
//
//   cache::Cache sds(cache::WithTTL(std::chrono::minutes(5)));
//   if (auto hit = sds.Get(path)) return hit->sd;
//   sds.Put(path, sd);
//   sds.InvalidateSubtree(folder);   // folder and everything below it
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
    ntacl::SecurityDescriptor sd;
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
  std::size_t Len() const { return lru_.Len(); }

 private:
  pellix::cache::ExpiringLRU<ntacl::SecurityDescriptor> lru_;
};

}  // namespace tavix::acl::cache

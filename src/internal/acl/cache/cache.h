// Recently read security descriptors, keyed by the item's absolute file-system path, so
// that listing a folder or checking a caller's rights item by item does not cost an SMB
// read per item. Writers drop an entry or a whole subtree after they change ACLs.
// Keys are cleaned lexically first: "/a/b/", "/a//b" and "/a/c/../b" are one entry.
// Descriptors are held and handed out shared and immutable: a hit costs a reference, not
// a copy, and items whose descriptors are equal (the children of a folder that inherit
// alike) share one, so callers may remember a verdict per descriptor.
//
// Entries are filed under their folder: a listing's lookups find the folder once and
// then each child by its name (a `Reader` keeps the folder between lookups), and a
// subtree is dropped folder by folder. The cache is bounded by memory (an estimate of
// what its entries, folders and the distinct descriptors its entries refer to take) and,
// when asked, by a number of entries; the least recently used entry makes room, never the
// one just stored. Descriptors callers still hold after their entries went count no more:
// they are the callers' to bound, and evicting entries could not free them.
//
//   cache::Cache sds(cache::WithTTL(std::chrono::minutes(5)));
//   if (auto hit = sds.Get(path)) return *hit->sd;
//   sds.Put(path, sd);
//   sds.InvalidateSubtree(folder);   // folder and everything below it
//
//   cache::Cache::Reader in(sds);     // one per listing
//   for (const auto& p : children) if (auto hit = in.Get(p)) use(*hit->sd);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "internal/acl/ntacl/ntacl.h"
#include "pellix/clock/clock.h"

namespace tavix::acl::cache {

inline constexpr std::size_t kDefaultMaxBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMinMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxMaxBytes = std::size_t{1} << 30;
// A count of entries no cache outgrows whatever its memory bound (`max_entries` 0).
inline constexpr std::size_t kEntriesCeiling = std::size_t{1} << 22;
inline constexpr std::chrono::seconds kDefaultTTL{10};

// Required: none (tuning values, each with its default).
struct Options {
  // At most this many entries; 0: the memory bound alone decides.
  std::size_t max_entries = 0;
  // What the cache may take, in bytes (estimated); 0: the default. Kept within
  // [kMinMaxBytes, kMaxMaxBytes].
  std::size_t max_bytes = kDefaultMaxBytes;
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
  struct Folder;
  struct Node;

 public:
  explicit Cache(Options opts = {});
  ~Cache() override;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::optional<Entry> Get(std::string_view path) override;
  void Invalidate(std::string_view path) override;
  void InvalidateSubtree(std::string_view path) override;
  void Put(std::string_view path, const ntacl::SecurityDescriptor& sd) override;
  // Put, giving the shared descriptor now stored.
  std::shared_ptr<const ntacl::SecurityDescriptor> Keep(std::string_view path, const ntacl::SecurityDescriptor& sd);
  std::size_t Len() const;
  // The memory the cache is taken to hold now (entries, folders, distinct descriptors its
  // entries refer to).
  std::size_t Bytes() const;
  std::size_t MaxBytes() const { return max_bytes_; }

  // Lookups of many items of few folders, as one listing or batch makes them: the folder
  // of the last item asked is kept, so the next item of the same folder is found by its
  // name alone. Sees every change of the cache as Get does (a folder dropped meanwhile is
  // looked up again). One per thread; it must not outlive its cache.
  //
  // A folder also keeps its entries in the order they were first stored, and a reader
  // tries the entry after the one it found last before it asks the folder's table: a
  // listing asks for the children in the order the folder is read in, the order the first
  // listing stored them in, so a warm listing walks its entries one after another.
  class Reader {
   public:
    explicit Reader(Cache& c) : c_(c) {}
    std::optional<Entry> Get(std::string_view path);
    std::shared_ptr<const ntacl::SecurityDescriptor> Keep(std::string_view path, const ntacl::SecurityDescriptor& sd);

   private:
    // With the cache's lock held: the entry of `name` in `folder_`, through `at_` when it
    // comes next.
    std::optional<Entry> LookupInFolder(std::string_view name);
    Cache& c_;
    std::shared_ptr<Folder> folder_;  // the folder of the last item asked, when filed
    // The entry found or stored last in `folder_`; valid while the folder has erased
    // nothing since (its count of erasures is still `erased_`) and is still filed.
    Node* at_ = nullptr;
    std::uint64_t erased_ = 0;
  };

 private:
  using Shared = std::shared_ptr<const ntacl::SecurityDescriptor>;
  // One entry, kept in its folder's table. The order of eviction is a list, newest
  // first; a hit only stamps the entry, and an entry found at the old end that was used
  // since it took its place there moves to the new end instead of going.
  // What a hit reads comes first. Nodes are not over-aligned: aligned allocations leave
  // gaps in the heap that the requests' own small allocations then scatter into.
  struct Node {
    std::string name;  // its folder's table keys it by this
    Shared sd;
    pellix::clock::TimePoint at;
    std::uint64_t used = 0;    // the tick of its last use
    std::uint64_t placed = 0;  // the tick of its last use when it took its place
    Node* newer = nullptr;
    Node* older = nullptr;
    Folder* folder = nullptr;
    std::size_t bytes = 0;
    // Its folder's entries in the order they were first stored.
    Node* next_stored = nullptr;
    Node* prev_stored = nullptr;
  };
  struct NameHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Folder {
    std::string dir;
    // An open-addressing table: a listing's lookups cost few memory reads.
    boost::unordered_flat_map<std::string_view, std::unique_ptr<Node>, NameHash> children;
    Node* first_stored = nullptr;
    Node* last_stored = nullptr;
    std::uint64_t erased = 0;  // entries erased so far: readers' remembered entries may be gone
    bool dropped = false;      // no longer filed: a reader holding it looks again
  };
  // The folders by path; keys are the folders' own `dir`.
  using Folders = std::unordered_map<std::string_view, std::shared_ptr<Folder>>;

  // With mu_ held.
  Folder* Find(std::string_view dir);
  Folder& FindOrMake(std::string_view dir);
  std::optional<Entry> Lookup(Folder& f, std::string_view name);
  // A found entry: its descriptor while it lives (stamped as used), else nothing (and it
  // is gone).
  std::optional<Entry> Hit(Node& n);
  // `stored`, when given, is set to the entry's node.
  Shared Store(Folder& f, std::string_view name, const ntacl::SecurityDescriptor& sd, Node** stored = nullptr);
  void LinkNewest(Node& n);
  void Detach(Node& n);         // out of the order only
  void Unlink(Node& n);         // out of the order and its folder; the folder goes with its last child
  void DropFolder(Folders::iterator it);
  // Evicts until the bounds hold again, or only `kept` (the entry just stored) is left.
  void MakeRoom(Node& kept);
  // An entry now refers to `sd` / no longer does: the first one charges its size, the
  // last one gives it back.
  void Refer(const Shared& sd);
  void LetGo(const Shared& sd);
  // The one shared copy of `sd` while any entry still holds an equal descriptor.
  Shared Intern(const ntacl::SecurityDescriptor& sd);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  const pellix::clock::Duration ttl_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  Node* newest_ = nullptr;
  Node* oldest_ = nullptr;
  std::size_t count_ = 0;
  std::uint64_t tick_ = 0;
  Folders folders_;
  std::size_t entry_bytes_ = 0;  // of the entries and folders
  std::size_t sd_bytes_ = 0;     // of the distinct descriptors entries refer to
  struct Referred {
    std::size_t entries = 0;  // referring to it
    std::size_t bytes = 0;    // charged for it
  };
  // The descriptors entries refer to (each entry's reference keeps its key alive).
  std::unordered_map<const ntacl::SecurityDescriptor*, Referred> referred_;
  // By the descriptor's hash; a slot whose descriptor no entry holds any longer is reused
  // or swept, so the table stays within twice the entries.
  std::unordered_map<std::size_t, std::weak_ptr<const ntacl::SecurityDescriptor>> interned_;
};

// A hash of everything the descriptor's equality compares.
std::size_t HashOf(const ntacl::SecurityDescriptor& sd);
// The memory a descriptor takes, estimated.
std::size_t BytesOf(const ntacl::SecurityDescriptor& sd);

}  // namespace tavix::acl::cache

#include "internal/acl/cache/cache.h"

#include <algorithm>

#include "pellix/path/clean.h"
#include "pellix/path/path.h"

namespace tavix::acl::cache {

namespace {

void Mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

void MixSID(std::size_t& h, const ntacl::SID& sid) {
  Mix(h, sid.revision);
  for (auto b : sid.identifier_auth) Mix(h, b);
  Mix(h, sid.sub_authorities.size());
  for (auto s : sid.sub_authorities) Mix(h, s);
}

void MixACL(std::size_t& h, const ntacl::ACL& acl) {
  Mix(h, acl.revision);
  Mix(h, acl.aces.size());
  for (const auto& ace : acl.aces) {
    Mix(h, ace.type);
    Mix(h, ace.flags.bits);
    Mix(h, ace.mask.bits);
    MixSID(h, ace.sid);
    Mix(h, ace.body.size());
    for (auto b : ace.body) Mix(h, b);
  }
}

}  // namespace

std::size_t HashOf(const ntacl::SecurityDescriptor& sd) {
  std::size_t h = 0;
  Mix(h, sd.revision);
  Mix(h, sd.control.bits);
  MixSID(h, sd.owner);
  MixSID(h, sd.group);
  MixACL(h, sd.dacl);
  MixACL(h, sd.sacl);
  return h;
}

namespace {

// A cleaned key, split into its folder and its name: "/a/b" → "/a", "b"; "/a" → "/", "a";
// "/" → "", "/"; "a" → "", "a".
struct Key {
  std::string owned;  // when the path had to be cleaned
  std::string_view dir, name;
};

Key KeyOf(std::string_view path) {
  Key k;
  std::string_view clean = path;
  if (!pellix::path::IsClean(path)) {
    k.owned = pellix::path::Clean(path);
    clean = k.owned;
  }
  if (clean == "/") {
    k.name = clean;
    return k;
  }
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) {
    k.name = clean;
  } else {
    k.dir = slash == 0 ? clean.substr(0, 1) : clean.substr(0, slash);
    k.name = clean.substr(slash + 1);
  }
  return k;
}

// Whether the folder `dir` is `root` or lies below it.
bool WithinSubtree(std::string_view dir, std::string_view root) {
  if (dir == root) return true;
  if (root == "/") return dir.starts_with('/');
  return dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/';
}

// Estimates, for the memory bound: a node in the recency list, its slot among its
// folder's children and its share of the interning table; a folder with its slot.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::size_t kFolderOverhead = 192;

std::size_t SIDBytes(const ntacl::SID& sid) { return sid.sub_authorities.capacity() * sizeof(std::uint32_t); }

std::size_t ACLBytes(const ntacl::ACL& acl) {
  std::size_t n = acl.aces.capacity() * sizeof(ntacl::ACE);
  for (const auto& ace : acl.aces) n += SIDBytes(ace.sid) + ace.body.capacity();
  return n;
}

}  // namespace

std::size_t BytesOf(const ntacl::SecurityDescriptor& sd) {
  // The control block of make_shared-like storage, then the descriptor and what it owns.
  return 32 + sizeof(ntacl::SecurityDescriptor) + SIDBytes(sd.owner) + SIDBytes(sd.group) + ACLBytes(sd.dacl) +
         ACLBytes(sd.sacl);
}

Options WithTTL(pellix::clock::Duration ttl, Options o) {
  if (ttl > pellix::clock::Duration::zero()) o.ttl = ttl;
  return o;
}

Cache::Cache(Options opts)
    : max_entries_(opts.max_entries == 0 ? kEntriesCeiling : opts.max_entries),
      max_bytes_(std::clamp(opts.max_bytes == 0 ? kDefaultMaxBytes : opts.max_bytes, kMinMaxBytes, kMaxMaxBytes)),
      ttl_(opts.ttl),
      clock_(opts.clock != nullptr ? *opts.clock : pellix::clock::System()) {}

Cache::~Cache() {
  std::lock_guard lock(mu_);
  // Readers of other threads may still hold folders: they must see them gone.
  for (auto& [dir, f] : folders_) f->dropped = true;
}

std::size_t Cache::Len() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Cache::Bytes() const {
  std::lock_guard lock(mu_);
  return entry_bytes_ + sd_bytes_;
}

Cache::Folder* Cache::Find(std::string_view dir) {
  auto it = folders_.find(dir);
  return it == folders_.end() ? nullptr : it->second.get();
}

Cache::Folder& Cache::FindOrMake(std::string_view dir) {
  if (auto* f = Find(dir)) return *f;
  auto made = std::make_shared<Folder>();
  made->dir = std::string(dir);
  Folder& f = *made;
  folders_.emplace(std::string_view(f.dir), std::move(made));
  entry_bytes_ += kFolderOverhead + f.dir.size();
  return f;
}

void Cache::LinkNewest(Node& n) {
  n.older = newest_;
  n.newer = nullptr;
  if (newest_ != nullptr) newest_->newer = &n;
  newest_ = &n;
  if (oldest_ == nullptr) oldest_ = &n;
  n.placed = n.used;
}

void Cache::Detach(Node& n) {
  (n.newer != nullptr ? n.newer->older : newest_) = n.older;
  (n.older != nullptr ? n.older->newer : oldest_) = n.newer;
  n.newer = n.older = nullptr;
}

std::optional<Invalidator::Entry> Cache::Lookup(Folder& f, std::string_view name) {
  auto it = f.children.find(name);
  if (it == f.children.end()) return std::nullopt;
  return Hit(*it->second);
}

std::optional<Invalidator::Entry> Cache::Hit(Node& n) {
  if (clock_.Now() - n.at >= ttl_) {
    Unlink(n);
    return std::nullopt;
  }
  n.used = ++tick_;
  return Entry{n.sd, n.at};
}

Cache::Shared Cache::Store(Folder& f, std::string_view name, const ntacl::SecurityDescriptor& sd, Node** stored_at) {
  Shared shared = Intern(sd);
  const auto now = clock_.Now();
  auto it = f.children.find(name);
  Node* stored = nullptr;
  if (it != f.children.end()) {
    stored = it->second.get();
    if (stored->sd != shared) {
      Refer(shared);
      LetGo(stored->sd);
      stored->sd = shared;
    }
    stored->at = now;
    stored->used = ++tick_;
  } else {
    auto made = std::make_unique<Node>();
    Node& n = *made;
    n.sd = shared;
    Refer(shared);
    n.at = now;
    n.used = ++tick_;
    n.folder = &f;
    n.name = std::string(name);
    n.bytes = kEntryOverhead + name.size();
    f.children.emplace(std::string_view(n.name), std::move(made));
    n.prev_stored = f.last_stored;
    (f.last_stored != nullptr ? f.last_stored->next_stored : f.first_stored) = &n;
    f.last_stored = &n;
    LinkNewest(n);
    ++count_;
    entry_bytes_ += n.bytes;
    stored = &n;
  }
  MakeRoom(*stored);
  if (stored_at != nullptr) *stored_at = stored;
  return shared;
}

void Cache::Refer(const Shared& sd) {
  Referred& r = referred_[sd.get()];
  if (r.entries++ == 0) {
    r.bytes = BytesOf(*sd);
    sd_bytes_ += r.bytes;
  }
}

void Cache::LetGo(const Shared& sd) {
  auto it = referred_.find(sd.get());
  if (it == referred_.end()) return;
  if (--it->second.entries == 0) {
    sd_bytes_ -= it->second.bytes;
    referred_.erase(it);
  }
}

void Cache::Unlink(Node& n) {
  Folder* f = n.folder;
  Detach(n);
  --count_;
  entry_bytes_ -= n.bytes;
  LetGo(n.sd);
  (n.prev_stored != nullptr ? n.prev_stored->next_stored : f->first_stored) = n.next_stored;
  (n.next_stored != nullptr ? n.next_stored->prev_stored : f->last_stored) = n.prev_stored;
  ++f->erased;
  f->children.erase(f->children.find(std::string_view(n.name)));  // n goes with it
  if (f->children.empty()) DropFolder(folders_.find(std::string_view(f->dir)));
}

void Cache::DropFolder(Folders::iterator it) {
  if (it == folders_.end()) return;
  Folder& f = *it->second;
  for (auto& [name, n] : f.children) {
    Detach(*n);
    --count_;
    entry_bytes_ -= n->bytes;
    LetGo(n->sd);
  }
  f.children.clear();
  f.first_stored = f.last_stored = nullptr;
  ++f.erased;
  f.dropped = true;
  entry_bytes_ -= kFolderOverhead + f.dir.size();
  folders_.erase(it);
}

void Cache::MakeRoom(Node& kept) {
  // Every byte counted belongs to an entry, so evicting always frees what the bound
  // counts. The entry just stored stays: a descriptor alone larger than the whole bound
  // (none the file systems hand out) may pass it until the next store.
  while (oldest_ != nullptr && (count_ > max_entries_ || entry_bytes_ + sd_bytes_ > max_bytes_)) {
    Node& n = *oldest_;
    if (&n == &kept) {
      if (n.newer == nullptr) return;  // the only one left
      Detach(n);
      LinkNewest(n);
      continue;
    }
    if (n.used > n.placed) {
      // Used since it took its place: it is not the least recently used one.
      Detach(n);
      LinkNewest(n);
      continue;
    }
    Unlink(n);
  }
}

std::optional<Invalidator::Entry> Cache::Get(std::string_view path) {
  const Key k = KeyOf(path);
  std::lock_guard lock(mu_);
  Folder* f = Find(k.dir);
  if (f == nullptr) return std::nullopt;
  return Lookup(*f, k.name);
}

void Cache::Invalidate(std::string_view path) {
  const Key k = KeyOf(path);
  std::lock_guard lock(mu_);
  Folder* f = Find(k.dir);
  if (f == nullptr) return;
  if (auto it = f->children.find(k.name); it != f->children.end()) Unlink(*it->second);
}

void Cache::InvalidateSubtree(std::string_view path) {
  const Key k = KeyOf(path);
  const std::string root = k.owned.empty() ? std::string(path) : k.owned;
  std::lock_guard lock(mu_);
  // The item itself, filed under its own folder.
  if (Folder* f = Find(k.dir)) {
    if (auto it = f->children.find(k.name); it != f->children.end()) Unlink(*it->second);
  }
  // Everything below it: the folders at or under it, whole.
  for (auto it = folders_.begin(); it != folders_.end();) {
    auto next = std::next(it);
    // Dropping this folder never drops another one.
    if (WithinSubtree(it->first, root)) DropFolder(it);
    it = next;
  }
}

void Cache::Put(std::string_view path, const ntacl::SecurityDescriptor& sd) { (void)Keep(path, sd); }

Cache::Shared Cache::Keep(std::string_view path, const ntacl::SecurityDescriptor& sd) {
  const Key k = KeyOf(path);
  std::lock_guard lock(mu_);
  return Store(FindOrMake(k.dir), k.name, sd);
}

namespace {

// The name of `path` when it is a plain child of the folder `dir` (a folder key, clean
// already): then `path` is clean too and needs no scan of its own.
std::optional<std::string_view> ChildOf(std::string_view dir, std::string_view path) {
  if (dir.empty() || !path.starts_with(dir)) return std::nullopt;
  std::string_view rest = path.substr(dir.size());
  if (dir != "/") {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

}  // namespace

std::optional<Invalidator::Entry> Cache::Reader::LookupInFolder(std::string_view name) {
  Folder& f = *folder_;
  Node* n = nullptr;
  if (at_ != nullptr && f.erased == erased_ && at_->next_stored != nullptr && at_->next_stored->name == name) {
    n = at_->next_stored;
  } else if (auto it = f.children.find(name); it != f.children.end()) {
    n = it->second.get();
  } else {
    return std::nullopt;
  }
  // The lookup may drop the entry (expired), and the folder with its last child; the
  // folder's flag and count tell the next one.
  auto hit = c_.Hit(*n);
  if (hit) {
    at_ = n;
    erased_ = f.erased;
  }
  return hit;
}

std::optional<Invalidator::Entry> Cache::Reader::Get(std::string_view path) {
  if (folder_) {
    std::lock_guard lock(c_.mu_);
    if (!folder_->dropped) {
      if (auto name = ChildOf(folder_->dir, path)) return LookupInFolder(*name);
    }
  }
  const Key k = KeyOf(path);
  std::lock_guard lock(c_.mu_);
  if (!folder_ || folder_->dropped || folder_->dir != k.dir) {
    auto it = c_.folders_.find(k.dir);
    if (it == c_.folders_.end()) {
      folder_.reset();
      at_ = nullptr;
      return std::nullopt;
    }
    folder_ = it->second;
    at_ = nullptr;
  }
  return LookupInFolder(k.name);
}

Cache::Shared Cache::Reader::Keep(std::string_view path, const ntacl::SecurityDescriptor& sd) {
  if (folder_) {
    std::lock_guard lock(c_.mu_);
    if (!folder_->dropped) {
      if (auto name = ChildOf(folder_->dir, path)) {
        auto kept = c_.Store(*folder_, *name, sd, &at_);
        erased_ = folder_->erased;
        return kept;
      }
    }
  }
  const Key k = KeyOf(path);
  std::lock_guard lock(c_.mu_);
  if (!folder_ || folder_->dropped || folder_->dir != k.dir) {
    Folder& f = c_.FindOrMake(k.dir);
    folder_ = c_.folders_.find(std::string_view(f.dir))->second;
  }
  auto kept = c_.Store(*folder_, k.name, sd, &at_);
  erased_ = folder_->erased;
  return kept;
}

Cache::Shared Cache::Intern(const ntacl::SecurityDescriptor& sd) {
  const std::size_t h = HashOf(sd);
  auto& slot = interned_[h];
  if (auto held = slot.lock(); held && *held == sd) return held;
  // A new descriptor, or one whose hash another took: the slot now names this one.
  Shared made = std::make_shared<const ntacl::SecurityDescriptor>(sd);
  slot = made;
  const std::size_t room = 2 * std::max<std::size_t>(count_, 1024);
  if (interned_.size() > room) {
    std::erase_if(interned_, [](const auto& kv) { return kv.second.expired(); });
    // Readers may hold more descriptors than there are entries for a while; starting
    // again only costs sharing, never a wrong answer.
    if (interned_.size() > room) {
      interned_.clear();
      interned_[h] = made;
    }
  }
  return made;
}

}  // namespace tavix::acl::cache

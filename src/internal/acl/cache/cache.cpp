#include "internal/acl/cache/cache.h"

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

Options WithTTL(pellix::clock::Duration ttl, Options o) {
  if (ttl > pellix::clock::Duration::zero()) o.ttl = ttl;
  return o;
}

Cache::Cache(Options opts)
    : max_entries_(opts.max_entries == 0 ? kDefaultMaxEntries : opts.max_entries),
      lru_(max_entries_, opts.ttl, opts.clock != nullptr ? *opts.clock : pellix::clock::System()) {}

std::optional<Invalidator::Entry> Cache::Get(std::string_view path) {
  auto hit = lru_.Get(pellix::path::Clean(path));
  if (!hit) return std::nullopt;
  return Entry{std::move(hit->value), hit->stored_at};
}

void Cache::Invalidate(std::string_view path) { lru_.Remove(pellix::path::Clean(path)); }

void Cache::InvalidateSubtree(std::string_view path) {
  const std::string root = pellix::path::Clean(path);
  lru_.RemoveIf([&](std::string_view key) {
    if (key == root) return true;
    if (root == "/") return key.starts_with('/');
    return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
  });
}

void Cache::Put(std::string_view path, const ntacl::SecurityDescriptor& sd) { (void)Keep(path, sd); }

Cache::Shared Cache::Keep(std::string_view path, const ntacl::SecurityDescriptor& sd) {
  Shared shared = Intern(sd);
  lru_.Put(pellix::path::Clean(path), shared);
  return shared;
}

Cache::Shared Cache::Intern(const ntacl::SecurityDescriptor& sd) {
  const std::size_t h = HashOf(sd);
  std::lock_guard lock(intern_mu_);
  auto& slot = interned_[h];
  if (auto held = slot.lock(); held && *held == sd) return held;
  // A new descriptor, or one whose hash another took: the slot now names this one.
  auto made = std::make_shared<const ntacl::SecurityDescriptor>(sd);
  slot = made;
  if (interned_.size() > 2 * max_entries_) {
    std::erase_if(interned_, [](const auto& kv) { return kv.second.expired(); });
    // Readers may hold more descriptors than there are entries for a while; starting
    // again only costs sharing, never a wrong answer.
    if (interned_.size() > 2 * max_entries_) {
      interned_.clear();
      interned_[h] = made;
    }
  }
  return made;
}

}  // namespace tavix::acl::cache

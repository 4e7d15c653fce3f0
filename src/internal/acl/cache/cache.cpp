#include "internal/acl/cache/cache.h"

#include "pellix/path/path.h"

namespace tavix::acl::cache {

Options WithTTL(pellix::clock::Duration ttl, Options o) {
  if (ttl > pellix::clock::Duration::zero()) o.ttl = ttl;
  return o;
}

Cache::Cache(Options opts)
    : lru_(opts.max_entries == 0 ? kDefaultMaxEntries : opts.max_entries, opts.ttl,
           opts.clock != nullptr ? *opts.clock : pellix::clock::System()) {}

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

void Cache::Put(std::string_view path, const ntacl::SecurityDescriptor& sd) { lru_.Put(pellix::path::Clean(path), sd); }

}  // namespace tavix::acl::cache

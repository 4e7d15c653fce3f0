// The process-wide cache of server-side encryption key versions.
#include <fmt/format.h>

#include "pellix/thread/singleflight.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {

// mu guards entries only. Loads go through sf without mu held, so a slow load does not block
// lookups of other keys.
struct SSEKeyCache::State {
  mutable std::shared_mutex mu;
  std::map<std::string, SSEKeyMaterial, std::less<>> entries;
  pellix::thread::SingleFlight<std::string, pellix::Result<SSEKeyMaterial>> sf;
};

namespace {
// The version is a plain number, so the last "|" always ends the key id: id "a|1" with version 2
// gives "a|1|2", which no other pair can produce.
std::string EntryKey(std::string_view key_id, std::int64_t version) { return fmt::format("{}|{}", key_id, version); }
}  // namespace

SSEKeyCache::SSEKeyCache() : s_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State.
SSEKeyCache::~SSEKeyCache() = default;

std::optional<SSEKeyMaterial> SSEKeyCache::Lookup(const SSEKeyCache* cache, std::string_view key_id,
                                                  std::int64_t version) {
  if (cache == nullptr || key_id.empty() || version < 1) return std::nullopt;
  std::shared_lock lock(cache->s_->mu);
  auto it = cache->s_->entries.find(EntryKey(key_id, version));
  if (it == cache->s_->entries.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller keeps no reference into the map.
  return it->second;
}

void SSEKeyCache::Store(SSEKeyCache* cache, const SSEKeyMaterial* m) {
  if (cache == nullptr || m == nullptr || m->key_id.empty() || m->version < 1) return;
  std::unique_lock lock(cache->s_->mu);
  cache->s_->entries[EntryKey(m->key_id, m->version)] = *m;
}

std::size_t SSEKeyCache::Len(const SSEKeyCache* cache) {
  if (cache == nullptr) return 0;
  std::shared_lock lock(cache->s_->mu);
  return cache->s_->entries.size();
}

pellix::Result<SSEKeyMaterial> SSEKeyCache::Resolve(SSEKeyCache* cache, const pellix::Context& ctx,
                                                    std::string_view key_id, std::int64_t version,
                                                    const Loader& loader) {
  if (cache == nullptr) return pellix::Failf("ssekey cache: nil cache");
  if (key_id.empty() || version < 1) {
    return pellix::Failf("ssekey cache: invalid pair (keyID=\"{}\" version={})", key_id, version);
  }
  if (auto hit = Lookup(cache, key_id, version)) return *hit;
  return cache->s_->sf.Do(EntryKey(key_id, version), [&]() -> pellix::Result<SSEKeyMaterial> {
    // Looks again because another call may have stored the key between the first lookup and this
    // point; without it the loader would run twice.
    if (auto hit = Lookup(cache, key_id, version)) return *hit;
    auto got = loader(ctx);
    if (!got) return pellix::Fail(std::move(got).error());
    // Failed loads and invalid material return before Store, so they are not cached and a later
    // call can try again.
    if (!got->has_value() || (*got)->key_id.empty() || (*got)->version < 1) {
      return pellix::Failf("ssekey cache: loader returned invalid material");
    }
    Store(cache, &**got);
    return **got;
  });
}

}  // namespace tavix::xqs

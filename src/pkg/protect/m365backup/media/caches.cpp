#include "pkg/protect/m365backup/media/caches.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tavix::m365backup::media {
namespace {

std::string JoinParts(std::initializer_list<KeyPart> parts) {
  std::string key;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) key.push_back(':');
    key += p.Text();
    first = false;
  }
  return key;
}

}  // namespace

std::string GenerateThumbnailCacheKey(std::initializer_list<KeyPart> parts) { return JoinParts(parts); }
std::string GenerateMessageContentCacheKey(std::initializer_list<KeyPart> parts) { return JoinParts(parts); }

std::string JoinCacheKey(const std::vector<std::string>& parts) {
  std::string key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back(':');
    key += parts[i];
  }
  return key;
}

pellix::Result<std::size_t> BytesReader::Read(std::span<std::byte> buf) {
  if (!bytes_ || pos_ >= bytes_->size()) return std::size_t{0};
  const std::size_t n = std::min(buf.size(), bytes_->size() - pos_);
  std::memcpy(buf.data(), bytes_->data() + pos_, n);
  pos_ += n;
  return n;
}

ThumbnailCache::ThumbnailCache(pellix::clock::Clock& clock, std::size_t capacity, pellix::clock::Duration ttl)
    : lru_(capacity, ttl, clock) {}

std::optional<Bytes> ThumbnailCache::Get(std::initializer_list<KeyPart> parts) {
  return GetKey(GenerateThumbnailCacheKey(parts));
}

std::optional<Bytes> ThumbnailCache::GetKey(const std::string& key) {
  auto hit = lru_.Get(key);
  if (!hit) return std::nullopt;
  return std::move(hit->value);
}

bool ThumbnailCache::AddKey(Bytes bytes, const std::string& key) { return lru_.Put(key, std::move(bytes)); }

std::unique_ptr<BytesReader> ThumbnailCache::GetAsReader(std::initializer_list<KeyPart> parts) {
  auto bytes = Get(parts);
  if (!bytes) return nullptr;
  return std::make_unique<BytesReader>(std::move(*bytes));
}

bool ThumbnailCache::Add(std::string bytes, std::initializer_list<KeyPart> parts) {
  return lru_.Put(GenerateThumbnailCacheKey(parts), std::make_shared<const std::string>(std::move(bytes)));
}

MessageContentCache::MessageContentCache(pellix::clock::Clock& clock, std::size_t capacity,
                                         pellix::clock::Duration ttl)
    : lru_(capacity, ttl, clock) {}

pellix::Result<MessagePtr> MessageContentCache::GetOrLoad(const std::string& key, const LoadFunc& load) {
  if (auto hit = lru_.Get(key)) return std::move(hit->value);
  return group_.Do(key, [&]() -> pellix::Result<MessagePtr> {
    // A load that finished just before this one began has stored its message.
    if (auto hit = lru_.Get(key)) return std::move(hit->value);
    pellix::Result<MessageContent> loaded = [&]() -> pellix::Result<MessageContent> {
      try {
        return load();
      } catch (const std::exception& e) {
        return pellix::Failf("load message {}: {}", key, e.what());
      }
    }();
    if (!loaded) return pellix::Fail(std::move(loaded.error()));
    auto msg = std::make_shared<const MessageContent>(std::move(*loaded));
    lru_.Put(key, msg);
    return msg;
  });
}

}  // namespace tavix::m365backup::media

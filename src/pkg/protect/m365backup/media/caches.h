// The two in-memory caches of backup browsing: generated thumbnails (bytes of a JPEG,
// 1024 entries, each kept an hour after it was stored) and parsed messages (512 entries,
// 30 minutes), both least-recently-used bounded. The message cache parses a message once
// when several requests for it arrive together: later callers wait for the first one's
// load and share its result, message or error. Nothing is written to disk.
//
// Keys are the parts joined with ":" (texts as they are, numbers in decimal); parts are
// not escaped. Cached values are shared by every caller and never changed.
//
//   media::ThumbnailCache thumbs;
//   if (auto r = thumbs.GetAsReader({task_id, user_id, item_id, stored_version})) return r;
//   thumbs.Add(std::move(jpeg), {task_id, user_id, item_id, stored_version});
//
//   media::MessageContentCache messages;
//   PX_ASSIGN_OR_RETURN(auto msg, messages.GetOrLoad(
//       media::GenerateMessageContentCacheKey({task_id, user_id, message_id, version}),
//       [&]() { return ParseMessage(ctx); }));
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/thread/singleflight.h"
#include "pkg/protect/m365backup/mailbox/reader.h"

namespace tavix::m365backup::media {

// One part of a cache key: a text as it is, an unsigned number in decimal.
class KeyPart {
 public:
  KeyPart(std::string_view s) : text_(s) {}              // NOLINT(google-explicit-constructor)
  KeyPart(const char* s) : text_(s) {}                   // NOLINT(google-explicit-constructor)
  KeyPart(const std::string& s) : text_(s) {}            // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral N>
  KeyPart(N n) : text_(std::to_string(n)) {}             // NOLINT(google-explicit-constructor)
  [[nodiscard]] const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The parts joined with ":"; "" for none.
[[nodiscard]] std::string GenerateThumbnailCacheKey(std::initializer_list<KeyPart> parts);
[[nodiscard]] std::string GenerateMessageContentCacheKey(std::initializer_list<KeyPart> parts);
// The same for parts already written as texts.
[[nodiscard]] std::string JoinCacheKey(const std::vector<std::string>& parts);

inline constexpr std::size_t kThumbnailCacheSize = 1024;
inline constexpr std::chrono::hours kThumbnailCacheTTL{1};
inline constexpr std::size_t kMessageContentCacheSize = 512;
inline constexpr std::chrono::minutes kMessageContentCacheTTL{30};

using Bytes = std::shared_ptr<const std::string>;

// A stream over cached bytes (not copied); Close does nothing.
class BytesReader final : public protect::m365backup::mailbox::ReadCloser {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;
  [[nodiscard]] pellix::Status Close() override { return pellix::Ok(); }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

class ThumbnailCache {
 public:
  explicit ThumbnailCache(pellix::clock::Clock& clock = pellix::clock::System(),
                          std::size_t capacity = kThumbnailCacheSize,
                          pellix::clock::Duration ttl = kThumbnailCacheTTL);

  // The bytes stored under the parts; a hit counts as a use.
  [[nodiscard]] std::optional<Bytes> Get(std::initializer_list<KeyPart> parts);
  // A hit as a stream; null on a miss.
  [[nodiscard]] std::unique_ptr<BytesReader> GetAsReader(std::initializer_list<KeyPart> parts);
  // Stores the bytes (replacing an entry of the same key and starting its hour again);
  // true when the least recently used entry had to make room.
  bool Add(std::string bytes, std::initializer_list<KeyPart> parts);
  // The same under a key already joined.
  [[nodiscard]] std::optional<Bytes> GetKey(const std::string& key);
  bool AddKey(Bytes bytes, const std::string& key);

 private:
  pellix::cache::ExpiringLRU<Bytes> lru_;
};

using MessageContent = protect::m365backup::mailbox::MessageContent;
using MessagePtr = std::shared_ptr<const MessageContent>;

class MessageContentCache {
 public:
  using LoadFunc = std::function<pellix::Result<MessageContent>()>;

  explicit MessageContentCache(pellix::clock::Clock& clock = pellix::clock::System(),
                               std::size_t capacity = kMessageContentCacheSize,
                               pellix::clock::Duration ttl = kMessageContentCacheTTL);

  // The cached message of `key`, or the result of one load for it: a caller arriving while
  // a load of the key runs waits for it and gets its result; a failed load stores nothing.
  [[nodiscard]] pellix::Result<MessagePtr> GetOrLoad(const std::string& key, const LoadFunc& load);
  // How many callers wait for the load of `key` that runs now (0 when none runs).
  [[nodiscard]] std::size_t Waiting(const std::string& key) const { return group_.Joined(key); }

 private:
  pellix::cache::ExpiringLRU<MessagePtr> lru_;
  pellix::thread::SingleFlight<std::string, pellix::Result<MessagePtr>> group_;
};

}  // namespace tavix::m365backup::media

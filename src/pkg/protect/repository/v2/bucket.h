// A bucket: a named namespace of objects inside one repository. The handle is a plain
// value made by the repository's bucket lookup; it holds no resources.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

class Repository;
class Reader;
class SeekableObjectReader;
class ObjectReadSeeker;

inline constexpr pellix::Sentinel kErrInvalidObjectID{"invalid object ID", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrObjectNotFound{"object not found", pellix::Kind::kNotFound};
// The source stream of a store failed; the store's error also holds the stream's own.
inline constexpr pellix::Sentinel kErrSourceReaderFailed{"source reader failed", pellix::Kind::kUnavailable};

// Options of a store.
// Required: none (the arguments of one call).
struct ObjectStoreOptions {
  std::int64_t size_hint = 0;  // the expected object size: chooses the chunk-size tier
};
using StoreOption = std::function<void(ObjectStoreOptions&)>;
StoreOption WithSizeHint(std::int64_t n);

class Bucket {
 public:
  Bucket(std::string name, std::uint32_t bucket_id, Repository* repo)
      : name_(std::move(name)), bucket_id_(bucket_id), repo_(repo) {}

  const std::string& Name() const { return name_; }
  std::uint32_t ID() const { return bucket_id_; }
  Repository* repo() const { return repo_; }

  // The ids of every object of the bucket, in byte order.
  [[nodiscard]] pellix::Result<std::vector<std::string>> ListObjectIDs(const pellix::Context& ctx) const;
  // Deletes one object; its chunks are queued for release and released at once (what a
  // cancelled or failed release leaves waits for the compaction worker).
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx, std::string_view object_id) const;

  // Stores the stream (null: empty) as the object, replacing a present version, with its
  // metadata; chunked, deduplicated, compressed, encrypted when the repository has an
  // encryptor, and committed in one index transaction. ctx bounds the wait for a writer.
  [[nodiscard]] pellix::Status Store(const pellix::Context& ctx, std::string_view object_id,
                                     std::string_view metadata, Reader* source,
                                     std::initializer_list<StoreOption> options = {}) const;
  // The destination shares the source's chunks; no chunk bytes are read or written.
  [[nodiscard]] pellix::Status Copy(const pellix::Context& ctx, std::string_view source_id,
                                    std::string_view destination_id, std::string_view metadata) const;
  // Random access to the object as it is now (later changes do not reach the reader).
  [[nodiscard]] pellix::Result<std::unique_ptr<SeekableObjectReader>> GetSeekableReader(
      std::string_view object_id) const;
  // The object as a stream that reads, seeks and closes.
  [[nodiscard]] pellix::Result<std::unique_ptr<ObjectReadSeeker>> GetObjectReader(std::string_view object_id) const;
  [[nodiscard]] pellix::Result<std::string> GetMetadata(const pellix::Context& ctx, std::string_view object_id) const;
  [[nodiscard]] pellix::Result<std::uint64_t> GetObjectSize(const pellix::Context& ctx,
                                                            std::string_view object_id) const;
  // The summed size of the objects whose id starts with prefix ("" covers the bucket).
  [[nodiscard]] pellix::Result<std::uint64_t> GetSizeByPrefix(const pellix::Context& ctx,
                                                              std::string_view prefix) const;
  [[nodiscard]] pellix::Result<bool> Exists(const pellix::Context& ctx, std::string_view object_id) const;

 private:
  std::string name_;
  std::uint32_t bucket_id_ = 0;
  Repository* repo_ = nullptr;
};

}  // namespace tavix::repository::v2

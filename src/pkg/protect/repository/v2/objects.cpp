// Object operations of a bucket: store from a stream, copy by reference, delete, read
// back and the queries on metadata, sizes, existence and listing.
#include <chrono>
#include <mutex>

#include "bucket.h"
#include "chunking.h"
#include "index.h"
#include "keys.h"
#include "reader.h"
#include "release.h"
#include "repository.h"

namespace tavix::repository::v2 {
namespace {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Removes the object's present version inside txn and queues the release of its chunks;
// kErrKeyNotFound (wrapped) when there is none.
pellix::Result<std::vector<std::string>> DeleteObjectTx(Repository& repo, Txn& txn, std::uint32_t bucket_id,
                                                        std::string_view object_id) {
  const std::string manifest_key = ObjectManifestKey(bucket_id, object_id);
  PX_ASSIGN_OR_RETURN(std::string value, txn.Get(manifest_key));
  pb::ObjectManifestValue manifest;
  if (auto st = DecodeValue(value, manifest); !st) return pellix::Fail(pellix::Wrap(st.error(), "unmarshal object manifest"));
  auto keys = QueueReleaseTx(repo, txn, manifest.chunks());
  if (!keys) return pellix::Fail(pellix::Wrap(keys.error(), "queue chunk release"));
  if (auto st = txn.Delete(manifest_key); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete object manifest"));
  if (auto st = txn.Delete(ObjectMetaKey(bucket_id, object_id)); !st && !pellix::Is(st.error(), kErrKeyNotFound)) {
    return pellix::Fail(pellix::Wrap(st.error(), "delete object metadata"));
  }
  return keys;
}

// Deletes a present version before a store or copy replaces it: none is no error.
pellix::Status ReplaceExistingTx(Repository& repo, Txn& txn, std::uint32_t bucket_id, std::string_view object_id,
                                 std::string_view what) {
  auto deleted = DeleteObjectTx(repo, txn, bucket_id, object_id);
  if (!deleted && !pellix::Is(deleted.error(), kErrKeyNotFound)) {
    return pellix::Fail(pellix::Wrap(deleted.error(), std::string(what)));
  }
  return pellix::Ok();
}

pellix::Result<pb::ObjectManifestValue> ReadManifest(Repository& repo, std::uint32_t bucket_id,
                                                     std::string_view object_id, std::string_view what) {
  pb::ObjectManifestValue manifest;
  auto st = repo.db()->View([&](ReadTxn& txn) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(std::string value, txn.Get(ObjectManifestKey(bucket_id, object_id)));
    return DecodeValue(value, manifest);
  });
  if (!st) {
    if (pellix::Is(st.error(), kErrKeyNotFound)) return pellix::Fail(kErrObjectNotFound);
    return pellix::Fail(pellix::Wrap(st.error(), std::string(what)));
  }
  return manifest;
}

}  // namespace

StoreOption WithSizeHint(std::int64_t n) {
  return [n](ObjectStoreOptions& o) { o.size_hint = n; };
}

pellix::Status Bucket::Store(const pellix::Context& ctx, std::string_view object_id, std::string_view metadata,
                             Reader* source, std::initializer_list<StoreOption> options) const {
  if (object_id.empty()) return pellix::Fail(kErrInvalidObjectID);
  BytesReader empty("");
  if (source == nullptr) source = &empty;
  ObjectStoreOptions opts;
  for (const StoreOption& o : options) o(opts);

  auto got = repo_->GetChunkWriter(ctx);
  if (!got) return pellix::Fail(pellix::Wrap(got.error(), "get chunk writer"));
  std::unique_ptr<PackWriter> writer = std::move(*got);
  // Closing without a commit undoes every chunk written; a failed close of a committed
  // writer changes nothing stored.
  struct CloseWriter {
    PackWriter* w;
    ~CloseWriter() { (void)w->Close(); }
  } close_writer{writer.get()};

  const std::shared_ptr<const Encryptor> encryptor = repo_->GetEncryptor();
  pb::ObjectManifestValue manifest;
  std::uint64_t size = 0;
  std::unique_ptr<Chunker> chunker = repo_->chunker_factory()->NewChunker(opts.size_hint);
  chunker->Reset(source);
  std::unique_ptr<Compressor> compressor = repo_->compressor_factory()->NewCompressor();
  std::vector<ChunkID> reused;
  std::vector<ChunkLocation> fresh;

  for (;;) {
    auto next = chunker->Next();
    if (!next) return pellix::Fail(pellix::Wrap(next.error(), kErrSourceReaderFailed, std::string(kErrSourceReaderFailed.text())));
    if (!next->has_value()) break;
    std::string_view chunk = **next;
    if (chunk.empty()) continue;
    size += chunk.size();
    auto compressed = compressor->Compress(chunk);
    if (!compressed) return pellix::Fail(pellix::Wrap(compressed.error(), "compress chunk"));
    std::string_view payload = *compressed;
    std::string sealed;
    if (encryptor) {
      auto enc = encryptor->Encrypt(payload);
      if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "encrypt chunk"));
      sealed = std::move(*enc);
      payload = sealed;
    }
    const ChunkID id = ComputeChunkID(chunk);
    auto pack = repo_->index()->Read(id);
    if (pack) {
      reused.push_back(id);
    } else if (pellix::Is(pack.error(), kErrChunkNotFound)) {
      auto written = writer->WriteChunk(id, payload, true, encryptor != nullptr);
      if (!written) return pellix::Fail(pellix::Wrap(written.error(), "write chunk to pack"));
      fresh.push_back(ChunkLocation{id, *written});
    } else {
      return pellix::Fail(pellix::Wrap(pack.error(), "check chunk existence"));
    }
    manifest.add_chunks(std::string(ChunkIDView(id)));
  }

  manifest.set_total_size(size);
  manifest.set_created_at(NowUnix());
  auto encoded = EncodeValue(manifest);
  if (!encoded) return pellix::Fail(pellix::Wrap(encoded.error(), "marshal object manifest"));
  const std::string manifest_key = ObjectManifestKey(bucket_id_, object_id);
  const std::string meta_key = ObjectMetaKey(bucket_id_, object_id);

  if (auto st = writer->Sync(); !st) return pellix::Fail(pellix::Wrap(st.error(), "sync packs"));

  std::lock_guard lock(repo_->write_mu());
  auto st = repo_->db()->Update([&](Txn& txn) -> pellix::Status {
    PX_TRY(ReplaceExistingTx(*repo_, txn, bucket_id_, object_id, "delete existing object failed"));
    for (std::size_t i = 0; i < reused.size(); ++i) {
      if (auto c = repo_->index()->CommitChunkReference(txn, reused[i]); !c) {
        return pellix::Fail(pellix::Wrapf(c.error(), "commit refcount for chunk {} failed({}/{})",
                                          ChunkIDShortHex(reused[i]), i, reused.size()));
      }
    }
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (auto c = repo_->index()->CommitNewChunks(txn, fresh[i].chunk_id, fresh[i].pack_id); !c) {
        return pellix::Fail(pellix::Wrapf(c.error(), "commit new chunk {} index failed({}/{})",
                                          ChunkIDShortHex(fresh[i].chunk_id), i, fresh.size()));
      }
    }
    if (auto s = txn.Set(manifest_key, *encoded); !s) return pellix::Fail(pellix::Wrap(s.error(), "write object manifest"));
    if (auto s = txn.Set(meta_key, metadata); !s) return pellix::Fail(pellix::Wrap(s.error(), "write object metadata"));
    if (auto s = writer->Commit(txn); !s) return pellix::Fail(pellix::Wrap(s.error(), "commit writer"));
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "commit failed"));
  writer->CommittedCallback();
  return pellix::Ok();
}

pellix::Status Bucket::Copy(const pellix::Context&, std::string_view source_id, std::string_view destination_id,
                            std::string_view metadata) const {
  if (source_id.empty() || destination_id.empty()) return pellix::Fail(kErrInvalidObjectID);
  PX_ASSIGN_OR_RETURN(pb::ObjectManifestValue source, ReadManifest(*repo_, bucket_id_, source_id, "read source manifest"));
  pb::ObjectManifestValue dest;
  *dest.mutable_chunks() = source.chunks();
  dest.set_total_size(source.total_size());
  dest.set_created_at(NowUnix());

  std::lock_guard lock(repo_->write_mu());
  auto st = repo_->db()->Update([&](Txn& txn) -> pellix::Status {
    PX_TRY(ReplaceExistingTx(*repo_, txn, bucket_id_, destination_id, "delete existing destination object failed"));
    for (const std::string& stored : dest.chunks()) {
      ChunkID id = ChunkIDFromBytes(stored);
      if (auto c = repo_->index()->CommitChunkReference(txn, id); !c) {
        return pellix::Fail(pellix::Wrapf(c.error(), "commit refcount for chunk {} failed", ChunkIDShortHex(id)));
      }
    }
    auto encoded = EncodeValue(dest);
    if (!encoded) return pellix::Fail(pellix::Wrap(encoded.error(), "marshal manifest"));
    if (auto s = txn.Set(ObjectManifestKey(bucket_id_, destination_id), *encoded); !s) {
      return pellix::Fail(pellix::Wrap(s.error(), "write manifest"));
    }
    if (auto s = txn.Set(ObjectMetaKey(bucket_id_, destination_id), metadata); !s) {
      return pellix::Fail(pellix::Wrap(s.error(), "write metadata"));
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "atomic copy"));
  return pellix::Ok();
}

pellix::Status Bucket::Delete(const pellix::Context& ctx, std::string_view object_id) const {
  std::vector<std::string> keys;
  pellix::Status st = pellix::Ok();
  {
    std::lock_guard lock(repo_->write_mu());
    st = repo_->db()->Update([&](Txn& txn) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(keys, DeleteObjectTx(*repo_, txn, bucket_id_, object_id));
      return pellix::Ok();
    });
  }
  if (!st) {
    if (pellix::Is(st.error(), kErrKeyNotFound)) return pellix::Fail(kErrObjectNotFound);
    return pellix::Fail(pellix::Wrap(st.error(), "delete object"));
  }
  return ReleaseRecords(*repo_, ctx, std::move(keys));
}

pellix::Result<std::unique_ptr<SeekableObjectReader>> Bucket::GetSeekableReader(std::string_view object_id) const {
  PX_ASSIGN_OR_RETURN(pb::ObjectManifestValue manifest, ReadManifest(*repo_, bucket_id_, object_id, "read object manifest"));
  std::vector<ChunkID> chunks;
  chunks.reserve(static_cast<std::size_t>(manifest.chunks_size()));
  for (const std::string& stored : manifest.chunks()) chunks.push_back(ChunkIDFromBytes(stored));
  std::shared_ptr<const Encryptor> encryptor = repo_->GetEncryptor();
  std::shared_ptr<ObjectOffsets> offsets = SharedOffsets(*repo_, chunks);
  return std::make_unique<SeekableObjectReader>(std::move(chunks), repo_->db(), repo_->index(), &repo_->pack_path(),
                                                repo_->compressor(), std::move(encryptor),
                                                static_cast<std::int64_t>(manifest.total_size()), std::move(offsets));
}

pellix::Result<std::unique_ptr<ObjectReadSeeker>> Bucket::GetObjectReader(std::string_view object_id) const {
  PX_ASSIGN_OR_RETURN(std::unique_ptr<SeekableObjectReader> reader, GetSeekableReader(object_id));
  return std::make_unique<ObjectReadSeeker>(std::move(reader));
}

pellix::Result<std::string> Bucket::GetMetadata(const pellix::Context&, std::string_view object_id) const {
  std::string metadata;
  auto st = repo_->db()->View([&](ReadTxn& txn) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(metadata, txn.Get(ObjectMetaKey(bucket_id_, object_id)));
    return pellix::Ok();
  });
  if (!st) {
    if (pellix::Is(st.error(), kErrKeyNotFound)) return pellix::Fail(kErrObjectNotFound);
    return pellix::Fail(pellix::Wrap(st.error(), "read object metadata"));
  }
  return metadata;
}

pellix::Result<std::uint64_t> Bucket::GetObjectSize(const pellix::Context&, std::string_view object_id) const {
  if (object_id.empty()) return pellix::Fail(kErrInvalidObjectID);
  PX_ASSIGN_OR_RETURN(pb::ObjectManifestValue manifest, ReadManifest(*repo_, bucket_id_, object_id, "read object manifest"));
  return manifest.total_size();
}

pellix::Result<std::uint64_t> Bucket::GetSizeByPrefix(const pellix::Context&, std::string_view prefix) const {
  std::uint64_t total = 0;
  std::string key_prefix = ObjectPrefix(kPrefixObjectManifest, bucket_id_);
  key_prefix.append(prefix);
  auto st = repo_->db()->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(key_prefix, false, [&](std::string_view, std::string_view value) -> pellix::Status {
      pb::ObjectManifestValue manifest;
      if (auto d = DecodeValue(value, manifest); !d) return pellix::Fail(pellix::Wrap(d.error(), "unmarshal manifest"));
      total += manifest.total_size();
      return pellix::Ok();
    });
  });
  if (!st) return pellix::Fail(st.error());
  return total;
}

pellix::Result<bool> Bucket::Exists(const pellix::Context&, std::string_view object_id) const {
  if (object_id.empty()) return pellix::Fail(kErrInvalidObjectID);
  bool found = false;
  auto st = repo_->db()->View([&](ReadTxn& txn) -> pellix::Status {
    auto value = txn.Get(ObjectManifestKey(bucket_id_, object_id));
    if (value) {
      found = true;
      return pellix::Ok();
    }
    if (pellix::Is(value.error(), kErrKeyNotFound)) return pellix::Ok();
    return pellix::Fail(value.error());
  });
  if (!st) return pellix::Fail(st.error());
  return found;
}

pellix::Result<std::vector<std::string>> Bucket::ListObjectIDs(const pellix::Context&) const {
  std::vector<std::string> ids;
  const std::string prefix = ObjectPrefix(kPrefixObjectManifest, bucket_id_);
  auto st = repo_->db()->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(prefix, true, [&](std::string_view key, std::string_view) -> pellix::Status {
      ObjectManifest m;
      if (auto d = m.UnmarshalKey(key); !d) return pellix::Fail(pellix::Wrap(d.error(), "unmarshal object manifest key"));
      ids.push_back(std::move(m.object_id));
      return pellix::Ok();
    });
  });
  if (!st) return pellix::Fail(st.error());
  return ids;
}

}  // namespace tavix::repository::v2

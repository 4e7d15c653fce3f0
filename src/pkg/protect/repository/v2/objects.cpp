// Object operations of a bucket: store from a stream, copy by reference, delete, read
// back and the queries on metadata, sizes, existence and listing.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <deque>
#include <mutex>

#include "pellix/executor/executor.h"
#include "pellix/thread/cores.h"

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


// The chunks of a store are hashed, looked up and, when new, compressed and sealed on
// the process's pool "chunks" (one worker per core), beside the chunking of the stream
// on the storing thread; they are taken back in object order, so the pack and the
// manifest are what one thread would write.
// A process forked from one that started the pool's threads has none of them: its
// stores prepare every chunk on the storing thread.
constexpr std::size_t kMostChunkWorkers = 16;
pellix::executor::Pool* ChunkWorkers() {
  static const pid_t owner = ::getpid();
  static pellix::executor::Pool& pool = []() -> pellix::executor::Pool& {
    const auto cores = static_cast<std::size_t>(pellix::thread::ProcessCores());
    (void)pellix::executor::Configure(
        {.name = "chunks", .workers = std::min(cores, kMostChunkWorkers), .max_queued = 4096});
    return pellix::executor::Shared("chunks");
  }();
  return ::getpid() == owner ? &pool : nullptr;
}

// Chunks in flight per store: enough to keep the workers of a few cores busy while the
// storing thread chunks and writes, bounded in bytes so that a store's memory stays a
// few times its largest chunk (one of the largest tier, 256 MiB, goes alone).
constexpr std::size_t kWindowBytes = 8u << 20;
constexpr std::size_t kWindowJobs = 8;

// One chunk of a store on its way.
struct ChunkJob {
  std::string plain;    // the chunk's bytes
  ChunkID id{};
  bool known = false;   // the index holds the chunk: nothing is written
  std::string stored;   // the payload to write when it is new
  pellix::Status status = pellix::Ok();
  bool done = false;    // set by the worker under the store's lock
};

// What the workers of one store share: the index, the encryptor and the store's
// compressors (each used by one worker at a time, reused from chunk to chunk).
class ChunkPreparer {
 public:
  ChunkPreparer(Index* index, CompressorFactory* factory, const Encryptor* encryptor)
      : index_(index), factory_(factory), encryptor_(encryptor) {}

  // The chunk id, whether the index knows the chunk, and for a new chunk its stored form.
  // Known chunks are neither compressed nor sealed: nothing of them is written.
  void Prepare(ChunkJob& job) {
    job.id = ComputeChunkID(job.plain);
    auto pack = index_->Read(job.id);
    if (pack) {
      job.known = true;
      return;
    }
    if (!pellix::Is(pack.error(), kErrChunkNotFound)) {
      job.status = pellix::Fail(pellix::Wrap(pack.error(), "check chunk existence"));
      return;
    }
    std::unique_ptr<Compressor> compressor = Take();
    auto compressed = compressor->CompressInto(job.plain, job.stored);
    Give(std::move(compressor));
    if (!compressed) {
      job.status = pellix::Fail(pellix::Wrap(compressed.error(), "compress chunk"));
    } else if (encryptor_ != nullptr) {
      auto sealed = encryptor_->Encrypt(job.stored);
      if (!sealed) {
        job.status = pellix::Fail(pellix::Wrap(sealed.error(), "encrypt chunk"));
      } else {
        job.stored = std::move(*sealed);
      }
    }
  }

  // Prepares the job on a worker (here without a pool, or when it takes no more work)
  // and marks it done under mu_.
  void Submit(pellix::executor::TaskGroup* group, const std::shared_ptr<ChunkJob>& job) {
    if (group == nullptr || !group->Go([this, job](const pellix::Context&) { Finish(*job); })) Finish(*job);
  }

  // Waits until the job is prepared.
  void Wait(const ChunkJob& job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  void Finish(ChunkJob& job) {
    Prepare(job);
    {
      std::lock_guard lock(mu_);
      job.done = true;
    }
    cv_.notify_all();
  }
  std::unique_ptr<Compressor> Take() {
    {
      std::lock_guard lock(mu_);
      if (!compressors_.empty()) {
        auto c = std::move(compressors_.back());
        compressors_.pop_back();
        return c;
      }
    }
    return factory_->NewCompressor();
  }
  void Give(std::unique_ptr<Compressor> c) {
    std::lock_guard lock(mu_);
    compressors_.push_back(std::move(c));
  }

  Index* index_;
  CompressorFactory* factory_;
  const Encryptor* encryptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Compressor>> compressors_;
};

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
    bool closed = false;
    void Close() {
      if (!closed) (void)w->Close();
      closed = true;
    }
    ~CloseWriter() { Close(); }
  } close_writer{writer.get()};

  const std::shared_ptr<const Encryptor> encryptor = repo_->GetEncryptor();
  pb::ObjectManifestValue manifest;
  std::uint64_t size = 0;
  std::unique_ptr<Chunker> chunker = repo_->chunker_factory()->NewChunker(opts.size_hint);
  chunker->Reset(source);
  std::vector<ChunkID> reused;
  std::vector<ChunkLocation> fresh;

  // Takes a prepared chunk into the store, in object order.
  auto take = [&](ChunkJob& job) -> pellix::Status {
    PX_TRY(job.status);
    if (job.known) {
      reused.push_back(job.id);
    } else {
      auto written = writer->WriteChunk(job.id, job.stored, true, encryptor != nullptr);
      if (!written) return pellix::Fail(pellix::Wrap(written.error(), "write chunk to pack"));
      fresh.push_back(ChunkLocation{job.id, *written});
    }
    manifest.add_chunks(std::string(ChunkIDView(job.id)));
    return pellix::Ok();
  };

  ChunkPreparer preparer(repo_->index(), repo_->compressor_factory(), encryptor.get());
  std::deque<std::shared_ptr<ChunkJob>> window;  // submitted, taken from the front
  std::size_t window_bytes = 0;
  std::vector<std::shared_ptr<ChunkJob>> spare;  // taken jobs whose buffers are reused
  // Declared last: leaving early cancels the queued jobs and waits for the running ones
  // before what they use goes.
  pellix::executor::Pool* workers = ChunkWorkers();
  std::optional<pellix::executor::TaskGroup> group;
  if (workers != nullptr) group.emplace(*workers);
  auto take_front = [&]() -> pellix::Status {
    std::shared_ptr<ChunkJob> job = std::move(window.front());
    window.pop_front();
    preparer.Wait(*job);
    window_bytes -= job->plain.size();
    PX_TRY(take(*job));
    spare.push_back(std::move(job));
    return pellix::Ok();
  };
  // The newest chunk is held back until the next one shows there is more: an object of
  // one chunk (most small files) is prepared here, without a hand-over to a worker.
  std::shared_ptr<ChunkJob> held;
  for (;;) {
    auto next = chunker->Next();
    if (!next) return pellix::Fail(pellix::Wrap(next.error(), kErrSourceReaderFailed, std::string(kErrSourceReaderFailed.text())));
    if (!next->has_value()) break;
    std::string_view chunk = **next;
    if (chunk.empty()) continue;
    size += chunk.size();
    if (held) {
      while (!window.empty() && (window_bytes + held->plain.size() > kWindowBytes || window.size() >= kWindowJobs)) {
        PX_TRY(take_front());
      }
      window_bytes += held->plain.size();
      window.push_back(held);
      preparer.Submit(group ? &*group : nullptr, held);
    }
    if (!spare.empty()) {
      held = std::move(spare.back());
      spare.pop_back();
      held->known = false;
      std::string().swap(held->stored);  // the chunk buffer is reused, the payload's is not kept
      held->status = pellix::Ok();
      held->done = false;
    } else {
      held = std::make_shared<ChunkJob>();
    }
    held->plain.assign(chunk);
  }
  while (!window.empty()) PX_TRY(take_front());
  if (held) {
    preparer.Prepare(*held);
    PX_TRY(take(*held));
  }

  manifest.set_total_size(size);
  manifest.set_created_at(NowUnix());
  auto encoded = EncodeValue(manifest);
  if (!encoded) return pellix::Fail(pellix::Wrap(encoded.error(), "marshal object manifest"));
  const std::string manifest_key = ObjectManifestKey(bucket_id_, object_id);
  const std::string meta_key = ObjectMetaKey(bucket_id_, object_id);

  if (auto st = writer->Sync(); !st) return pellix::Fail(pellix::Wrap(st.error(), "sync packs"));

  // The commit runs under the write lock, gathered with those of stores that reach it
  // meanwhile into one transaction; the writer learns of it before the lock goes, and
  // gives its pack and slot back before the flush is waited for, so that another store
  // writes meanwhile. The answer waits for the flush.
  auto body = [&](Txn& txn) -> pellix::Status {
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
  };
  auto st = repo_->commits().Commit({body, [&] { writer->CommittedCallback(); }, [&] { close_writer.Close(); }});
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "commit failed"));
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

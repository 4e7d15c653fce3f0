#include "release.h"

#include <mutex>

#include "index.h"
#include "keys.h"
#include "repository.h"

namespace tavix::repository::v2 {

pellix::Result<std::vector<std::string>> QueueReleaseTx(Repository& repo, Txn& txn,
                                                        const google::protobuf::RepeatedPtrField<std::string>& chunks) {
  std::vector<std::string> keys;
  for (int start = 0; start < chunks.size(); start += static_cast<int>(kMaxChunksPerRelease)) {
    int end = std::min(chunks.size(), start + static_cast<int>(kMaxChunksPerRelease));
    auto seq = repo.release_seq()->Next();
    if (!seq) return pellix::Fail(pellix::Wrap(seq.error(), "next release sequence"));
    pb::ObjectManifestValue batch;
    for (int i = start; i < end; ++i) batch.add_chunks(chunks.Get(i));
    auto value = EncodeValue(batch);
    if (!value) return pellix::Fail(pellix::Wrap(value.error(), "marshal pending release"));
    std::string key = PendingReleaseKey(*seq);
    if (auto st = txn.Set(key, *value); !st) return pellix::Fail(pellix::Wrap(st.error(), "write pending release"));
    keys.push_back(std::move(key));
  }
  return keys;
}

pellix::Result<std::size_t> ReleaseRecordTx(Repository& repo, Txn& txn, std::string_view key) {
  auto value = txn.Get(key);
  if (!value) {
    if (pellix::Is(value.error(), kErrKeyNotFound)) return std::size_t{0};
    return pellix::Fail(pellix::Wrap(value.error(), "get pending release"));
  }
  pb::ObjectManifestValue record;
  if (auto st = DecodeValue(*value, record); !st) {
    repo.logger()->Error("failed to decode pending release {}, dropping it: {}", HexBytes(key), st.error());
    if (auto del = txn.Delete(key); !del) return pellix::Fail(del.error());
    return std::size_t{0};
  }
  std::size_t missing = 0;
  for (const std::string& stored : record.chunks()) {
    ChunkID id = ChunkIDFromBytes(stored);
    auto st = repo.index()->DeleteTx(txn, id);
    if (st) continue;
    if (pellix::Is(st.error(), kErrKeyNotFound) || pellix::Is(st.error(), kErrChunkRefcountAlreadyZero)) {
      ++missing;
      continue;
    }
    return pellix::Fail(pellix::Wrapf(st.error(), "release chunk {}", ChunkIDHex(id)));
  }
  if (missing > 0) {
    repo.logger()->Warn("pending release {}: {} of {} chunks missing from index or already released, skipped",
                        HexBytes(key), missing, record.chunks_size());
  }
  if (auto st = txn.Delete(key); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete pending release"));
  return static_cast<std::size_t>(record.chunks_size());
}

pellix::Result<std::size_t> ReleaseBatch(Repository& repo, const std::vector<std::string>& keys, std::size_t first) {
  std::lock_guard lock(repo.write_mu());
  std::size_t handled = 0;
  auto st = repo.db()->Update([&](Txn& txn) -> pellix::Status {
    std::size_t released = 0;
    for (std::size_t i = first; i < keys.size() && released < kMaxChunksPerRelease; ++i) {
      PX_ASSIGN_OR_RETURN(std::size_t n, ReleaseRecordTx(repo, txn, keys[i]));
      released += n;
      ++handled;
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(st.error());
  return handled;
}

pellix::Status ReleaseRecords(Repository& repo, const pellix::Context& ctx, std::vector<std::string> keys) {
  std::size_t next = 0;
  while (next < keys.size()) {
    PX_TRY(ctx.Check());
    auto handled = ReleaseBatch(repo, keys, next);
    if (!handled) return pellix::Fail(pellix::Wrap(handled.error(), "release chunks"));
    next += *handled;
  }
  return pellix::Ok();
}

pellix::Status DrainPendingReleases(Repository& repo, const pellix::Context& ctx) {
  std::vector<std::string> keys;
  auto st = repo.db()->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(PendingReleasePrefix(), true, [&](std::string_view key, std::string_view) {
      keys.emplace_back(key);
      return pellix::Ok();
    });
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "list pending releases"));
  return ReleaseRecords(repo, ctx, std::move(keys));
}

}  // namespace tavix::repository::v2

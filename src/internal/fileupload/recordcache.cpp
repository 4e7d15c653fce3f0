#include "internal/fileupload/recordcache.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pellix/cache/expiring_lru.h"

namespace tavix::fileupload {
namespace {

using pellix::Context;
using pellix::Result;
using pellix::Status;

class CachedInfoRepository final : public InfoRepository {
 public:
  CachedInfoRepository(std::shared_ptr<InfoRepository> inner, RecordCacheOptions options)
      : inner_(std::move(inner)),
        records_(options.capacity, options.ttl, options.clock ? *options.clock : pellix::clock::System()) {}

  Result<UploadRecord> LoadRecord(const Context& ctx, const std::string& id) override {
    if (auto hit = records_.Get(id)) return std::move(hit->value);
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = changes_;
    }
    PX_ASSIGN_OR_RETURN(UploadRecord rec, inner_->LoadRecord(ctx, id));
    std::lock_guard lock(mu_);
    // A change that began meanwhile may have written after this read: not kept.
    if (changes_ == seen) records_.Put(id, rec);
    return rec;
  }

  Result<FileInfo> Load(const Context& ctx, const std::string& id) override {
    PX_ASSIGN_OR_RETURN(UploadRecord rec, LoadRecord(ctx, id));
    return std::move(rec.info);
  }

  Status Save(const Context& ctx, const FileInfo& info) override {
    return Changing(info.id, [&] { return inner_->Save(ctx, info); });
  }

  Status SetOrigin(const Context& ctx, const std::string& id, const std::string& origin,
                   const std::string& share_link_id) override {
    return Changing(id, [&] { return inner_->SetOrigin(ctx, id, origin, share_link_id); });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return Changing(id, [&] { return inner_->Delete(ctx, id); });
  }

  Result<std::vector<UploadRecord>> CreatedBefore(const Context& ctx, std::chrono::system_clock::time_point cutoff) override {
    return inner_->CreatedBefore(ctx, cutoff);
  }

  Result<std::vector<UploadRecord>> WithShareLink(const Context& ctx, const std::string& share_link_id) override {
    return inner_->WithShareLink(ctx, share_link_id);
  }

 private:
  // The record is dropped before the change (no read finds it while the change is on
  // its way) and after it (a read that went to the repository before the change landed
  // and kept what it found is undone); either way it fails, the next read asks again.
  template <class Change>
  Status Changing(const std::string& id, Change change) {
    Drop(id);
    Status st = change();
    Drop(id);
    return st;
  }

  void Drop(const std::string& id) {
    std::lock_guard lock(mu_);
    ++changes_;
    records_.Remove(id);
  }

  const std::shared_ptr<InfoRepository> inner_;
  std::mutex mu_;
  std::uint64_t changes_ = 0;  // changes begun or ended; guarded by mu_
  pellix::cache::ExpiringLRU<UploadRecord> records_;
};

}  // namespace

std::shared_ptr<InfoRepository> NewCachedInfoRepository(std::shared_ptr<InfoRepository> inner, RecordCacheOptions options) {
  return std::make_shared<CachedInfoRepository>(std::move(inner), options);
}

}  // namespace tavix::fileupload

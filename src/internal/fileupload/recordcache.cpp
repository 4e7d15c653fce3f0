#include "internal/fileupload/recordcache.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
    if (auto hit = records_.Get(id)) {
      if (!hit->value) return pellix::Fail(kUploadNotFound);
      return std::move(*hit->value);
    }
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      seen = changes_;
    }
    PX_ASSIGN_OR_RETURN(UploadRecord rec, inner_->LoadRecord(ctx, id));
    std::lock_guard lock(mu_);
    // A change that began meanwhile may have written after this read: not kept.
    if (changes_ == seen) records_.Put(id, Kept(rec));
    return rec;
  }

  Result<FileInfo> Load(const Context& ctx, const std::string& id) override {
    PX_ASSIGN_OR_RETURN(UploadRecord rec, LoadRecord(ctx, id));
    return std::move(rec.info);
  }

  // A save of a record the cache holds keeps the saved record (the info is the row's
  // whole change: its time, origin and link stay) when no other change of it ran beside
  // this one, so that the next chunk's read does not go to the repository.
  Status Save(const Context& ctx, const FileInfo& info) override {
    std::optional<UploadRecord> before;
    const Ticket ticket = Begin(info.id, &before);
    Status st = inner_->Save(ctx, info);
    std::lock_guard lock(mu_);
    // Kept only when no other change of the record ran beside this one, whose write may
    // have landed after this one's.
    if (End(info.id, ticket) && st && before) {
      before->info = info;
      records_.Put(info.id, Kept(std::move(*before)));
    }
    return st;
  }

  // A new upload's record is kept as the repository stored it: its first chunk, and the
  // status asked after it, do not go to the repository.
  Result<UploadRecord> Create(const Context& ctx, const FileInfo& info) override {
    const Ticket ticket = Begin(info.id, nullptr);
    auto rec = inner_->Create(ctx, info);
    std::lock_guard lock(mu_);
    if (End(info.id, ticket) && rec) records_.Put(info.id, Kept(*rec));
    return rec;
  }

  Status SetOrigin(const Context& ctx, const std::string& id, const std::string& origin,
                   const std::string& share_link_id) override {
    return Changing(id, [&] { return inner_->SetOrigin(ctx, id, origin, share_link_id); });
  }

  // A record deleted alone is kept as gone: a finished upload's record goes, and its
  // client's asking for the status after it, once or many times, reads nothing.
  Status Delete(const Context& ctx, const std::string& id) override {
    const Ticket ticket = Begin(id, nullptr);
    Status st = inner_->Delete(ctx, id);
    std::lock_guard lock(mu_);
    if (End(id, ticket) && st) records_.Put(id, Kept());
    return st;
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
    const Ticket ticket = Begin(id, nullptr);
    Status st = change();
    std::lock_guard lock(mu_);
    End(id, ticket);
    return st;
  }

  // A change of one record as it began: whether no other change of it was under way, and
  // how many had begun with this one.
  struct Ticket {
    bool first = false;
    std::uint64_t begun = 0;
  };

  // Drops the record before the change; `kept` gets what the cache held of it.
  Ticket Begin(const std::string& id, std::optional<UploadRecord>* kept) {
    std::lock_guard lock(mu_);
    if (kept) {
      if (auto hit = records_.Get(id); hit && hit->value) *kept = std::move(*hit->value);
    }
    ++changes_;
    records_.Remove(id);
    auto& it = in_flight_[id];
    return {.first = ++it.running == 1, .begun = ++it.begun};
  }

  // Drops the record after the change (under mu_); whether the change ran alone: none
  // under way when it began, none begun since.
  bool End(const std::string& id, const Ticket& ticket) {
    ++changes_;
    records_.Remove(id);
    auto it = in_flight_.find(id);
    const bool alone = ticket.first && it->second.begun == ticket.begun && it->second.running == 1;
    if (--it->second.running == 0) in_flight_.erase(it);
    return alone;
  }

  // The changes of one record under way, and how many began while any was.
  struct InFlight {
    int running = 0;
    std::uint64_t begun = 0;
  };

  const std::shared_ptr<InfoRepository> inner_;
  std::mutex mu_;
  std::uint64_t changes_ = 0;  // changes begun or ended; guarded by mu_
  std::unordered_map<std::string, InFlight> in_flight_;  // guarded by mu_
  // A record as the repository holds it, or none (deleted).
  using Kept = std::optional<UploadRecord>;
  pellix::cache::ExpiringLRU<Kept> records_;
};

}  // namespace

std::shared_ptr<InfoRepository> NewCachedInfoRepository(std::shared_ptr<InfoRepository> inner, RecordCacheOptions options) {
  return std::make_shared<CachedInfoRepository>(std::move(inner), options);
}

}  // namespace tavix::fileupload

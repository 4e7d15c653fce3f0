#include "pkg/protect/m365backup/media/forbrowse/forbrowse.h"

#include "pkg/protect/m365backup/browse/browser.h"

namespace tavix::m365backup::media::forbrowse {
namespace {

class ThumbnailsFace final : public browse::ThumbnailCache {
 public:
  explicit ThumbnailsFace(std::shared_ptr<media::ThumbnailCache> c) : c_(std::move(c)) {}
  std::shared_ptr<const std::string> Get(const std::vector<std::string>& key_parts) override {
    auto hit = c_->GetKey(JoinCacheKey(key_parts));
    return hit ? *hit : nullptr;
  }
  void Add(std::shared_ptr<const std::string> bytes, const std::vector<std::string>& key_parts) override {
    if (bytes) c_->AddKey(std::move(bytes), JoinCacheKey(key_parts));
  }

 private:
  std::shared_ptr<media::ThumbnailCache> c_;
};

class MessagesFace final : public browse::MessageContentCache {
 public:
  explicit MessagesFace(std::shared_ptr<media::MessageContentCache> c) : c_(std::move(c)) {}
  pellix::Result<std::shared_ptr<const browse::mailbox::MessageContent>> GetOrLoad(
      const std::vector<std::string>& key_parts, const Load& load) override {
    return c_->GetOrLoad(JoinCacheKey(key_parts), load);
  }

 private:
  std::shared_ptr<media::MessageContentCache> c_;
};

class StreamsFace final : public browse::VideoStreams {
 public:
  explicit StreamsFace(std::shared_ptr<StreamingManager> m) : m_(std::move(m)) {}
  std::string BuildCacheKey(std::string_view task_id, std::string_view user_id, std::string_view item_id,
                            std::uint64_t version) override {
    return media::BuildCacheKey(task_id, user_id, item_id, version);
  }
  pellix::Result<std::string> GetManifest(const pellix::Context& ctx, std::string_view key,
                                          browse::mailbox::ReadCloser& source, std::int64_t size) override {
    return m_->GetManifest(ctx, key, ReadFrom(source), size);
  }
  pellix::Result<std::string> GetMediaPath(std::string_view key) override { return m_->GetMediaPath(key); }

 private:
  std::shared_ptr<StreamingManager> m_;
};

class ViewFace final : public browse::RepositoryView {
 public:
  explicit ViewFace(std::shared_ptr<fuseview::FUSEManager> v) : v_(std::move(v)) {}
  std::optional<std::string> GetFUSEItemPath(std::string_view task_id, std::string_view bucket,
                                             std::string_view object_id) override {
    return v_->GetFUSEItemPath(task_id, bucket, object_id);
  }

 private:
  std::shared_ptr<fuseview::FUSEManager> v_;
};

}  // namespace

std::shared_ptr<browse::ThumbnailCache> Thumbnails(std::shared_ptr<ThumbnailCache> cache) {
  return cache ? std::make_shared<ThumbnailsFace>(std::move(cache)) : nullptr;
}
std::shared_ptr<browse::MessageContentCache> Messages(std::shared_ptr<MessageContentCache> cache) {
  return cache ? std::make_shared<MessagesFace>(std::move(cache)) : nullptr;
}
std::shared_ptr<browse::VideoStreams> Streams(std::shared_ptr<StreamingManager> streams) {
  return streams ? std::make_shared<StreamsFace>(std::move(streams)) : nullptr;
}
std::shared_ptr<browse::RepositoryView> View(std::shared_ptr<fuseview::FUSEManager> view) {
  return view ? std::make_shared<ViewFace>(std::move(view)) : nullptr;
}

}  // namespace tavix::m365backup::media::forbrowse

#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavix::m365backup::cloudmeta {

namespace {

// Bytes held in memory as an upload body.
class BytesBody final : public xqs::ReadSeeker {
 public:
  explicit BytesBody(std::string_view bytes) : bytes_(bytes) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    const std::size_t n = std::min(buf.size(), bytes_.size() - std::min(pos_, bytes_.size()));
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override {
    const auto size = static_cast<std::int64_t>(bytes_.size());
    const std::int64_t base = whence == xqs::Whence::kStart     ? 0
                              : whence == xqs::Whence::kCurrent ? static_cast<std::int64_t>(pos_)
                                                                : size;
    if (base + offset < 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "seek before the start"));
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

pellix::Result<std::string> DownloadSmall(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                          std::string_view key) {
  std::string body;
  auto st = storage.DownloadTo(ctx, key, [&](xqs::Reader& content) -> pellix::Status {
    body.clear();  // a retried attempt starts again from the beginning
    std::array<std::byte, 16384> buf{};
    while (true) {
      PX_ASSIGN_OR_RETURN(std::size_t n, content.Read(buf));
      if (n == 0) return pellix::Ok();
      if (body.size() + n > kMaxMetadataObject) {
        return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                          fmt::format("object larger than {} bytes", kMaxMetadataObject)));
      }
      body.append(reinterpret_cast<const char*>(buf.data()), n);
    }
  });
  if (!st) return pellix::Fail(std::move(st).error());
  return body;
}

pellix::Status UploadBytes(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                           std::string_view bytes, const xqs::ObjectMetadata& metadata) {
  BytesBody body(bytes);
  return storage.Upload(ctx, key, body, metadata);
}

}  // namespace tavix::m365backup::cloudmeta

/*
 * Reads a whole object into a string with a size limit, and uploads bytes already in memory
 * through a reader.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"

#include <array>

#include "internal/xqsbackup/verified.h"

namespace tavix::m365backup::cloudmeta {

pellix::Result<std::string> DownloadSmall(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                          std::string_view key) {
  std::string body;
  auto st = storage.DownloadTo(ctx, key, [&](xqs::Reader& content) -> pellix::Status {
    body.clear();  // a retried attempt starts again from the beginning
    std::array<std::byte, 16384> buf{};
    while (true) {
      PX_ASSIGN_OR_RETURN(std::size_t n, content.Read(buf));
      if (n == 0) return pellix::Ok();
      // Checked before appending, so the string never grows past the limit. A body of exactly 4 <<
      // 20 = 4194304 bytes is accepted and one more byte fails the download, whatever size the
      // store reports.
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
  xqsbackup::BytesReader body(bytes);
  return storage.Upload(ctx, key, body, metadata);
}

}  // namespace tavix::m365backup::cloudmeta

// Small reads and writes of JSON objects in cloud storage that the snapshot records and
// the metadata objects share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::cloudmeta {

// Largest record or metadata object read back.
inline constexpr std::size_t kMaxMetadataObject = 4 << 20;

// The whole object; a body above kMaxMetadataObject is refused.
[[nodiscard]] pellix::Result<std::string> DownloadSmall(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        std::string_view key);
// Uploads the bytes under the key with the metadata (the store's error unchanged).
[[nodiscard]] pellix::Status UploadBytes(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                         std::string_view bytes, const xqs::ObjectMetadata& metadata);

}  // namespace tavix::m365backup::cloudmeta

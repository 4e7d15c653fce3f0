// Reading small objects of the cloud copy: a whole object into memory up to a limit, the
// item records of a copied version, and the snapshot version records of an
// entity-service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::cloudtasks {

// The object's bytes, at most `limit` of them (a longer object is cut there).
// "download %s: %w".
[[nodiscard]] pellix::Result<std::string> DownloadSmall(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        std::string_view key, std::size_t limit);

// An item record; its drive item comes back as JSON text.
[[nodiscard]] pellix::Result<xqs::CloudItemMeta> ParseCloudItemMeta(std::string_view text);

// Every ".json" record under the listing prefix, decoded, in any status.
[[nodiscard]] pellix::Result<std::vector<CloudSnapshotMeta>> ListSnapshotRecords(const pellix::Context& ctx,
                                                                                 xqs::CloudStorage& storage,
                                                                                 std::string_view prefix);

}  // namespace tavix::m365backup::cloudtasks

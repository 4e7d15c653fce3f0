// Reading the item records of a copied version: the leading bytes of an object into
// memory up to a limit, and the record itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::cloudtasks {

// The object's bytes, at most `limit` of them (a longer object is cut there).
// "download %s: %w".
[[nodiscard]] pellix::Result<std::string> DownloadLeading(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        std::string_view key, std::size_t limit);

// An item record; its drive item comes back as JSON text.
[[nodiscard]] pellix::Result<xqs::CloudItemMeta> ParseCloudItemMeta(std::string_view text);

}  // namespace tavix::m365backup::cloudtasks

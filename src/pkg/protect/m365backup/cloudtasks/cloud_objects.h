// Reading the item records of a copied version (text from the cloud object store, so
// untrusted): the leading bytes of an object into memory up to a limit, the record
// itself, and the fields of its drive item that a restore writes into the user's
// database.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What the restore reads of a drive item.
struct DriveItemFields {
  std::string id;
  std::int64_t size = 0;
  std::string parent_id;
  bool folder = false;  // the item carries a "folder" facet
};

// An item record; its drive item comes back as JSON text.
[[nodiscard]] pellix::Result<xqs::CloudItemMeta> ParseCloudItemMeta(std::string_view text);

// The fields of a drive item's JSON text; a text that is no JSON object fails.
[[nodiscard]] pellix::Result<DriveItemFields> ParseDriveItem(std::string_view text);

}  // namespace tavix::m365backup::cloudtasks

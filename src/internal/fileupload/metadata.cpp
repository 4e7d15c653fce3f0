/*
 * Copies the client entries whose key exactly equals a listed one, case included, so an unknown
 * key is dropped by default.
 */
#include "internal/fileupload/metadata.h"

#include <array>
#include <string_view>

namespace tavix::fileupload {
namespace {

// "conflict-handling" is not listed because it depends on the caller; FilterClientMetadata lets it
// through when may_replace is set.
constexpr std::array<std::string_view, 11> kClientKeys = {
    "filename",
    "dir",
    "shared-drive",
    "modify-time",
    "checksum",
    "task-id",
    "photo-backup-local-id",
    "photo-backup-create-date",
    "photo-backup-media-asset-id",
    "photo-backup-media-asset-type",
    "photo-backup-media-asset-role",
};

}  // namespace

MetaData FilterClientMetadata(const MetaData& client, ClientKeys keys) {
  MetaData kept;
  for (const auto& [key, value] : client) {
    bool allowed = false;
    for (std::string_view k : kClientKeys) allowed = allowed || key == k;
    if (keys.may_replace && key == "conflict-handling") allowed = true;
    if (allowed) kept.emplace(key, value);
  }
  return kept;
}

}  // namespace tavix::fileupload

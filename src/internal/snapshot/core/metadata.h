// The small texts the engine reads back from a pool: the metadata file of a snapshot
// ({"createdAt": <RFC 3339>}) and the entry names of a drive's snapshot root, of which only
// the 36-character lower-case hyphenated UUID form names a snapshot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::snapshot::core {

// Reads of meta.json are bounded to this size.
inline constexpr std::size_t kMetadataReadLimit = 4096;

[[nodiscard]] std::string EncodeMetadata(model::Time created_at);
// Fails on anything but a JSON object with a "createdAt" time, or on a text above the bound.
[[nodiscard]] pellix::Result<model::Time> DecodeMetadata(std::string_view text);

[[nodiscard]] std::optional<model::Uuid> SnapshotEntryID(std::string_view name);

}  // namespace tavix::snapshot::core

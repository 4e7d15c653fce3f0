// Item ids of the cloud browse side: every folder, file and link of a backed-up drive,
// and every drive root, is addressed by an opaque, URL-safe id that carries the drive id
// and the item's canonical in-drive path (base64url without padding of
// "<drive uuid>:<path>"). An id names no task and no snapshot, so the same path of the
// same drive has the same id in every snapshot. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

using ItemID = std::string;

inline constexpr pellix::Sentinel kErrInvalidItemID{"invalid item id", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidPath{"invalid path", pellix::Kind::kInvalid};

// The canonical form of an in-drive path: valid UTF-8 without NUL, starting with "/",
// in Unicode NFC, without trailing slashes (the root stays "/") and without empty, "."
// or ".." segments. Failures wrap kErrInvalidPath.
[[nodiscard]] pellix::Result<std::string> CanonicalPath(std::string_view path);

// The id of a path of a drive; the path's error (kErrInvalidPath) is returned unchanged.
[[nodiscard]] pellix::Result<ItemID> EncodeItemID(const model::Uuid& drive_id, std::string_view path);
// The id of the drive's root folder.
[[nodiscard]] ItemID RootID(const model::Uuid& drive_id);

struct DecodedItemID {
  model::Uuid drive_id{};
  std::string path;  // canonical
};
// The drive and canonical path of an id; failures wrap kErrInvalidItemID only (a bad
// embedded path is carried as text).
[[nodiscard]] pellix::Result<DecodedItemID> DecodeItemID(std::string_view id);

// Unpadded URL-safe base64; a text that is not one fails with the reason.
[[nodiscard]] pellix::Result<std::string> DecodeRawBase64URL(std::string_view text);
[[nodiscard]] std::string EncodeRawBase64URL(std::string_view bytes);

// Unicode NFC of valid UTF-8 text (the text unchanged when it cannot be normalised).
[[nodiscard]] std::string NormalizeNFC(std::string_view text);

}  // namespace tavix::xqsbackup

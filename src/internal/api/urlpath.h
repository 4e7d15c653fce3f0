// The drive file a legacy resource path names. A resource path begins with the drive
// ("mydrive" for the caller's personal drive, "shared/<name>", "drives/<id>/files"),
// optionally preceded by "trash" (the drive's trash) or "snapshot" (then the snapshot id
// follows the drive part); the rest is the path inside the drive, cleaned as a rooted
// path so that ".." stops at the drive's root.
//
//   ParseURLPath(ctx, drives, "alice", "/trash/mydrive/a/../b")   -> "/b" in alice's trash
//   ParseURLPath(ctx, drives, "alice", "snapshot/shared/Team/S1/docs")
//
// Every failure is a plain failure with a short text ("empty url path", "invalid drive
// type", "get drive failed", ...); the handlers answer it as they choose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/drives/drives.h"
#include "pellix/http/http.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::api {

[[nodiscard]] pellix::Result<tvpath::DriveFilePath> ParseURLPath(const pellix::Context& ctx,
                                                                 const drives::Drives& drives,
                                                                 std::string_view username, std::string_view path);

// The in-drive path of a route's file-path parameter: the router decoded the request path
// once, and clients encode the in-drive path once more inside it, so it is decoded again
// here. Malformed escapes and NUL bytes are refused ("decode file path ...").
[[nodiscard]] pellix::Result<std::string> DecodeFilePathParam(std::string_view raw);

// The first value of a query parameter, decoded with "+" read as a blank; empty when
// absent or when the query does not parse.
[[nodiscard]] std::string QueryValue(const pellix::http::Request& r, std::string_view key);
// The same, nullopt when the parameter is absent.
[[nodiscard]] std::optional<std::string> QueryParam(const pellix::http::Request& r, std::string_view key);

}  // namespace tavix::api

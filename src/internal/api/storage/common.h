// What the storage route files share: the family's answers, the caller and the manager
// check. Only the route files of this folder include it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "pellix/database/database.h"
#include "pellix/http/router/context.h"
#include "pellix/logger/logger.h"
#include "internal/api/storage/personal.h"

namespace tavix::api::storage::internal {

using pellix::http::router::Context;

// The cause of the family's 500 answers where the failing call is only logged.
inline constexpr pellix::Sentinel kInternal{"internal error"};

// A legacy error answer: message, and the metadata (null when absent).
void Answer(Context& c, int status, std::string message, std::optional<boost::json::object> meta = std::nullopt);
// The signed-in caller as ParseAuthUser reads it: 403 "forbidden" without a user record,
// 403 "invalid auth user ID" for the empty record (no X-UserId, or an id the console does
// not resolve) and for an id that is no UUID.
std::optional<model::Uuid> Caller(Context& c);
// The manager check: 500 with the cause when it cannot be made, 403 for others.
bool Manager(Context& c, const pellix::logger::Logger& log, pellix::database::Service& db, const model::Uuid& caller);
// The first value of a query parameter, decoded; empty when absent.
std::string QueryValue(const pellix::http::Request& r, std::string_view key);
// Whether a drive of this encryption state is locked: its data cannot be read as it lies.
bool Locked(std::string_view encryption_status);
// Streams the tree under `root` (selected entries of it, renamed as given) as a zip;
// any failure before the first byte is answered with its status and the body null.
void StreamZip(Context& c, const pellix::logger::Logger& log, const std::string& root, const std::string& name,
               const std::vector<std::string>& files, const std::map<std::string, std::string>& names);

// A background archive of a drive's tree under `root` (selected entries of it, renamed as
// given), owned by the caller; answers 202 with its download address, or the failure's
// status with the body null. `async_id` names it when not empty.
void CreateDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller,
                        const std::string& root, const std::string& name, const std::vector<std::string>& files,
                        const std::map<std::string, std::string>& names, const std::string& algo,
                        const std::string& async_id);
// The archive "archivePath" names, for its owner: served, or removed with its folder.
void DownloadDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller);
void DeleteDriveArchive(Context& c, const pellix::logger::Logger& log, const ArchiveStore& store, const model::Uuid& caller);
// What an archive request names: the caller, the "asyncId" query parameter (empty when
// absent) and the body's "Algo" (required); nullopt after answering 403 or 400.
struct ArchiveRequest {
  model::Uuid caller{};
  std::string async_id, algo;
};
std::optional<ArchiveRequest> ReadArchiveRequest(Context& c);

}  // namespace tavix::api::storage::internal

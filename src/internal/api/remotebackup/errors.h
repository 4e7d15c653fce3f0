// How the remote backup routes answer failures: one translation of an error into a
// status and an error body, tried rule by rule in a fixed order (the failures every
// legacy family knows, cloud-storage access states, an unreachable cloud, then the task
// engine's failures), recognising errors by identity through any wrapping.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pellix/http/router/context.h"

namespace tavix::api::remotebackup {

// Failures of these routes that the answers tell apart.
inline constexpr pellix::Sentinel kErrTaskOwnerDeleted{"task owner has been deleted", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrTaskOwnerDeactivated{"task owner has been deactivated", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrSrcNFSIsolated{"source drive is in NFS isolated mode", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDstNFSIsolated{"destination drive is in NFS isolated mode", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrXQSClientNotConfigured{"xqs cloud client not configured"};
// Failures of the destination routes.
inline constexpr pellix::Sentinel kErrRemoteTypeMismatched{"remote type is mismatched", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrUnknownServerType{"unknown remote backup server type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrBadRemoteID{"bad remote id", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrRsyncCredentialGone{"rsync credential expired or not found", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrTaskNotRsync{"task is not rsync type", pellix::Kind::kInvalid};

// Writes exactly one answer for the failure.
void SendRemoteBackupError(pellix::http::router::Context& c, const pellix::Error& err);

// The answer of the destination routes (connect, listings, buckets): a table of its own,
// tried in order: a peer console's credential refusal, an object store's own failure,
// bad values, SMB and rsync failures, missing folders, time-outs, rights, tokens and the
// object stores' limits; anything else is an internal error whose cause is not shown.
void SendDestinationError(pellix::http::router::Context& c, const pellix::Error& err);

// A run's error-list file name: not empty, no "/", no "..".
[[nodiscard]] bool IsValidErrorListFilename(std::string_view name);

// The download name of a run's error list: "Backup_" and the task's name, cut between
// characters so that the whole name stays within 222 bytes, then "_", the run's creation
// time in the console's zone ("Mar-07-2026_14-03-59"), "_" and the file's name.
[[nodiscard]] std::string ErrorListDownloadName(std::string_view task_name, std::chrono::system_clock::time_point created,
                                                std::string_view file);
// Percent-encodes a name as one URL path segment: letters, digits and "-_.~$&+:=@" stay.
[[nodiscard]] std::string EscapeFileNameSegment(std::string_view s);

}  // namespace tavix::api::remotebackup

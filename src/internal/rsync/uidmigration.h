// The one-time renumbering of the rsync account's user id with its ownership repair.
// The configuration service may move the account to an id the firmware does not claim;
// files rsync clients wrote keep the numeric owner they were written with, so a pass
// settles the account's id and then, pool by pool, hands every file of the rsync modules
// still owned by a stale id (an earlier id of the account, or a firmware account's) to
// the current one.
//
// Progress is the marker under "rsync_uid_migrated" in key_values: the old ids, the id
// pinned after the last settle, the pools walked and the drives deferred because they
// were locked. Once complete, a pass does nothing until the account's id changes again.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/rsync/rsyncd.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::rsync {

inline constexpr std::string_view kUidMigrationKey = "rsync_uid_migrated";
// Accounts the firmware gives ids of its own; files left on their ids are handed over too.
inline constexpr std::string_view kFirmwareAccounts[] = {"tavix-drive-admin", "tavix-user-assets"};

// No system user of that name.
inline constexpr pellix::Sentinel kErrUserNotFound{"user not found", pellix::Kind::kNotFound};

// The marker of the migration.
struct UidMigrationFlag {
  bool done = false;
  std::vector<std::uint32_t> old_uids;
  std::uint32_t legacy_old_uid = 0;  // "old_uid" of an earlier form, folded into old_uids
  std::vector<std::string> done_pools;
  std::uint32_t pinned_uid = 0;
  std::vector<std::string> pending_drives;
  bool firmware_uids_included = false;
  bool operator==(const UidMigrationFlag&) const = default;
};
[[nodiscard]] boost::json::value ToJson(const UidMigrationFlag& f);
[[nodiscard]] pellix::Result<UidMigrationFlag> UidMigrationFlagFromJson(const boost::json::value& v);

// The user id of a system user (getpwnam_r); kErrUserNotFound when there is none.
[[nodiscard]] pellix::Result<std::uint32_t> LookupSystemUid(const std::string& username);

using UidLookup = std::function<pellix::Result<std::uint32_t>(const std::string& username)>;
// Whether the data folder at the path is a locked encrypted drive (false on any doubt).
using DriveLockTest = std::function<bool(const std::string& path)>;

// The stale ids: every old id but the new one, and, when there is any, the firmware
// accounts' ids.
[[nodiscard]] pellix::Result<std::set<std::uint32_t>> BackfillUids(const UidMigrationFlag& flag, std::uint32_t new_uid,
                                                                   const UidLookup& lookup);
// The pending ids that are still the drive of some module, in their order.
[[nodiscard]] std::vector<std::string> KnownDrives(const std::vector<std::string>& pending, const std::vector<ModuleInfo>& modules);
// Walks the folder depth first by descriptors, never following a link (a folder swapped
// for one while walking fails the walk), and gives every entry owned by a stale id to
// new_uid by its name in its opened folder, pausing after every 500.
[[nodiscard]] pellix::Status BackfillModule(const pellix::Context& ctx, const std::string& root, const std::set<std::uint32_t>& stale,
                                            std::uint32_t new_uid, const pellix::logger::LoggerPtr& log);

}  // namespace tavix::rsync
